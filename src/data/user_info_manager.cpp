#include "data/user_info_manager.h"

#include <sqlite3.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <cstring>
#include <limits>

#include "client/write_log_thread.h"
#include "common/app_paths.h"
#include "common/debug_log.h"
#include "common/lifecycle.h"
#include "common/text_utils.h"
#include "data/data_center.h"
#include "data/password_cipher.h"

const char CUserInfoManager::kCreateUsersSql[] =
    "CREATE TABLE Users (ID INTEGER PRIMARY KEY AUTOINCREMENT,Name VARCHAR(64) NOT NULL UNIQUE,"
    "Password VARCHAR(64),Type INTEGER NOT NULL,Right INTEGER NOT NULL)";
const char CUserInfoManager::kAdminName[] = "admin";
const char CUserInfoManager::kDefaultAdminPasswordKey[] = "Local/DefaultAdminPassword";

namespace {

tavro::LazySingleton<CUserInfoManager> g_instance;

constexpr int64_t kCursorAtEnd = std::numeric_limits<int64_t>::max();
// The enciphered form of a full 63-byte password is 128 digits; the buffer leaves room.
constexpr size_t kCipherTextSize = 256;
// The stored text read back: at most the digits of a 64-byte field.
constexpr int kStoredPasswordChars = 63;

enum UserColumn { kColId = 0, kColName, kColPassword, kColType, kColRight };

const char kSelectAllSql[] = "SELECT * FROM Users";
const char kSelectAdminsSql[] = "SELECT * FROM Users WHERE Type=0";
const char kInsertSql[] = "INSERT INTO Users (Name,Password,Type,Right) VALUES (?1,?2,?3,?4)";
const char kSelectIdByNameSql[] = "SELECT ID FROM Users WHERE Name=?1";
const char kUpdateSql[] = "UPDATE Users SET Name=?1,Password=?2,Right=?3 WHERE ID=?4";
const char kDeleteByNameSql[] = "DELETE FROM Users WHERE Name=?1";
const char kDeleteByIdSql[] = "DELETE FROM Users WHERE ID=?1";

// The text SQLite gives for a refused UNIQUE name, in the words the store reports it.
const char kNameNotUniqueText[] = "column Name is not unique";

// Characters of a made-up administrator password: letters and digits that cannot be mistaken for
// one another when read off the settings file.
const char kPasswordAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

void Log(const QString &line) { CWriteLogThread::Log(line); }

// Wipes a password held in a byte array when it goes out of scope.
struct SecretBytes {
    QByteArray bytes;
    ~SecretBytes() {
        if (!bytes.isEmpty()) explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
    }
};

template <size_t N>
struct SecretText {
    char text[N] = {};
    ~SecretText() { explicit_bzero(text, N); }
};

// The application's config.ini, readable by its owner only before a password goes into it.
// QSettings writes through a save file that keeps the permissions of an existing file, so an
// empty private file is made first when there is none.
void MakeConfigPrivate(const QString &path) {
    QFile file(path);
    if (!file.exists() && file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool UsablePassword(const QByteArray &password) {
    return !password.isEmpty() && password.size() < static_cast<qsizetype>(sizeof(UserInfo::Password)) &&
           !password.contains('\0');
}

// The built-in administrator's password: the setting, or a new one made up and written there.
// False (with a line for the error log that never holds the password) when config.ini cannot be
// read or the new password cannot be stored: an administrator nobody can log in as is not made.
bool DefaultAdminPassword(QByteArray *out, QString *logLine) {
    const QString path = tavro::AppDir() + QStringLiteral("/config.ini");
    QSettings settings(path, QSettings::IniFormat);
    const QString key = QString::fromLatin1(CUserInfoManager::kDefaultAdminPasswordKey);
    if (settings.status() != QSettings::NoError) {
        // A file QSettings cannot read must not be rewritten: the other settings would be lost.
        *logLine = QStringLiteral("%1: config.ini cannot be read; no default administrator made").arg(key);
        return false;
    }
    if (settings.contains(key)) {
        const QVariant value = settings.value(key);
        SecretBytes given;
        if (value.typeId() == QMetaType::QString) given.bytes = value.toString().toLocal8Bit();
        if (UsablePassword(given.bytes)) {
            *out = given.bytes;
            return true;
        }
        *logLine = QStringLiteral(
                       "%1 in config.ini is not usable (1 to 63 bytes expected); a new password is made "
                       "and written there")
                       .arg(key);
        Log(*logLine);
        logLine->clear();
    }

    SecretBytes made;
    made.bytes.resize(CUserInfoManager::kDefaultAdminPasswordLength);
    const int alphabet = static_cast<int>(sizeof kPasswordAlphabet - 1);
    for (char &c : made.bytes) c = kPasswordAlphabet[QRandomGenerator::system()->bounded(alphabet)];

    MakeConfigPrivate(path);
    settings.setValue(key, QString::fromLatin1(made.bytes));
    settings.sync();
    MakeConfigPrivate(path);
    if (settings.status() != QSettings::NoError) {
        *logLine = QStringLiteral("%1 could not be stored in config.ini; no default administrator made").arg(key);
        return false;
    }
    *out = made.bytes;
    return true;
}

// Copies a stored row into a zeroed record; false when the row's id is out of range.
bool RecordFromRow(const tavro::SqliteStatement &stmt, UserInfo *out) {
    const int64_t id = stmt.ColumnInt64(kColId);
    if (id <= 0 || id > std::numeric_limits<int32_t>::max()) return false;
    std::memset(out, 0, sizeof *out);
    out->ID = static_cast<int32_t>(id);
    QStringToLocalField(stmt.ColumnText(kColName), out->Name, sizeof out->Name);
    const QByteArray stored = stmt.ColumnUtf8(kColPassword).left(kStoredPasswordChars);
    // A text that is no valid cipher text leaves the password empty: nobody can log in with it.
    if (DecryptUserPassword(stored.constData(), out->Password, sizeof out->Password) != 1) {
        std::memset(out->Password, 0, sizeof out->Password);
    }
    out->Type = stmt.ColumnInt(kColType);
    out->Right = stmt.ColumnInt(kColRight);
    out->AccountType = Account_Local;
    return true;
}

// Puts the record into the map under its id, replacing a record held there.
template <class Map>
void Store(Map &map, std::unique_ptr<UserInfo> record) {
    const int32_t id = record->ID;
    auto it = map.find(id);
    if (it != map.end()) {
        explicit_bzero(it->second->Password, sizeof it->second->Password);
        it->second = std::move(record);
    } else {
        map.emplace(id, std::move(record));
    }
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------------

CUserInfoManager *CUserInfoManager::Instance() {
    CUserInfoManager *store = g_instance.Get();
    // The data centre makes the store while it is being made itself: the host, which may call
    // back into it from the event, hears of a failed open once the data centre exists.
    if (store != nullptr && CDataCenter::Existing() != nullptr) store->m_pendingNotice.Raise();
    return store;
}

CUserInfoManager *CUserInfoManager::Existing() { return g_instance.Existing(); }

void CUserInfoManager::UnInstance() { g_instance.Destroy(); }

CUserInfoManager::CUserInfoManager() : m_cursor(kCursorAtEnd) {
    const QString folder = tavro::AppDir() + QStringLiteral("/data/users");
    QDir().mkpath(folder);
    const QString path = QDir(folder).absoluteFilePath(QStringLiteral("users.db"));
    std::lock_guard<std::mutex> write(m_writeMutex);
    if (!m_database.Open(path)) {
        const QString error = m_database.LastError();
        Log(QStringLiteral("database users open failed, last error = %1").arg(error));
        m_pendingNotice.Hold(error.isEmpty() ? QStringLiteral("users.db cannot be opened") : error);
        return;
    }
    CreateTableLocked();
}

CUserInfoManager::~CUserInfoManager() {
    std::lock_guard<std::mutex> write(m_writeMutex);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (auto &entry : m_userMap) explicit_bzero(entry.second->Password, sizeof entry.second->Password);
        m_userMap.clear();
    }
    m_database.Close();
}

void CUserInfoManager::CreateTableLocked() {
    if (!m_database.Exec("BEGIN")) return;
    if (!m_database.Exec(kCreateUsersSql)) {
        // The table exists already: an existing database never gets an administrator added.
        qCDebug(lcTavroData).noquote() << "CUserInfoManager: create table Users:" << m_database.LastError();
        m_database.Exec("ROLLBACK");
        return;
    }
    if (!InsertAdministratorLocked() || !m_database.Exec("COMMIT")) m_database.Exec("ROLLBACK");
}

bool CUserInfoManager::InsertAdministratorLocked() {
    {
        tavro::SqliteStatement admins = m_database.Prepare(kSelectAdminsSql);
        const int rc = admins.Step();
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) return false;
    }
    SecretBytes password;
    QString logLine;
    if (!DefaultAdminPassword(&password.bytes, &logLine)) {
        Log(logLine);
        return false;
    }
    SecretText<kCipherTextSize> cipher;
    if (!EncryptUserPassword(password.bytes.constData(), cipher.text, sizeof cipher.text)) {
        Log(QStringLiteral("the default administrator's password cannot be enciphered; no administrator made"));
        return false;
    }
    tavro::SqliteStatement insert = m_database.Prepare(kInsertSql);
    insert.BindText(1, QString::fromLatin1(kAdminName));
    insert.BindUtf8(2, QByteArray(cipher.text));
    insert.BindInt(3, kTypeAdministrator);
    insert.BindInt(4, kAdminRights);
    if (!insert.Execute()) {
        Log(QStringLiteral("database users insert administrator failed, last error = %1").arg(m_database.LastError()));
        return false;
    }
    return true;
}

bool CUserInfoManager::IsDatabaseOpen() {
    std::lock_guard<std::mutex> write(m_writeMutex);
    return m_database.IsOpen();
}

QString CUserInfoManager::DatabasePath() {
    std::lock_guard<std::mutex> write(m_writeMutex);
    return m_database.Path();
}

// ---- load and walk -----------------------------------------------------------------------------

bool CUserInfoManager::ReadAllUsers() {
    std::lock_guard<std::mutex> write(m_writeMutex);
    tavro::SqliteStatement stmt = m_database.Prepare(kSelectAllSql);
    if (!stmt.IsValid()) return false;
    UserMap loaded;
    int rc;
    while ((rc = stmt.Step()) == SQLITE_ROW) {
        auto record = std::make_unique<UserInfo>();
        if (!RecordFromRow(stmt, record.get())) continue;
        const int32_t id = record->ID;
        loaded.emplace(id, std::move(record));  // a repeated id keeps the first row
    }
    if (rc != SQLITE_DONE) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto &entry : m_userMap) explicit_bzero(entry.second->Password, sizeof entry.second->Password);
    m_userMap.swap(loaded);
    m_cursor = kCursorAtEnd;
    return true;
}

bool CUserInfoManager::GetFirstUser(UserInfo *out) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_cursor = std::numeric_limits<int64_t>::min();
    return GetNextUser(out);
}

