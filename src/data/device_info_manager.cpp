#include "data/device_info_manager.h"

#include <sqlite3.h>

#include <QDebug>
#include <QDir>
#include <cstring>
#include <limits>
#include <string>

#include "common/debug_log.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/private_files.h"
#include "common/text_utils.h"
#include "common/write_log_thread.h"
#include "data/cloud_id_mac.h"
#include "data/damaged_file.h"
#include "data/data_center.h"
#include "data/device_backup.h"
#include "data/password_cipher.h"
#include "data/settings_file.h"

const char CDeviceInfoManager::kCreateDevicesSql[] =
    "CREATE TABLE Devices (ID INTEGER PRIMARY KEY AUTOINCREMENT,GroupID INTEGER NOT NULL,"
    "Name VARCHAR(64) NOT NULL,Address VARCHAR(32),Port INTEGER NOT NULL,CloudID VARCHAR(64),"
    "MAC VARCHAR(32),UserName VARCHAR(64) NOT NULL,Password VARCHAR(64),AnalogChan INTEGER,"
    "DigitalChan INTEGER,AlarmChan INTEGER,DeviceType INTEGER,LoginType INTEGER NOT NULL,"
    "Vendor INTEGER,AlarmInputChan INTEGER)";
const char CDeviceInfoManager::kCreateGroupsSql[] =
    "CREATE TABLE Groups (ID INTEGER PRIMARY KEY AUTOINCREMENT,Name VARCHAR(64) NOT NULL)";
const char CDeviceInfoManager::kDefaultGroupName[] = "Default Group";

namespace {

tavro::LazySingleton<CDeviceInfoManager> g_instance;

constexpr int64_t kCursorAtEnd = std::numeric_limits<int64_t>::max();
// A stored password text is at most the cipher of a full 63-byte password field: 64 bytes, 128 digits.
constexpr size_t kCipherTextSize = 256;

// Column positions of a Devices row ("SELECT *"): the order of the CREATE statement.
enum DeviceColumn {
    kColId = 0,
    kColGroupId,
    kColName,
    kColAddress,
    kColPort,
    kColCloudId,
    kColMac,
    kColUserName,
    kColPassword,
    kColAnalogChan,
    kColDigitalChan,
    kColAlarmChan,
    kColDeviceType,
    kColLoginType,
    kColVendor,
    kColAlarmInputChan,
};

// The 15 columns after ID, bound as ?1 to ?15 in this order; UPDATE binds the id as ?16.
const char kInsertDeviceSql[] =
    "INSERT INTO Devices (GroupID,Name,Address,Port,CloudID,MAC,UserName,Password,AnalogChan,"
    "DigitalChan,AlarmChan,DeviceType,LoginType,Vendor,AlarmInputChan) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";
const char kUpdateDeviceSql[] =
    "UPDATE Devices SET GroupID=?1,Name=?2,Address=?3,Port=?4,CloudID=?5,MAC=?6,UserName=?7,"
    "Password=?8,AnalogChan=?9,DigitalChan=?10,AlarmChan=?11,DeviceType=?12,LoginType=?13,"
    "Vendor=?14,AlarmInputChan=?15 WHERE ID=?16";
const char kDeleteDeviceSql[] = "DELETE FROM Devices WHERE ID=?1";
const char kSelectDevicesSql[] = "SELECT * FROM Devices";
const char kInsertGroupSql[] = "INSERT INTO Groups (Name) VALUES (?1)";
const char kDeleteGroupSql[] = "DELETE FROM Groups WHERE ID=?1";
const char kSelectGroupsSql[] = "SELECT * FROM Groups";

template <size_t N>
QString FieldText(const char (&field)[N]) {
    return LocalToQString(field, N);
}

template <size_t N>
void SetField(char (&field)[N], const QString &text) {
    QStringToLocalField(text, field, N);
}

// A text field that fills its whole size without a terminator is cut (on a character boundary)
// so that every stored text is terminated.
template <size_t N>
void TerminateField(char (&field)[N]) {
    if (std::memchr(field, 0, N) != nullptr) return;
    char copy[N + 1];
    std::memcpy(copy, field, N);
    copy[N] = '\0';
    CopyTextField(field, N, copy);
}

void TerminateTextFields(DeviceInfo &d) {
    TerminateField(d.Name);
    TerminateField(d.Address);
    TerminateField(d.UserName);
    TerminateField(d.Password);
    TerminateField(d.MAC);
    TerminateField(d.CloudID);
    TerminateField(d.DeviceText);
}

template <size_t N>
bool FieldEquals(const char (&field)[N], const QByteArray &text) {
    const size_t length = strnlen(field, N);
    return length == static_cast<size_t>(text.size()) && std::memcmp(field, text.constData(), length) == 0;
}

// The fields an edit may change: everything but the id and the run-time fields (login result,
// login handles, status block, device text, reference count, removed flag).
void CopyStoredFields(DeviceInfo &to, const DeviceInfo &from) {
    to.GroupID = from.GroupID;
    std::memcpy(to.Name, from.Name, sizeof to.Name);
    std::memcpy(to.Address, from.Address, sizeof to.Address);
    std::memcpy(to.UserName, from.UserName, sizeof to.UserName);
    std::memcpy(to.Password, from.Password, sizeof to.Password);
    std::memcpy(to.MAC, from.MAC, sizeof to.MAC);
    std::memcpy(to.CloudID, from.CloudID, sizeof to.CloudID);
    to.Port = from.Port;
    to.AnalogChan = from.AnalogChan;
    to.DigitalChan = from.DigitalChan;
    to.AlarmInputChan = from.AlarmInputChan;
    to.AlarmChan = from.AlarmChan;
    to.LoginType = from.LoginType;
    to.DeviceType = from.DeviceType;
    to.Vendor = from.Vendor;
    to.Reserved = from.Reserved;
    to.CloudListFlag = from.CloudListFlag;
    TerminateTextFields(to);
}

// A reload's row into a record that stays. What a login of the device answered (its channels, type
// and cloud id) is newer than the row until the login's own save has written it, so a logged-in
// record keeps those.
void RefreshStoredFields(DeviceInfo &to, const DeviceInfo &row) {
    DeviceInfo fresh = row;
    if (to.LoginHandle != 0) {
        fresh.AnalogChan = to.AnalogChan;
        fresh.DigitalChan = to.DigitalChan;
        fresh.AlarmInputChan = to.AlarmInputChan;
        fresh.AlarmChan = to.AlarmChan;
        fresh.DeviceType = to.DeviceType;
        std::memcpy(fresh.CloudID, to.CloudID, sizeof fresh.CloudID);
    }
    // Not columns of the row: kept as they are.
    fresh.Reserved = to.Reserved;
    fresh.CloudListFlag = to.CloudListFlag;
    CopyStoredFields(to, fresh);
}

// The smallest free id from (count + 1) upwards: the id rule of the in-memory store.
template <class Map>
int32_t NextMemoryId(const Map &map) {
    int64_t id = static_cast<int64_t>(map.size()) + 1;
    while (map.count(static_cast<int32_t>(id)) != 0) ++id;
    return static_cast<int32_t>(id);
}

bool InIdRange(int64_t id) { return id > 0 && id <= std::numeric_limits<int32_t>::max(); }

void Log(const QString &line) { CWriteLogThread::Log(line); }

}  // namespace

