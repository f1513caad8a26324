// The data centre's XML settings: the alarm linkage and the backup settings of the user's folder,
// loaded with the user's data and dropped when another user logs in.

#include "data/data_center.h"
#include "data/xml_store.h"

namespace {

// A file of the user's folder as the stores take paths: in the local 8-bit encoding.
QByteArray UserFile(const QString &folder, const char *name) {
    return (folder + QLatin1Char('/') + QLatin1String(name)).toLocal8Bit();
}

}  // namespace

void CDataCenter::ResetXmlSettings() {
    m_alarmLinkConfig = CXmlAlarmLinkManager();
    m_backupConfig = CXmlBackUpManager();
    m_backupPeriodConfig = CXmlBackupPeriodTimeManager();
}

int32_t CDataCenter::LoadAlarmLinkConfig() {
    const QString folder = GetUserDataDir();
    if (folder.isEmpty()) return tavro::xml::kBadPath;
    return m_alarmLinkConfig.Load(UserFile(folder, "alarmlink.xml").constData());
}

int32_t CDataCenter::LoadBackupConfig() {
    const QString folder = GetUserDataDir();
    if (folder.isEmpty()) return tavro::xml::kBadPath;
    const int32_t backup = m_backupConfig.Load(UserFile(folder, "backup.xml").constData());
    const int32_t periods = m_backupPeriodConfig.Load(UserFile(folder, "backupPeriod.xml").constData());
    return backup != tavro::xml::kOk ? backup : periods;
}