bool CUserInfoManager::GetNextUser(UserInfo *out) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_cursor == kCursorAtEnd) return false;
    // The cursor names the next id, so records added or removed meanwhile never leave it dangling.
    auto it =
        m_userMap.lower_bound(static_cast<int32_t>(std::max<int64_t>(m_cursor, std::numeric_limits<int32_t>::min())));
    if (it == m_userMap.end()) {
        m_cursor = kCursorAtEnd;
        return false;
    }
    if (out != nullptr) *out = *it->second;
    m_cursor = static_cast<int64_t>(it->first) + 1;
    return true;
}

bool CUserInfoManager::FindUser(const char *name, UserInfo *out) {
    if (name == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto &entry : m_userMap) {
        if (std::strncmp(entry.second->Name, name, sizeof entry.second->Name) != 0) continue;
        if (out != nullptr) *out = *entry.second;
        return true;
    }
    return false;
}

bool CUserInfoManager::FindUserById(int32_t id, UserInfo *out) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_userMap.find(id);
    if (it == m_userMap.end()) return false;
    if (out != nullptr) *out = *it->second;
    return true;
}

// ---- changes -----------------------------------------------------------------------------------

int32_t CUserInfoManager::AddUser(const UserInfo &record) {
    SecretText<kCipherTextSize> cipher;
    if (!EncryptUserPassword(record.Password, cipher.text, sizeof cipher.text)) return 0;
    const QString name = LocalToQString(record.Name, sizeof record.Name - 1);

    std::lock_guard<std::mutex> write(m_writeMutex);
    tavro::SqliteStatement insert = m_database.Prepare(kInsertSql);
    insert.BindText(1, name);
    insert.BindUtf8(2, QByteArray(cipher.text));
    insert.BindInt(3, record.Type);
    insert.BindInt(4, record.Right);
    if (!insert.Execute()) return 0;

    tavro::SqliteStatement select = m_database.Prepare(kSelectIdByNameSql);
    select.BindText(1, name);
    if (select.Step() != SQLITE_ROW) return 0;
    const int64_t id = select.ColumnInt64(0);
    if (id <= 0 || id > std::numeric_limits<int32_t>::max()) return 0;

    auto stored = std::make_unique<UserInfo>(record);
    stored->ID = static_cast<int32_t>(id);
    stored->AccountType = Account_Local;
    // Both texts are terminated within their fields, whatever the caller's record held.
    stored->Name[sizeof stored->Name - 1] = '\0';
    stored->Password[sizeof stored->Password - 1] = '\0';
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Store(m_userMap, std::move(stored));
    return static_cast<int32_t>(id);
}