// ---- life cycle --------------------------------------------------------------------------------

CDeviceInfoManager *CDeviceInfoManager::Instance() { return g_instance.Get(); }

CDeviceInfoManager *CDeviceInfoManager::Existing() { return g_instance.Existing(); }

void CDeviceInfoManager::UnInstance() { g_instance.Destroy(); }

CDeviceInfoManager::CDeviceInfoManager() : m_deviceCursor(kCursorAtEnd), m_groupCursor(kCursorAtEnd) {
    QString folder;
    int32_t accountType = GetLoginAccountType();
    if (CDataCenter *dc = CDataCenter::Existing()) dc->GetUserBinding(&folder, &accountType);
    tavro::MutexLock write(&m_writeMutex);
    // Raised once the store is published: the host may call back into the store from the event,
    // which must not find it half-built.
    const QString notice = BindLocked(folder, accountType);
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
}

CDeviceInfoManager::~CDeviceInfoManager() {
    tavro::MutexLock write(&m_writeMutex);
    {
        tavro::RecursiveMutexLock lock(&m_deviceMutex);
        m_deviceMap.clear();
        m_retiredDevices.clear();
    }
    {
        tavro::MutexLock lock(&m_groupMutex);
        m_groupMap.clear();
        m_retiredGroups.clear();
    }
    m_database.Close();
}

// A null store holds nothing; the analysis cannot follow that condition.
CDeviceInfoManager::DeviceLock::DeviceLock(CDeviceInfoManager *store) NO_THREAD_SAFETY_ANALYSIS : m_store(store) {
    if (m_store != nullptr) m_store->m_deviceMutex.Lock();
}

