// The data centre's front of the record-plan store: one call each, the store's booleans as 0 or 1.

#include "data/data_center.h"
#include "data/record_plan_manager.h"

namespace {

// May be null, so the methods below test it before use. Those that go through AsInt rely on &&
// stopping at a null pointer, which makes an absent store and a refused call the same 0.
CRecordPlanManager *Plans() { return CRecordPlanManager::Instance(); }

int32_t AsInt(bool value) { return value ? 1 : 0; }

}  // namespace

int32_t CDataCenter::ReadAllRecordPlanDevices() {
    CRecordPlanManager *plans = Plans();
    return AsInt(plans != nullptr && plans->readAllDevices());
}

int32_t CDataCenter::ReadAllRecordPlanTimes() {
    CRecordPlanManager *plans = Plans();
    return AsInt(plans != nullptr && plans->LoadTimes());
}

// Stays a bool, unlike the other writing calls here, which return 0 or 1.
bool CDataCenter::AddRecordPlanDevice(const RecordPlanDevice &slot) {
    CRecordPlanManager *plans = Plans();
    return plans != nullptr && plans->AddOrReplaceDevice(slot);
}

// An absent store gives -1 rather than 0, so it stays distinct from a count of zero; out is then
// left unwritten.
int32_t CDataCenter::GetAllRecordPlanDevices(RecordPlanDevice *out, int32_t count) {
    CRecordPlanManager *plans = Plans();
    return plans != nullptr ? plans->GetAllDevices(out, count) : -1;
}

int32_t CDataCenter::HasRecordPlanDevice(int32_t deviceId, int32_t mode) {
    CRecordPlanManager *plans = Plans();
    return AsInt(plans != nullptr && plans->HasDevice(deviceId, mode));
}

// The store's number is returned as it is, not squeezed to 0 or 1; 0 is also the answer when there
// is no store.
int32_t CDataCenter::GetRecordPlanSlot(int32_t deviceId, int32_t channel, int32_t mode) {
    CRecordPlanManager *plans = Plans();
    return plans != nullptr ? plans->GetSlot(deviceId, channel, mode) : 0;
}

int32_t CDataCenter::GetRecordPlanStream(int32_t deviceId, int32_t channel) {
    CRecordPlanManager *plans = Plans();
    return plans != nullptr ? plans->GetStream(deviceId, channel) : 0;
}

int32_t CDataCenter::AddRecordPlanTime(const RecordPlanTime &schedule) {
    CRecordPlanManager *plans = Plans();
    return AsInt(plans != nullptr && plans->SaveWeek(schedule));
}

// Takes no mode, though GetRecordPlanTime does: the removal is addressed by device and channel
// alone.
int32_t CDataCenter::RemoveRecordPlanTime(int32_t deviceId, int32_t channel) {
    CRecordPlanManager *plans = Plans();
    return AsInt(plans != nullptr && plans->DeleteTimes(deviceId, channel));
}

int32_t CDataCenter::ClearRecordPlanOfDevice(int32_t deviceId) {
    CRecordPlanManager *plans = Plans();
    return AsInt(plans != nullptr && plans->ClearDevice(deviceId));
}

// Without a store this returns 0 and leaves out as the caller passed it, so the result has to be
// checked before out is read.
int32_t CDataCenter::GetRecordPlanTime(RecordPlanTime *out, int32_t deviceId, int32_t channel, int32_t mode) {
    CRecordPlanManager *plans = Plans();
    return plans != nullptr ? plans->GetTime(out, deviceId, channel, mode) : 0;
}