int32_t CUserInfoManager::ModifyUser(int32_t id, UserInfo *record) {
    if (record == nullptr) return -1;
    SecretText<kCipherTextSize> cipher;
    if (!EncryptUserPassword(record->Password, cipher.text, sizeof cipher.text)) return -1;

    std::lock_guard<std::mutex> write(m_writeMutex);
    tavro::SqliteStatement update = m_database.Prepare(kUpdateSql);
    update.BindText(1, LocalToQString(record->Name, sizeof record->Name - 1));
    update.BindUtf8(2, QByteArray(cipher.text));
    update.BindInt(3, record->Right);
    update.BindInt(4, id);
    if (!update.Execute()) {
        // SQLite words the refusal of a used name its own way; the store reports it as one case.
        const QString error = m_database.LastError();
        const bool nameTaken = error == QLatin1String(kNameNotUniqueText) ||
                               error.contains(QLatin1String("UNIQUE constraint failed: Users.Name"));
        return nameTaken ? -2 : -1;
    }
    record->Name[sizeof record->Name - 1] = '\0';
    record->Password[sizeof record->Password - 1] = '\0';

    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_userMap.find(id);
    if (it != m_userMap.end()) {
        record->Type = it->second->Type;
        *it->second = *record;
        it->second->ID = id;
        it->second->AccountType = Account_Local;
        return 1;
    }
    auto added = std::make_unique<UserInfo>(*record);
    added->ID = id;
    added->Type = kTypeUser;
    added->AccountType = Account_Local;
    Store(m_userMap, std::move(added));
    return 0;
}

