/*
 * Packs the host's record search into one bus message and posts it through CAppThread, while the
 * host callback sits behind a mutex.
 */
#include "client/net_manager.h"

#include "client/app_thread.h"
#include "common/bus_codes.h"
#include "common/bus_msg_playback.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"
#include "common/mutex.h"

namespace {
tavro::LazySingleton<CNetManager> g_instance;
}

CNetManager *CNetManager::Instance() { return g_instance.Get(); }

void CNetManager::SetCallback(AppEventCallback callback, void *user) {
    tavro::MutexLock lock(&m_mutex);
    // A null argument leaves the earlier value in place, so a later call can replace the callback
    // or its user alone but clear neither.
    if (callback != nullptr) m_callback = callback;
    if (user != nullptr) m_user = user;
}

int32_t CNetManager::QueryDeviceRecord(const DeviceRecordQuery &query, int32_t queryId) {
    bus::SearchRecordRequest search;
    search.deviceId = query.deviceId;
    search.channel = query.channel;
    search.recordType = query.recordType;
    search.queryId = queryId;
    search.startTime = static_cast<int32_t>(query.startTime);
    search.endTime = static_cast<int32_t>(query.endTime);
    LogicMessage m = search.Make();
    CAppThread::PostRequest(m);
    return 0;
}
