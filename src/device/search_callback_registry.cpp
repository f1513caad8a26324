/*
 * Keeps one process-wide set of callback owners; adding, removing and testing an owner take the
 * same recursive lock that Call holds while a callback runs.
 */
#include "device/search_callback_registry.h"

namespace tavro {

SearchCallbackRegistry::State &SearchCallbackRegistry::Shared() {
    // Built on first use; C++ makes that initialisation thread-safe.
    static State shared;
    return shared;
}

void SearchCallbackRegistry::Register(const void *owner) {
    State &shared = Shared();
    RecursiveMutexLock lock(&shared.mutex);
    shared.owners.insert(owner);
}

void SearchCallbackRegistry::Unregister(const void *owner) {
    State &shared = Shared();
    RecursiveMutexLock lock(&shared.mutex);
    shared.owners.erase(owner);
}

bool SearchCallbackRegistry::IsRegistered(const void *owner) {
    State &shared = Shared();
    RecursiveMutexLock lock(&shared.mutex);
    return shared.owners.count(owner) != 0;
}

}  // namespace tavro