void CUserInfoManager::EraseByName(const char *name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto it = m_userMap.begin(); it != m_userMap.end(); ++it) {
        if (std::strncmp(it->second->Name, name, sizeof it->second->Name) != 0) continue;
        explicit_bzero(it->second->Password, sizeof it->second->Password);
        m_userMap.erase(it);
        return;
    }
}

bool CUserInfoManager::DeleteUser(const char *name) {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> write(m_writeMutex);
    tavro::SqliteStatement del = m_database.Prepare(kDeleteByNameSql);
    del.BindText(1, LocalToQString(name, sizeof(UserInfo::Name) - 1));
    if (!del.Execute()) return false;
    EraseByName(name);
    return true;
}

bool CUserInfoManager::DeleteUserById(int32_t id) {
    std::lock_guard<std::mutex> write(m_writeMutex);
    tavro::SqliteStatement del = m_database.Prepare(kDeleteByIdSql);
    del.BindInt(1, id);
    if (!del.Execute()) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_userMap.find(id);
    if (it != m_userMap.end()) {
        explicit_bzero(it->second->Password, sizeof it->second->Password);
        m_userMap.erase(it);
    }
    return true;
}

// ---- checks ------------------------------------------------------------------------------------

bool SamePassword(const char *given, const char (&stored)[sizeof(UserInfo::Password)]) {
    if (given == nullptr) return false;
    const size_t length = strnlen(stored, sizeof stored);
    return strnlen(given, sizeof stored) == length && std::memcmp(given, stored, length) == 0;
}

int32_t CUserInfoManager::CheckLogin(const char *name, const char *password) {
    UserInfo user;
    if (!FindUser(name, &user)) return TAVRO_USER_NOT_FOUND;
    const bool same = SamePassword(password, user.Password);
    explicit_bzero(user.Password, sizeof user.Password);
    return same ? TAVRO_SUCCESS : TAVRO_WRONG_PASSWORD;
}

int32_t CUserInfoManager::CheckUserRight(const char *name, int16_t mask) {
    UserInfo user;
    if (!FindUser(name, &user)) return TAVRO_USER_NOT_FOUND;
    explicit_bzero(user.Password, sizeof user.Password);
    return static_cast<int32_t>(mask) & user.Right;
}
