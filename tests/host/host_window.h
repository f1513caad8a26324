// A window a host draws video into: a mapped top-level X11 window of a display connection of the
// test's own, made with plain Xlib. Without a display there is no window and Handle() is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct _XDisplay;

namespace tavro_host_test {

class HostWindow {
public:
    HostWindow();
    ~HostWindow();
    HostWindow(const HostWindow &) = delete;
    HostWindow &operator=(const HostWindow &) = delete;

    uintptr_t Handle() const { return m_window; }

private:
    _XDisplay *m_display = nullptr;
    unsigned long m_window = 0;
};

// `count` windows of a host; none without a display.
std::vector<std::unique_ptr<HostWindow>> MakeHostWindows(size_t count);

}  // namespace tavro_host_test