CDeviceInfoManager::DeviceLock::~DeviceLock() NO_THREAD_SAFETY_ANALYSIS {
    if (m_store != nullptr) m_store->m_deviceMutex.Unlock();
}

// ---- binding -----------------------------------------------------------------------------------

void CDeviceInfoManager::BindUserFolder(const QString &folder, int32_t accountType) {
    QString notice;
    {
        tavro::MutexLock write(&m_writeMutex);
        notice = BindLocked(folder, accountType);
    }
    // Outside every lock: the host may call back into the store from the event.
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
}

QString CDeviceInfoManager::BindLocked(const QString &folder, int32_t accountType) {
    if (m_bound && folder == m_folder && accountType == m_accountType) return QString();
    m_database.Close();
    RetireAllDevicesLocked(true);
    {
        // The built-in group is there from the bind on, not only once the user's groups are read:
        // a host that asks between the two (from inside the previous user's load event, on the
        // loader's own thread, before the new load has run) gets group 0 first, as every list has.
        tavro::MutexLock groups(&m_groupMutex);
        RetireAllGroupsLocked();
        m_groupMap[0] = NewGroup(0, kDefaultGroupName);
    }
    {
        // A walk over the previous user's records ends here rather than going on in the new ones.
        tavro::RecursiveMutexLock devices(&m_deviceMutex);
        tavro::MutexLock groups(&m_groupMutex);
        m_deviceCursor = kCursorAtEnd;
        m_groupCursor = kCursorAtEnd;
    }
    m_folder = folder;
    m_accountType = accountType;
    m_bound = true;

    if (!IsLocalAccount()) return QString();
    // No user yet: no database, and certainly none at the file-system root.
    if (m_folder.isEmpty()) return QString();
    return OpenDatabaseLocked();
}

QString CDeviceInfoManager::OpenDatabaseLocked() {
    const QString path = m_folder + QStringLiteral("/devices.db");
    qCDebug(lcTavroData).noquote() << "CDeviceInfoManager::CreateTable  TablePath:" << path;
    tavro::MakePrivateFolder(m_folder);
    if (!m_database.Open(path)) {
        const QString error = m_database.LastError();
        Log(QStringLiteral("database devices open failed, last error = %1").arg(error));
        return error;
    }
    QString why;
    if (tavro::IsDamagedDatabase(m_database, &why)) {
        // The file is left exactly as it is for an operator; the store works as if it could not be
        // opened, so that nothing is written into it.
        m_database.Close();
        const QString line =
            QStringLiteral("database devices is damaged and left unchanged, path = %1, last error = %2").arg(path, why);
        Log(line);
        return line;
    }
    // Every add, edit and removal of the host is a commit of its own. With a write-ahead log a
    // commit appends to the log and syncs it once (a rollback journal syncs the database file two or
    // three times per commit); full syncing keeps every commit that returned, even across a power
    // cut. The log is copied into the database at checkpoints and when the database is closed.
    m_database.Exec("PRAGMA journal_mode=WAL");
    m_database.Exec("PRAGMA synchronous=FULL");
    // Each CREATE fails harmlessly when its table exists already.
    m_database.Exec(kCreateDevicesSql);
    m_database.Exec(kCreateGroupsSql);
    return QString();
}

bool CDeviceInfoManager::IsDatabaseOpen() {
    tavro::MutexLock write(&m_writeMutex);
    return m_database.IsOpen();
}

QString CDeviceInfoManager::DatabasePath() {
    tavro::MutexLock write(&m_writeMutex);
    return m_database.IsOpen() ? m_database.Path() : QString();
}

void CDeviceInfoManager::RetireAllDevicesLocked(bool markRemoved) {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    for (auto &entry : m_deviceMap) {
        if (markRemoved) entry.second->info.Removed = 1;
        m_retiredDevices.push_back(std::move(entry.second));
    }
    m_deviceMap.clear();
}

void CDeviceInfoManager::RetireAllGroupsLocked() {
    for (auto &entry : m_groupMap) m_retiredGroups.push_back(std::move(entry.second));
    m_groupMap.clear();
}

std::unique_ptr<CDeviceInfoManager::StoredDevice> CDeviceInfoManager::NewStoredDevice(const DeviceInfo &from) {
    auto stored = std::make_unique<StoredDevice>();
    std::memset(&stored->status, 0, sizeof stored->status);
    stored->info = from;
    TerminateTextFields(stored->info);
    // Every record that enters the store gets a block of its own; a pointer value that came in
    // with a copy (a host's record carries one) is never kept.
    stored->info.StatusBlock = &stored->status;
    return stored;
}

