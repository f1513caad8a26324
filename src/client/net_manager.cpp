#include "client/net_manager.h"

#include "common/lifecycle.h"

namespace {
tavro::LazySingleton<CNetManager> g_instance;
}

CNetManager *CNetManager::Instance() { return g_instance.Get(); }

void CNetManager::SetCallback(AppEventCallback callback, void *user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = callback;
    m_user = user;
}
