// The data centre's part of the alarm settings: the load at login and the binding to the user's
// folder.

#include "data/alarm_manager.h"
#include "data/alarm_setting_store.h"
#include "data/data_center.h"

int32_t CDataCenter::ReadAllAlarmSettings() {
    CAlarmManager *manager = CAlarmManager::Instance();
    const auto fill = [](const std::vector<AlarmSettingRow> &rows) {
        if (CAlarmSettingStore *store = CAlarmSettingStore::Instance()) store->LoadRows(rows);
    };
    return manager != nullptr && manager->ReadAllAlarmSettings(fill) ? 1 : 0;
}

void CDataCenter::BindAlarmSettings(const QString &folder) {
    const auto dropHeld = [] {
        if (CAlarmSettingStore *store = CAlarmSettingStore::Instance()) store->Clear();
    };
    if (CAlarmManager *manager = CAlarmManager::Instance()) manager->BindUserFolder(folder, dropHeld);
}

void CDataCenter::ReleaseAlarmSettings() {
    CAlarmManager::UnInstance();
    // Nothing may write an entry any more: the exports are closed and the loader has ended.
    CAlarmSettingStore::UnInstance();
}