std::unique_ptr<GroupInfo> CDeviceInfoManager::NewGroup(int32_t id, const char *name) {
    auto group = std::make_unique<GroupInfo>();
    std::memset(group.get(), 0, sizeof(GroupInfo));
    group->ID = id;
    CopyTextField(group->Name, name);
    return group;
}

// ---- writes ------------------------------------------------------------------------------------

bool CDeviceInfoManager::WriteDeviceRowLocked(const DeviceInfo &record, bool insert) {
    char cipher[kCipherTextSize] = {};
    if (!EncryptPassword(record.Password, cipher, sizeof cipher, 1)) {
        Log(QStringLiteral("device password could not be enciphered, device name = %1").arg(FieldText(record.Name)));
        return false;
    }
    tavro::SqliteStatement stmt = m_database.Prepare(insert ? kInsertDeviceSql : kUpdateDeviceSql);
    bool bound = stmt.BindInt(1, record.GroupID) && stmt.BindText(2, FieldText(record.Name)) &&
                 stmt.BindText(3, FieldText(record.Address)) && stmt.BindInt(4, record.Port) &&
                 stmt.BindText(5, FieldText(record.CloudID)) && stmt.BindText(6, FieldText(record.MAC)) &&
                 stmt.BindText(7, FieldText(record.UserName)) && stmt.BindUtf8(8, QByteArray(cipher)) &&
                 stmt.BindInt(9, record.AnalogChan) && stmt.BindInt(10, record.DigitalChan) &&
                 stmt.BindInt(11, record.AlarmChan) && stmt.BindInt(12, record.DeviceType) &&
                 stmt.BindInt(13, record.LoginType) && stmt.BindInt(14, record.Vendor) &&
                 stmt.BindInt(15, record.AlarmInputChan);
    if (bound && !insert) bound = stmt.BindInt(16, record.ID);
    return bound && stmt.Execute();
}

int32_t CDeviceInfoManager::AddDevice(DeviceInfo *record, bool byNameOnly) {
    (void)byNameOnly;  // uniqueness is checked by the device rules before they get here
    if (record == nullptr) return 0;
    tavro::MutexLock write(&m_writeMutex);
    Log(QStringLiteral("database insert device, type = %1").arg(m_accountType));

    DeviceInfo copy;
    {
        // The caller's record may be a stored one that others write in place.
        tavro::RecursiveMutexLock lock(&m_deviceMutex);
        copy = *record;
    }
    copy.Removed = 0;
    copy.RefCount = 1;

    if (!IsLocalAccount()) {
        tavro::RecursiveMutexLock lock(&m_deviceMutex);
        // Chosen and taken in one critical section, so parallel adds never share an id.
        copy.ID = NextMemoryId(m_deviceMap);
        record->ID = copy.ID;
        m_deviceMap[copy.ID] = NewStoredDevice(copy);
        return 1;
    }

    const bool inserted = WriteDeviceRowLocked(copy, true);
    Log(QStringLiteral("account local: database insert device, result = %1").arg(inserted ? 1 : 0));
    if (!inserted) return 0;
    // Read on the INSERT's connection before anything else can run a statement on it.
    const int64_t rowId = m_database.LastInsertRowId();
    if (!InIdRange(rowId)) {
        Log(QStringLiteral("account local: database insert device failed, select* from devices, device name = %1")
                .arg(FieldText(copy.Name)));
        return 0;
    }
    copy.ID = static_cast<int32_t>(rowId);
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    record->ID = copy.ID;
    m_deviceMap[copy.ID] = NewStoredDevice(copy);
    return 1;
}

int32_t CDeviceInfoManager::EditDevice(const DeviceInfo *record) {
    if (record == nullptr) return 0;
    tavro::MutexLock write(&m_writeMutex);
    DeviceInfo snapshot;
    DeviceInfo *stored = nullptr;
    {
        tavro::RecursiveMutexLock lock(&m_deviceMutex);
        snapshot = *record;
        auto it = m_deviceMap.find(snapshot.ID);
        if (it == m_deviceMap.end()) return 0;
        stored = &it->second->info;
    }
    TerminateTextFields(snapshot);
    // The row is written first; memory changes only when it was. The write mutex keeps the
    // record in the map meanwhile (removals and reloads take it too).
    if (IsLocalAccount() && !WriteDeviceRowLocked(snapshot, false)) {
        Log(QStringLiteral("update device in db failed, device id = %1, last error = %2")
                .arg(snapshot.ID)
                .arg(m_database.LastError()));
        return 0;
    }
    if (stored != record) {
        tavro::RecursiveMutexLock lock(&m_deviceMutex);
        CopyStoredFields(*stored, snapshot);
    }
    return 1;
}

