// CWindowEventWatch: tells a thread that draws into a host window when the window must be painted
// again: when the X server reports part of it exposed (uncovered, mapped) or its size or place
// changed. It listens on an X connection of its own, so the events reach nobody else's queue and
// the host's own event mask on the window is left as it was. The thread waits on Fd() together
// with its other work and calls TakeRepaint when it wakes (and before it waits: Xlib may already
// hold events read with an earlier call).
//
// Used by one thread at a time. Without an X display or for window 0, Fd() is -1 and TakeRepaint
// always false.
#pragma once

#include <cstdint>

struct _XDisplay;

class CWindowEventWatch {
public:
    CWindowEventWatch() = default;
    ~CWindowEventWatch();
    CWindowEventWatch(const CWindowEventWatch &) = delete;
    CWindowEventWatch &operator=(const CWindowEventWatch &) = delete;

    // Starts listening to the window's exposures and size changes; false when it cannot.
    bool Open(uintptr_t window);
    void Close();

    // The connection's descriptor to poll for input; -1 when closed.
    int Fd() const;
    // Takes every event that has arrived without blocking: true when one asks for a repaint.
    bool TakeRepaint();

private:
    static void OnError(void *user, unsigned long serial, int errorCode);

    _XDisplay *m_display = nullptr;
    uintptr_t m_window = 0;
};
