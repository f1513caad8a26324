// The data centre's XML settings: the alarm linkage and the backup settings of the user's folder,
// loaded with the user's data and dropped when another user logs in.

#include <QFileInfo>

#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/xml_store.h"

namespace {

// A file of the user's folder as the stores take paths: in the local 8-bit encoding.
QByteArray UserFile(const QString &folder, const char *name) {
    return (folder + QLatin1Char('/') + QLatin1String(name)).toLocal8Bit();
}

// A file that is there but does not load (not XML, or not the store's tree) is ignored as a
// missing one is, but the error log says so once per load; a missing file is a new user's.
int32_t NoteDamaged(const QByteArray &path, int32_t result) {
    if (result != tavro::xml::kOk && QFileInfo::exists(QString::fromLocal8Bit(path))) {
        CWriteLogThread::Log(QStringLiteral("settings file is damaged and ignored, path = %1, result = %2")
                                 .arg(QString::fromLocal8Bit(path))
                                 .arg(result));
    }
    return result;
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
    const QByteArray path = UserFile(folder, "alarmlink.xml");
    return NoteDamaged(path, m_alarmLinkConfig.Load(path.constData()));
}

int32_t CDataCenter::LoadBackupConfig() {
    const QString folder = GetUserDataDir();
    if (folder.isEmpty()) return tavro::xml::kBadPath;
    const QByteArray backupPath = UserFile(folder, "backup.xml");
    const int32_t backup = NoteDamaged(backupPath, m_backupConfig.Load(backupPath.constData()));
    const int32_t periods = m_backupPeriodConfig.Load(UserFile(folder, "backupPeriod.xml").constData());
    return backup != tavro::xml::kOk ? backup : periods;
}