void CDeviceInfoManager::RetireDeviceLocked(int32_t id) {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    auto it = m_deviceMap.find(id);
    if (it == m_deviceMap.end()) return;
    DeviceInfo &info = it->second->info;
    info.Removed = 1;
    // The count is kept for the login module's bookkeeping; the record and its status block stay
    // allocated for holders of the pointer until the store is destroyed.
    --info.RefCount;
    m_retiredDevices.push_back(std::move(it->second));
    m_deviceMap.erase(it);
}

bool CDeviceInfoManager::DeleteDeviceRowLocked(tavro::SqliteStatement &stmt, int32_t id) {
    const bool deleted = stmt.BindInt(1, id) && stmt.Execute();
    // Rewound for the next row; its result repeats a failure of this one, told below.
    stmt.Reset();
    if (!deleted)
        Log(QStringLiteral("delete device from db failed, device id = %1, last error = %2")
                .arg(id)
                .arg(m_database.LastError()));
    return deleted;
}

CDeviceInfoManager::DeviceReport::DeviceReport(CDeviceInfoManager *store, int32_t id) : m_store(store), m_id(id) {
    if (m_store == nullptr) return;
    tavro::MutexLock lock(&m_store->m_reportMutex);
    m_store->m_openReports.emplace(id, std::this_thread::get_id());
}

CDeviceInfoManager::DeviceReport::~DeviceReport() {
    if (m_store == nullptr) return;
    {
        tavro::MutexLock lock(&m_store->m_reportMutex);
        auto range = m_store->m_openReports.equal_range(m_id);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == std::this_thread::get_id()) {
                m_store->m_openReports.erase(it);
                break;
            }
        }
    }
    m_store->m_reportEnded.SignalAll();
}

void CDeviceInfoManager::AwaitReports(const std::vector<int32_t> &ids) {
    const std::thread::id self = std::this_thread::get_id();
    tavro::MutexLock lock(&m_reportMutex);
    const auto ended = [&]() REQUIRES(m_reportMutex) {
        for (const int32_t id : ids) {
            auto range = m_openReports.equal_range(id);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second != self) return false;
            }
        }
        return true;
    };
    while (!ended()) m_reportEnded.Wait(&m_reportMutex);
}

int32_t CDeviceInfoManager::RemoveDevice(int32_t id) {
    RemoveDevices({id});
    return 1;
}

void CDeviceInfoManager::RemoveDevices(const std::vector<int32_t> &ids) {
    if (ids.empty()) return;
    {
        tavro::MutexLock write(&m_writeMutex);
        for (const int32_t id : ids) RetireDeviceLocked(id);
        if (IsLocalAccount()) DeleteDeviceRowsLocked(ids);
    }
    // Retired: no report of these devices opens any more. The ones already open end first.
    AwaitReports(ids);
}

void CDeviceInfoManager::DeleteDeviceRowsLocked(const std::vector<int32_t> &ids) {
    if (ids.size() == 1) {
        tavro::SqliteStatement stmt = m_database.Prepare(kDeleteDeviceSql);
        DeleteDeviceRowLocked(stmt, ids.front());
        return;
    }
    // One transaction for all the rows: a commit per row would sync the file once per device. A
    // row whose DELETE fails is logged and the others go on, as with single removals.
    const bool inTransaction = m_database.Exec("BEGIN");
    tavro::SqliteStatement stmt = m_database.Prepare(kDeleteDeviceSql);
    for (const int32_t id : ids) DeleteDeviceRowLocked(stmt, id);
    stmt.Finalize();
    if (inTransaction && !m_database.Exec("COMMIT")) {
        Log(QStringLiteral("delete devices from db failed, last error = %1").arg(m_database.LastError()));
        m_database.Exec("ROLLBACK");
    }
}

