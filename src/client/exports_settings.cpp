// Exports of the per-channel alarm settings, the record settings, the window record plans and the
// record-plan client's slots and schedules. The alarm settings are found through the live window
// that shows the device channel; the others forward to their stores.
#include "TavroClient.h"
#include "client/app_center.h"
#include "client/export_guard.h"
#include "common/play_window.h"
#include "data/alarm_setting_store.h"
#include "data/data_center.h"
#include "data/record_setting_store.h"

namespace {

constexpr int32_t kRecordPlanFromDatabase = 0;

// Null stands for a missing hub as well as for a number the hub has no live window for. The number
// is not range-checked here.
CPlayWindow *LiveRecord(int32_t window) {
    CAppCenter *hub = CAppCenter::Instance();
    return hub != nullptr ? hub->GetLiveWindow(window) : nullptr;
}

CRecordSettingStore *RecordSettingsStore() { return CRecordSettingStore::Instance(); }

// How many plan slots the host's buffer takes: the count it gives when that is 1 to one less than
// the slot count, else room for every slot.
int32_t PlanSlotRoom(int32_t count) {
    // If there were 64 slots, a count of 10 would give 10, while 64, 100, 0 and -1 would all give
    // 64. A host that passes 0 or a negative count must therefore supply a buffer for every slot.
    return count >= 1 && count < TAVRO_RECORD_PLAN_SLOTS ? count : TAVRO_RECORD_PLAN_SLOTS;
}

}  // namespace

extern "C" {

// ---- alarm settings ------------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetAlarmSettings(int32_t window, AlarmSettings *settings) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // The null test has to come first because the second test takes the settings by reference.
        // Text without a terminator is turned away before the window is looked up or the store is
        // reached.
        if (settings == nullptr || !CAlarmSettingStore::IsTerminated(*settings)) return TAVRO_FAILED;
        CPlayWindow *wnd = LiveRecord(window);
        CAlarmSettingStore *store = CAlarmSettingStore::Instance();
        if (wnd == nullptr || store == nullptr) return TAVRO_FAILED;
        // The window serves only to find the device channel; the settings are kept under that
        // pair. Reading it once into locals makes sure that the record and the key given to the
        // store agree, even if the window changes meanwhile.
        const int32_t devId = wnd->GetDeviceId();
        const int32_t channel = wnd->GetChannel();
        // A window that has shown no device has no device channel to keep settings for.
        if (devId <= 0) return TAVRO_FAILED;
        // Whatever the host put in these two fields is replaced, in its own structure, which is
        // why the parameter is not const. The change remains even when the store then returns an
        // error.
        settings->DevID = devId;
        settings->Channel = channel;
        return store->SetAlarmSettings(devId, channel, *settings);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetAlarmSettings(int32_t window, AlarmSettings *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // A missing buffer is answered like a missing window here, with TAVRO_NOT_FOUND, whereas
        // the setter answers both with TAVRO_FAILED.
        if (out == nullptr) return TAVRO_NOT_FOUND;
        CPlayWindow *wnd = LiveRecord(window);
        if (wnd == nullptr) return TAVRO_NOT_FOUND;
        const int32_t devId = wnd->GetDeviceId();
        const int32_t channel = wnd->GetChannel();
        // Written before the store is asked, so a host that gets TAVRO_FAILED still learns which
        // device channel the window shows. After TAVRO_NOT_FOUND the structure is untouched.
        out->DevID = devId;
        out->Channel = channel;
        CAlarmSettingStore *store = CAlarmSettingStore::Instance();
        // The store fills a local record first. If it fails, the host's remaining fields keep
        // their values instead of being partly overwritten.
        AlarmSettings stored;
        if (store == nullptr || store->GetAlarmSettings(devId, channel, &stored) != TAVRO_SUCCESS) return TAVRO_FAILED;
        *out = stored;
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetAlarmArmConfig(int32_t, int32_t, int32_t, int32_t) {
    return tavro::Guarded(__func__, []() -> int32_t { return TAVRO_NOTHING; });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetAlarmArmConfig(int32_t, int32_t, int32_t, int32_t) {
    return tavro::Guarded(__func__, []() -> int32_t { return TAVRO_NOTHING; });
}

// ---- record settings and window plans ------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetRecordSettings(const RecordSettings *settings) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CRecordSettingStore *store = RecordSettingsStore();
        // A null pointer is not tested here but goes on to the store, whose code is returned
        // unchanged. The other record-settings and window-plan exports do the same.
        return store != nullptr ? store->SetRecordSettings(settings) : TAVRO_FAILED;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetRecordSettings(RecordSettings *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CRecordSettingStore *store = RecordSettingsStore();
        // A missing store is TAVRO_NOTHING for this getter, but TAVRO_FAILED for the setter and
        // for both window-plan exports.
        return store != nullptr ? store->GetRecordSettings(out) : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetRecordPlan(const WndRecordPlan *plan) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CRecordSettingStore *store = RecordSettingsStore();
        return store != nullptr ? store->SetWndRecordPlan(plan) : TAVRO_FAILED;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetRecordPlan(int32_t window, WndRecordPlan *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CRecordSettingStore *store = RecordSettingsStore();
        return store != nullptr ? store->GetWndRecordPlan(window, out) : TAVRO_FAILED;
    });
}

// ---- the record-plan client's slots and schedules --------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddRecordPlanDevice(RecordPlanDevice slot) {
    // The slot arrives by value, so the lambda's reference is to this call's own copy and the
    // host's variable is not involved.
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CDataCenter *dc = CDataCenter::Instance();
        // A refusal by the data centre and a missing data centre give the same TAVRO_NOTHING.
        return dc != nullptr && dc->AddRecordPlanDevice(slot) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetAllRecordPlanDevices(RecordPlanDevice *out, int32_t count) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = CDataCenter::Instance();
        // The data centre gets the adjusted room, not the raw count, and its return value reaches
        // the host unchanged.
        return dc != nullptr ? dc->GetAllRecordPlanDevices(out, PlanSlotRoom(count)) : TAVRO_FAILED;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddRecordPlanTime(const RecordPlanTime *schedule) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (schedule == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = CDataCenter::Instance();
        // Null is refused above because the schedule is passed on by reference. The data centre's
        // own code is returned; TAVRO_NOTHING stands in when there is no data centre.
        return dc != nullptr ? dc->AddRecordPlanTime(*schedule) : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveRecordPlanTime(int32_t deviceId, int32_t channel) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CDataCenter *dc = CDataCenter::Instance();
        return dc != nullptr ? dc->RemoveRecordPlanTime(deviceId, channel) : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetRecordPlanTimeByIDandChannel(RecordPlanTime *out, int32_t deviceId,
                                                                          int32_t channel) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = CDataCenter::Instance();
        // The schedule is looked up by device and channel together, the same pair that the removal
        // above takes. The last argument is fixed, so the host has no say in it.
        return dc != nullptr ? dc->GetRecordPlanTime(out, deviceId, channel, kRecordPlanFromDatabase) : TAVRO_NOTHING;
    });
}

}  // extern "C"
