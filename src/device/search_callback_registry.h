// The process-wide register of record-search callback owners. A record search reports from a
// session's worker thread, possibly after its starter has given up on it (a search that sits in a
// device's wait while the library shuts down). The starter registers the value it hands to the
// session as the callback's user value and unregisters it before freeing it; its callback runs
// only through Call, which checks the registration under one process-wide lock held for the whole
// call. So once Unregister has returned, no call for that owner runs or can start.
#pragma once

#include <set>

#include "common/mutex.h"

namespace tavro {

class SearchCallbackRegistry {
public:
    static void Register(const void *owner);
    // Returns when no call for the owner runs on another thread (a call running on the calling
    // thread itself, which unregisters from inside its callback, does not wait for itself).
    static void Unregister(const void *owner);
    static bool IsRegistered(const void *owner);

    // Runs fn() under the register's lock when the owner is registered; false when it is not. fn may
    // unregister owners, its own included; it must not wait for another thread that calls here.
    template <class Fn>
    static bool Call(const void *owner, Fn &&fn) {
        State &shared = Shared();
        RecursiveMutexLock lock(&shared.mutex);
        if (shared.owners.count(owner) == 0) return false;
        fn();
        return true;
    }

private:
    struct State {
        RecursiveMutex mutex;
        std::set<const void *> owners GUARDED_BY(mutex);
    };
    static State &Shared();
};

}  // namespace tavro