int32_t CDeviceInfoManager::AddGroup(GroupInfo *record) {
    if (record == nullptr) return 0;
    tavro::MutexLock write(&m_writeMutex);
    GroupInfo copy = *record;
    TerminateField(copy.Name);

    if (!IsLocalAccount()) {
        tavro::MutexLock lock(&m_groupMutex);
        copy.ID = NextMemoryId(m_groupMap);
        record->ID = copy.ID;
        m_groupMap[copy.ID] = NewGroup(copy.ID, copy.Name);
        return 1;
    }

    tavro::SqliteStatement stmt = m_database.Prepare(kInsertGroupSql);
    if (!(stmt.BindText(1, FieldText(copy.Name)) && stmt.Execute())) return 0;
    const int64_t rowId = m_database.LastInsertRowId();
    if (!InIdRange(rowId)) return 0;
    copy.ID = static_cast<int32_t>(rowId);
    tavro::MutexLock lock(&m_groupMutex);
    record->ID = copy.ID;
    m_groupMap[copy.ID] = NewGroup(copy.ID, copy.Name);
    return 1;
}

int32_t CDeviceInfoManager::RemoveGroup(int32_t id) {
    tavro::MutexLock write(&m_writeMutex);
    {
        tavro::MutexLock lock(&m_groupMutex);
        auto it = m_groupMap.find(id);
        if (it == m_groupMap.end()) return 0;
        m_retiredGroups.push_back(std::move(it->second));
        m_groupMap.erase(it);
    }
    if (IsLocalAccount()) {
        tavro::SqliteStatement stmt = m_database.Prepare(kDeleteGroupSql);
        if (!(stmt.BindInt(1, id) && stmt.Execute()))
            Log(QStringLiteral("delete group from db failed, group id = %1, last error = %2")
                    .arg(id)
                    .arg(m_database.LastError()));
    }
    return 1;
}

// ---- loading -----------------------------------------------------------------------------------

int32_t CDeviceInfoManager::ReadAllDevices() {
    tavro::MutexLock write(&m_writeMutex);
    // A cloud account's devices come from the service and live in memory only.
    if (!IsLocalAccount()) return 0;
    tavro::SqliteStatement stmt = m_database.Prepare(kSelectDevicesSql);
    if (!stmt.IsValid()) {
        Log(QStringLiteral("read all devices from db failed, select* from devices error"));
        return 0;
    }
    // SQLite does not know the number of rows before it has stepped through them.
    Log(QStringLiteral("real all devices from db, query size = %1").arg(-1));

    DeviceMap loaded;
    std::vector<int32_t> unreadable;
    int rc;
    while ((rc = stmt.Step()) == SQLITE_ROW) {
        const int64_t id = stmt.ColumnInt64(kColId);
        if (!InIdRange(id)) continue;
        DeviceInfo d;
        std::memset(&d, 0, sizeof d);
        d.ID = static_cast<int32_t>(id);
        d.GroupID = stmt.ColumnInt(kColGroupId);
        SetField(d.Name, stmt.ColumnText(kColName));
        SetField(d.Address, stmt.ColumnText(kColAddress));
        d.Port = stmt.ColumnInt(kColPort);
        SetField(d.CloudID, stmt.ColumnText(kColCloudId));
        SetField(d.MAC, stmt.ColumnText(kColMac));
        SetField(d.UserName, stmt.ColumnText(kColUserName));
        // The whole stored text is deciphered, so every password that fits the field survives a
        // reload; a text that is no valid stored form leaves the password empty (and is logged,
        // never the text itself).
        const QByteArray cipher = stmt.ColumnUtf8(kColPassword);
        if (DecryptPassword(cipher.constData(), d.Password, sizeof d.Password, 1) != 1) unreadable.push_back(d.ID);
        d.AnalogChan = stmt.ColumnInt(kColAnalogChan);
        d.DigitalChan = stmt.ColumnInt(kColDigitalChan);
        d.AlarmChan = stmt.ColumnInt(kColAlarmChan);
        d.DeviceType = stmt.ColumnInt(kColDeviceType);
        d.LoginType = stmt.ColumnInt(kColLoginType);
        d.Vendor = stmt.ColumnInt(kColVendor);
        d.AlarmInputChan = stmt.ColumnInt(kColAlarmInputChan);
        loaded.emplace(d.ID, NewStoredDevice(d));
    }
    if (rc != SQLITE_DONE) {
        Log(QStringLiteral("read all devices from db failed, select* from devices error"));
        return 0;
    }
    for (const int32_t id : unreadable) {
        Log(QStringLiteral("the stored password of device %1 (id %2) cannot be deciphered; it is read as empty")
                .arg(FieldText(loaded.at(id)->info.Name))
                .arg(id));
    }
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    // A device that stays keeps its record: the login module, the sessions and the windows work on
    // it by pointer, and a host may have added, edited or logged it in while the user's data loaded.
    // Its stored fields come from the row, its run-time fields stay; the records of devices that are
    // no longer stored are retired.
    for (auto &entry : loaded) {
        auto kept = m_deviceMap.find(entry.first);
        if (kept == m_deviceMap.end()) continue;
        RefreshStoredFields(kept->second->info, entry.second->info);
        entry.second = std::move(kept->second);
        m_deviceMap.erase(kept);
    }
    RetireAllDevicesLocked(false);
    m_deviceMap = std::move(loaded);
    return 1;
}

