// The data centre's part of the alarm settings: the load at login and the binding to the user's
// folder.

#include "data/alarm_manager.h"
#include "data/alarm_setting_store.h"
#include "data/data_center.h"

int32_t CDataCenter::ReadAllAlarmSettings() {
    CAlarmManager *manager = CAlarmManager::Instance();
    return manager != nullptr && manager->ReadAllAlarmSettings() ? 1 : 0;
}

void CDataCenter::BindAlarmSettings(const QString &folder) {
    if (CAlarmManager *manager = CAlarmManager::Instance()) manager->BindUserFolder(folder);
}

void CDataCenter::ReleaseAlarmSettings() {
    CAlarmManager::UnInstance();
    // Nothing may write an entry any more: the exports are closed and the loader has ended.
    CAlarmSettingStore::UnInstance();
}
