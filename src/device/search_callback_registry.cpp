#include "device/search_callback_registry.h"

namespace tavro {

std::recursive_mutex &SearchCallbackRegistry::Mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::set<const void *> &SearchCallbackRegistry::Owners() {
    static std::set<const void *> owners;
    return owners;
}

void SearchCallbackRegistry::Register(const void *owner) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    Owners().insert(owner);
}

void SearchCallbackRegistry::Unregister(const void *owner) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    Owners().erase(owner);
}

bool SearchCallbackRegistry::IsRegistered(const void *owner) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return Owners().count(owner) != 0;
}

}  // namespace tavro
