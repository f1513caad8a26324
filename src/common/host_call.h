// Calls into the host's procedures: the event callback, the draw callback and the playback progress
// procedure. The interface is C, and an exception that a host procedure throws would unwind into a
// library thread and end the process. CallHost catches it instead, writes one line to the error log
// for the first one that a call site catches, and goes on as if the procedure had returned.
//
// The host may call back into the library from any procedure, so none is called while the calling
// thread holds a library lock (code under one raises through DeferredRaises): the debug and
// sanitizer builds stop at a call that comes with a lock scope open.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <exception>

#include "common/debug_check.h"
#include "common/deferred_raises.h"

namespace tavro {

// One place of the library that calls the host; it remembers whether it has logged a throw.
class HostCallSite {
public:
    explicit HostCallSite(const char *name) : m_name(name) {}
    HostCallSite(const HostCallSite &) = delete;
    HostCallSite &operator=(const HostCallSite &) = delete;

    // Writes "<name> of the host threw ..." to the error log the first time only; never throws.
    void Caught(const char *what) noexcept;
    const char *Name() const { return m_name; }

private:
    const char *const m_name;
    std::atomic<bool> m_logged{false};
};

// Runs fn (the call of the host's procedure); true when it returned, false when it threw.
template <class Fn>
bool CallHost(HostCallSite &site, Fn &&fn) {
    TAVRO_DEBUG_CHECK(!DeferredRaises::IsOpen(), "the host's %s called under a library lock", site.Name());
    try {
        fn();
        return true;
    } catch (abi::__forced_unwind &) {
        // A thread being cancelled must go on unwinding.
        throw;
    } catch (const std::exception &e) {
        site.Caught(e.what());
    } catch (...) {
        site.Caught(nullptr);
    }
    return false;
}

}  // namespace tavro