int32_t CDeviceInfoManager::ReadAllGroups() {
    tavro::MutexLock write(&m_writeMutex);
    if (!IsLocalAccount()) return 0;
    tavro::SqliteStatement stmt = m_database.Prepare(kSelectGroupsSql);
    if (!stmt.IsValid()) {
        Log(QStringLiteral("read all groups from db failed, select* from groups err"));
        return 0;
    }
    GroupMap loaded;
    loaded[0] = NewGroup(0, kDefaultGroupName);
    int rc;
    while ((rc = stmt.Step()) == SQLITE_ROW) {
        const int64_t id = stmt.ColumnInt64(0);
        // Group 0 is built in; a row that claims its id does not replace it.
        if (!InIdRange(id)) continue;
        auto group = NewGroup(static_cast<int32_t>(id), "");
        SetField(group->Name, stmt.ColumnText(1));
        loaded.emplace(group->ID, std::move(group));
    }
    if (rc != SQLITE_DONE) {
        Log(QStringLiteral("read all groups from db failed, select* from groups err"));
        return 0;
    }
    tavro::MutexLock lock(&m_groupMutex);
    RetireAllGroupsLocked();
    m_groupMap = std::move(loaded);
    return 1;
}

// ---- lookups -----------------------------------------------------------------------------------

DeviceInfo *CDeviceInfoManager::FindDevice(bool (*match)(const DeviceInfo &, const void *), const void *arg) {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    for (auto &entry : m_deviceMap)
        if (match(entry.second->info, arg)) return &entry.second->info;
    return nullptr;
}

DeviceInfo *CDeviceInfoManager::GetDeviceInfo(int32_t id) {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    auto it = m_deviceMap.find(id);
    return it != m_deviceMap.end() ? &it->second->info : nullptr;
}

GroupInfo *CDeviceInfoManager::GetGroupInfo(int32_t id) {
    tavro::MutexLock lock(&m_groupMutex);
    auto it = m_groupMap.find(id);
    return it != m_groupMap.end() ? it->second.get() : nullptr;
}

DeviceInfo *CDeviceInfoManager::GetDeviceByName(const QString &name) {
    const QByteArray text = name.toLocal8Bit();
    return FindDevice(
        [](const DeviceInfo &d, const void *t) { return FieldEquals(d.Name, *static_cast<const QByteArray *>(t)); },
        &text);
}

DeviceInfo *CDeviceInfoManager::GetDeviceByAddress(const QString &address) {
    const QByteArray text = address.toLocal8Bit();
    return FindDevice(
        [](const DeviceInfo &d, const void *t) { return FieldEquals(d.Address, *static_cast<const QByteArray *>(t)); },
        &text);
}

DeviceInfo *CDeviceInfoManager::GetDeviceByCloudID(const QString &cloudId) {
    const QByteArray text = cloudId.toLocal8Bit();
    return FindDevice(
        [](const DeviceInfo &d, const void *t) { return FieldEquals(d.CloudID, *static_cast<const QByteArray *>(t)); },
        &text);
}

DeviceInfo *CDeviceInfoManager::GetDeviceByNameAndID(const QString &name, int32_t id) {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    DeviceInfo *d = GetDeviceInfo(id);
    return d != nullptr && FieldEquals(d->Name, name.toLocal8Bit()) ? d : nullptr;
}

DeviceInfo *CDeviceInfoManager::GetDeviceByCloudIDAndMac(const char *text) {
    // The store's own finder takes texts below 36 characters only.
    constexpr size_t kMaxText = 36;
    std::string parts[2];
    if (!tavro::SplitCloudIdAndMac(text, &parts[0], &parts[1], kMaxText)) return nullptr;
    return FindDevice(
        [](const DeviceInfo &d, const void *p) {
            const auto *part = static_cast<const std::string *>(p);
            return std::strncmp(d.CloudID, part[0].c_str(), sizeof d.CloudID) == 0 &&
                   std::strncmp(d.MAC, part[1].c_str(), sizeof d.MAC) == 0;
        },
        parts);
}

