// Exports of tours, alarm linkage and alarm upload: each forwards to the live-video front, which
// starts and stops the tour and alarm-link threads, keeps the view mode and hands uploads to the
// upload sender.
#include "TavroClient.h"
#include "client/export_guard.h"
#include "client/monitor_handle.h"

namespace {

CMonitorHandle *Front() { return CMonitorHandle::Instance(); }

// Without a front the mode reads as 0, which neither of the two state questions below looks for,
// so both then answer no.
int32_t ViewMode() {
    CMonitorHandle *front = Front();
    return front != nullptr ? front->GetViewMode() : 0;
}

}  // namespace

extern "C" {

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartTour(int32_t windowBase) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        // The host cannot tell a refused start from a missing front: both are TAVRO_NOTHING. The
        // stop export and the alarm-link pair answer in the same way.
        return front != nullptr && front->StartTour(windowBase) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopTour(void) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        return front != nullptr && front->StopTour() ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_IsTouring(void) {
    // Mode 1 is the tour and mode 2 the alarm link. Both questions read the same single value, so
    // one reading cannot mean both at once. The answer is a plain 1 or 0, not one of the result
    // codes.
    return tavro::Guarded(__func__, [&]() -> int32_t { return ViewMode() == 1 ? 1 : 0; });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartAlarmLink(int32_t startValue) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        return front != nullptr && front->StartAlarmLink(startValue) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopAlarmLink(void) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        return front != nullptr && front->StopAlarmLink() ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_IsAlarmLinking(void) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return ViewMode() == 2 ? 1 : 0; });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_UploadAlarm(int32_t window, int32_t alarmValue) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        // Unlike the start and stop calls, the front's own code goes back to the host unchanged.
        return front != nullptr ? front->UploadAlarm(window, alarmValue) : TAVRO_NOTHING;
    });
}

}  // extern "C"
