#include "client/net_manager.h"

#include "client/app_thread.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"

namespace {
tavro::LazySingleton<CNetManager> g_instance;
}

CNetManager *CNetManager::Instance() { return g_instance.Get(); }

void CNetManager::SetCallback(AppEventCallback callback, void *user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (callback != nullptr) m_callback = callback;
    if (user != nullptr) m_user = user;
}

int32_t CNetManager::QueryDeviceRecord(const DeviceRecordQuery &query, int32_t queryId) {
    LogicMessage m = MakeLogicMessage(LOT_Request_SearchRecordFiles, LOT_Kind_Request);
    m.SetDeviceId(query.deviceId);
    m.SetChannel(query.channel);
    m.param[2] = query.recordType;
    m.param[3] = queryId;
    m.param[8] = static_cast<int32_t>(query.startTime);
    m.param[9] = static_cast<int32_t>(query.endTime);
    CAppThread::PostRequest(m);
    return 0;
}