DeviceInfo *CDeviceInfoManager::GetDeviceByUpgradeHandle(int32_t handle) {
    return FindDevice(
        [](const DeviceInfo &d, const void *h) { return d.UpgradeHandle == *static_cast<const int32_t *>(h); },
        &handle);
}

DeviceInfo *CDeviceInfoManager::GetDeviceByIndex(int32_t n) {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    if (n < 0 || static_cast<size_t>(n) >= m_deviceMap.size()) return nullptr;
    auto it = m_deviceMap.begin();
    std::advance(it, n);
    return &it->second->info;
}

int32_t CDeviceInfoManager::GetDeviceCount() {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    return static_cast<int32_t>(m_deviceMap.size());
}

std::vector<int32_t> CDeviceInfoManager::DeviceIds() {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    std::vector<int32_t> ids;
    ids.reserve(m_deviceMap.size());
    for (const auto &entry : m_deviceMap) ids.push_back(entry.first);
    return ids;
}

GroupInfo *CDeviceInfoManager::GetGroupByName(const QString &name) {
    const QByteArray text = name.toLocal8Bit();
    tavro::MutexLock lock(&m_groupMutex);
    for (auto it = m_groupMap.rbegin(); it != m_groupMap.rend(); ++it)
        if (FieldEquals(it->second->Name, text)) return it->second.get();
    return nullptr;
}

bool CDeviceInfoManager::CopyDeviceInfo(int32_t id, DeviceInfo *out) {
    if (out == nullptr) return false;
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    auto it = m_deviceMap.find(id);
    if (it == m_deviceMap.end()) return false;
    *out = it->second->info;
    return true;
}

bool CDeviceInfoManager::CopyGroupInfo(int32_t id, GroupInfo *out) {
    if (out == nullptr) return false;
    tavro::MutexLock lock(&m_groupMutex);
    auto it = m_groupMap.find(id);
    if (it == m_groupMap.end()) return false;
    *out = *it->second;
    return true;
}

std::vector<GroupInfo> CDeviceInfoManager::GroupSnapshot() {
    tavro::MutexLock lock(&m_groupMutex);
    std::vector<GroupInfo> groups;
    groups.reserve(m_groupMap.size());
    for (const auto &entry : m_groupMap) groups.push_back(*entry.second);
    return groups;
}

// ---- walks -------------------------------------------------------------------------------------

DeviceInfo *CDeviceInfoManager::GetFirstDevice() {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    Log(QStringLiteral("Get first device info, device count = %1").arg(m_deviceMap.size()));
    if (m_deviceMap.empty()) {
        m_deviceCursor = kCursorAtEnd;
        return nullptr;
    }
    auto it = m_deviceMap.begin();
    m_deviceCursor = it->first;
    return &it->second->info;
}

DeviceInfo *CDeviceInfoManager::GetNextDevice() {
    tavro::RecursiveMutexLock lock(&m_deviceMutex);
    if (m_deviceCursor == kCursorAtEnd) return nullptr;
    auto it = m_deviceMap.upper_bound(static_cast<int32_t>(m_deviceCursor));
    if (it == m_deviceMap.end()) {
        m_deviceCursor = kCursorAtEnd;
        return nullptr;
    }
    m_deviceCursor = it->first;
    return &it->second->info;
}

GroupInfo *CDeviceInfoManager::GetFirstGroup() {
    tavro::MutexLock lock(&m_groupMutex);
    if (m_groupMap.empty()) {
        m_groupCursor = kCursorAtEnd;
        return nullptr;
    }
    auto it = m_groupMap.begin();
    m_groupCursor = it->first;
    return it->second.get();
}

GroupInfo *CDeviceInfoManager::GetNextGroup() {
    tavro::MutexLock lock(&m_groupMutex);
    if (m_groupCursor == kCursorAtEnd) return nullptr;
    auto it = m_groupMap.upper_bound(static_cast<int32_t>(m_groupCursor));
    if (it == m_groupMap.end()) {
        m_groupCursor = kCursorAtEnd;
        return nullptr;
    }
    m_groupCursor = it->first;
    return it->second.get();
}

// ---- backup ------------------------------------------------------------------------------------

int32_t CDeviceInfoManager::ExportDevices(const QString &folder) {
    tavro::MutexLock write(&m_writeMutex);
    return tavro::device_backup::ExportDeviceTables(m_database, folder);
}

int32_t CDeviceInfoManager::ImportDevices(const QString &folder) {
    tavro::MutexLock write(&m_writeMutex);
    return tavro::device_backup::ImportDeviceTables(m_database, folder);
}
