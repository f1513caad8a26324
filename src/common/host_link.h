// IHostLink: the hub of the host side as the layers below client/ see it. They raise host events
// through it, post messages for the dispatcher, draw request numbers and find the live windows;
// client/'s hub implements it and registers itself on the link when the library starts.
#pragma once

#include <cstdint>

#include "common/logic_message.h"
#include "common/mutex.h"
#include "common/upper_link.h"

class CPlayWindow;

class IHostLink {
public:
    virtual ~IHostLink() = default;

    // Calls the host's event callback on this thread; with no callback set the event is skipped.
    virtual int32_t NotifyHost(int32_t category, int32_t code, int32_t v1 = 0, int32_t v2 = 0, int32_t v3 = 0,
                               intptr_t v4 = 0, intptr_t v5 = 0, int32_t v6 = 0) = 0;
    // Queues a message for the dispatcher; returns its id.
    virtual int32_t PostMsg(const LogicMessage &msg) = 0;
    // The next number of the host side's requests (never a playback window's number).
    virtual int32_t NextRequestSeq() = 0;
    // The record of live window 0-255, null when the host has not bound it.
    virtual CPlayWindow *GetLiveWindow(int32_t wndNo) = 0;
    // Held by a walker of the window records from its first look-up to its last.
    virtual tavro::RecursiveMutexHold LockWindows() = 0;
    // True on the dispatcher's thread, through which the replies of the modules come back.
    virtual bool OnDispatcherThread() const = 0;
};

namespace tavro {

// Existing(): the hub, null before the library starts and from the start of its stop.
// Instance(): the hub, made on first use while the library runs.
UpperLink<IHostLink> &HostLink();

// NotifyHost for code that may hold library locks: raised at once when the thread holds none, else
// once its outermost lock is let go (see DeferredRaises), in the order raised. The values are
// numbers: nothing they point at would outlive the caller.
void RaiseAfterLocks(int32_t category, int32_t code, int32_t v1 = 0, int32_t v2 = 0, int32_t v3 = 0, intptr_t v4 = 0,
                     intptr_t v5 = 0, int32_t v6 = 0);

}  // namespace tavro
