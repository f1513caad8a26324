/*
 * Turns host calls into messages on the request bus and bus notifications back into host events. A
 * control call builds one request, posts it to the application thread and returns nothing, so its
 * outcome can only arrive later, through OnNotify. The two directions share no state: the device
 * id travels in the message both ways.
 */
#include "client/dev_ctrl_handle.h"

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "common/bus_codes.h"
#include "common/bus_msg_device.h"
#include "common/lifecycle.h"

namespace {

tavro::LazySingleton<CDevCtrlHandle> g_instance;

// The talk mode the exports always ask for: G.711 A-law frames.
constexpr int32_t kTalkModeALaw = 2;

// Only StartTalk passes a mode; the other requests carry 0.
void Post(int32_t code, int32_t deviceId, int32_t mode = 0) {
    LogicMessage msg = bus::DeviceControlRequest{{}, deviceId, mode}.Make(code);
    CAppThread::PostRequest(msg);
}

struct EventRow {
    int32_t notification;
    int32_t event;
};
// OnNotify stops at the first match, so a second row for the same notification would never be
// reached.
constexpr EventRow kEvents[] = {
    {LOT_Notify_RebootResult, EVT_DEV_REBOOT_RESULT},
    {LOT_Notify_TimeSyncResult, EVT_DEV_TIME_SYNC_RESULT},
    {LOT_Notify_DevCtrlResult28, EVT_DEV_COMMAND_RESULT},
    {LOT_Notify_ClearLogResult, EVT_DEV_LOG_CLEARED},
};

}  // namespace

CDevCtrlHandle *CDevCtrlHandle::Instance() { return g_instance.Get(); }
void CDevCtrlHandle::UnInstance() { g_instance.Destroy(); }

void CDevCtrlHandle::StartTalk(int32_t deviceId) { Post(LOT_Request_StartTalk, deviceId, kTalkModeALaw); }
void CDevCtrlHandle::StopTalk(int32_t deviceId) { Post(LOT_Request_StopTalk, deviceId); }
void CDevCtrlHandle::RebootDevice(int32_t deviceId) { Post(LOT_Request_RebootDevice, deviceId); }
void CDevCtrlHandle::SycDeviceTime(int32_t deviceId) { Post(LOT_Request_SyncDeviceTime, deviceId); }
void CDevCtrlHandle::ClearDevLog(int32_t deviceId) { Post(LOT_Request_ClearDeviceLog, deviceId); }

void CDevCtrlHandle::OnNotify(const LogicMessage &msg) {
    for (const EventRow &row : kEvents) {
        if (row.notification != msg.code) continue;
        // With no application centre there is no host to tell, and the notification is dropped.
        if (CAppCenter *hub = CAppCenter::Existing()) {
            hub->NotifyHost(EVENT_DEVICE, row.event, bus::DeviceNotice::From(msg).deviceId, 0, msg.result, 0, 0, 0);
        }
        return;
    }
}
