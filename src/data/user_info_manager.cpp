#include "data/user_info_manager.h"

#include <sqlite3.h>
#include <strings.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cstring>
#include <limits>

#include "common/app_paths.h"
#include "common/debug_log.h"
#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/private_files.h"
#include "common/text_utils.h"
#include "common/write_log_thread.h"
#include "data/damaged_file.h"
#include "data/data_center.h"
#include "data/password_cipher.h"
#include "data/settings_file.h"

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

enum UserColumn { kColId = 0, kColName, kColPassword, kColType, kColRight };

const char kSelectAllSql[] = "SELECT * FROM Users";
const char kSelectAdminsSql[] = "SELECT * FROM Users WHERE Type=0";
const char kInsertSql[] = "INSERT INTO Users (Name,Password,Type,Right) VALUES (?1,?2,?3,?4)";
const char kSelectIdByNameSql[] = "SELECT ID FROM Users WHERE Name=?1";
const char kUpdateSql[] = "UPDATE Users SET Name=?1,Password=?2,Right=?3 WHERE ID=?4";
// The built-in administrator's row (Type 0) is never deleted.
const char kDeleteByNameSql[] = "DELETE FROM Users WHERE Name=?1 AND Type<>0";
const char kDeleteByIdSql[] = "DELETE FROM Users WHERE ID=?1 AND Type<>0";

// The store's own file in data/users; its companions and damaged copies add a suffix to it.
const char kDatabaseFileName[] = "users.db";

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

bool UsablePassword(const QByteArray &password) {
    return !password.isEmpty() && password.size() < static_cast<qsizetype>(sizeof(UserInfo::Password)) &&
           !password.contains('\0');
}

// The built-in administrator's password: the setting, or a new one made up and written there.
// False (with a line for the error log that never holds the password) when config.ini cannot be
// read or the new password cannot be stored: an administrator nobody can log in as is not made.
bool DefaultAdminPassword(QByteArray *out, QString *logLine) {
    const QString path = tavro::AppConfigPath();
    const QString key = QString::fromLatin1(CUserInfoManager::kDefaultAdminPasswordKey);
    {
        tavro::IniFile settings(path);
        if (settings->contains(key)) {
            const QVariant value = settings->value(key);
            SecretBytes given;
            if (value.typeId() == QMetaType::QString) given.bytes = value.toString().toLocal8Bit();
            if (UsablePassword(given.bytes)) {
                *out = given.bytes;
                return true;
            }
            Log(QStringLiteral("%1 in config.ini is not usable (1 to 63 bytes expected); a new password is made "
                               "and written there")
                    .arg(key));
        }
    }

    SecretBytes made;
    made.bytes.resize(CUserInfoManager::kDefaultAdminPasswordLength);
    const int alphabet = static_cast<int>(sizeof kPasswordAlphabet - 1);
    for (char &c : made.bytes) c = kPasswordAlphabet[QRandomGenerator::system()->bounded(alphabet)];

    QString failure;
    if (!tavro::WriteSettings(path, {{key, QString::fromLatin1(made.bytes)}}, &failure)) {
        *logLine = QStringLiteral("%1 could not be stored in config.ini (%2); no default administrator made")
                       .arg(key, failure);
        return false;
    }
    *out = made.bytes;
    return true;
}

// Copies a stored row into a zeroed record; false when the row's id is out of range. The whole
// Password column is deciphered, so every password that fits the field reads back; a text that
// does not decipher leaves the field empty and the record marked, so that no password (the empty
// one included) logs that user in.
bool RecordFromRow(const tavro::SqliteStatement &stmt, UserInfo *out, bool *passwordUnreadable) {
    const int64_t id = stmt.ColumnInt64(kColId);
    if (id <= 0 || id > std::numeric_limits<int32_t>::max()) return false;
    std::memset(out, 0, sizeof *out);
    out->ID = static_cast<int32_t>(id);
    QStringToLocalField(stmt.ColumnText(kColName), out->Name, sizeof out->Name);
    const QByteArray stored = stmt.ColumnUtf8(kColPassword);
    *passwordUnreadable = DecryptUserPassword(stored.constData(), out->Password, sizeof out->Password) != 1;
    if (*passwordUnreadable) explicit_bzero(out->Password, sizeof out->Password);
    out->Type = stmt.ColumnInt(kColType);
    out->Right = stmt.ColumnInt(kColRight);
    out->AccountType = Account_Local;
    return true;
}

// Puts the record into the map under its id, replacing a record held there.
template <class Map, class Stored>
void Store(Map &map, std::unique_ptr<Stored> record) {
    const int32_t id = record->info.ID;
    auto it = map.find(id);
    if (it != map.end()) {
        explicit_bzero(it->second->info.Password, sizeof it->second->info.Password);
        it->second = std::move(record);
    } else {
        map.emplace(id, std::move(record));
    }
}

// True when `name`, compared without regard to ASCII letter case, is users.db or begins with it
// followed by '-' or '.': the store's file, SQLite's "-journal" and "-wal" of it and the copies of
// a damaged one moved aside.
bool IsStoreFileName(const char *name) {
    const size_t length = std::strlen(kDatabaseFileName);
    if (strncasecmp(name, kDatabaseFileName, length) != 0) return false;
    const char next = name[length];
    return next == '\0' || next == '-' || next == '.';
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------------

// The data centre may make the store while it is being made itself: the host, which may call back
// into it from the event, hears of a failed open once the data centre is published too.
CUserInfoManager *CUserInfoManager::Instance() { return g_instance.Get(); }

CUserInfoManager *CUserInfoManager::Existing() { return g_instance.Existing(); }

void CUserInfoManager::UnInstance() { g_instance.Destroy(); }

CUserInfoManager::CUserInfoManager() : m_cursor(kCursorAtEnd) {
    const QString folder = tavro::AppDir() + QStringLiteral("/data/users");
    tavro::MakePrivateFolder(folder);
    const QString path = QDir(folder).absoluteFilePath(QLatin1String(kDatabaseFileName));
    tavro::MutexLock write(&m_writeMutex);
    if (OpenDatabaseLocked(path)) CreateTableLocked();
}

bool CUserInfoManager::OpenDatabaseLocked(const QString &path) {
    if (!m_database.Open(path)) {
        const QString error = m_database.LastError();
        Log(QStringLiteral("database users open failed, last error = %1").arg(error));
        tavro::NotifyHostErrorLine(error.isEmpty() ? QStringLiteral("users.db cannot be opened") : error);
        return false;
    }
    QString why;
    if (!tavro::IsDamagedDatabase(m_database, &why)) return true;

    // Nobody could log in with it: the file is kept aside for an operator, and a new one gets the
    // built-in administrator.
    m_database.Close();
    const QString aside = tavro::MoveDatabaseAside(path);
    if (aside.isEmpty()) {
        const QString line =
            QStringLiteral("users.db is damaged (%1) and cannot be moved aside; no user can log in").arg(why);
        Log(line);
        tavro::NotifyHostErrorLine(line);
        return false;
    }
    const QString line = QStringLiteral(
                             "users.db is damaged (%1): it was moved aside to %2 and a new users.db with the "
                             "built-in administrator is made")
                             .arg(why, QFileInfo(aside).fileName());
    Log(line);
    tavro::NotifyHostErrorLine(line);
    if (!m_database.Open(path)) {
        const QString error = m_database.LastError();
        Log(QStringLiteral("database users open failed, last error = %1").arg(error));
        tavro::NotifyHostErrorLine(error.isEmpty() ? QStringLiteral("users.db cannot be opened") : error);
        return false;
    }
    return true;
}

CUserInfoManager::~CUserInfoManager() {
    tavro::MutexLock write(&m_writeMutex);
    {
        tavro::RecursiveMutexLock lock(&m_mutex);
        for (auto &entry : m_userMap) explicit_bzero(entry.second->info.Password, sizeof entry.second->info.Password);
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
    tavro::MutexLock write(&m_writeMutex);
    return m_database.IsOpen();
}

QString CUserInfoManager::DatabasePath() {
    tavro::MutexLock write(&m_writeMutex);
    return m_database.Path();
}

// ---- load and walk -----------------------------------------------------------------------------

bool CUserInfoManager::ReadAllUsers() {
    std::vector<int32_t> unreadable;
    {
        tavro::MutexLock write(&m_writeMutex);
        tavro::SqliteStatement stmt = m_database.Prepare(kSelectAllSql);
        if (!stmt.IsValid()) return false;
        UserMap loaded;
        int rc;
        while ((rc = stmt.Step()) == SQLITE_ROW) {
            auto record = std::make_unique<StoredUser>();
            if (!RecordFromRow(stmt, &record->info, &record->passwordUnreadable)) continue;
            const int32_t id = record->info.ID;
            if (record->passwordUnreadable) unreadable.push_back(id);
            loaded.emplace(id, std::move(record));  // a repeated id keeps the first row
        }
        if (rc != SQLITE_DONE) return false;
        tavro::RecursiveMutexLock lock(&m_mutex);
        for (auto &entry : m_userMap) explicit_bzero(entry.second->info.Password, sizeof entry.second->info.Password);
        m_userMap.swap(loaded);
        m_cursor = kCursorAtEnd;
    }
    // Logged once the store's locks are released.
    for (const int32_t id : unreadable) {
        Log(QStringLiteral("the stored password of user id %1 cannot be deciphered; that user cannot log in until "
                           "the password is set again")
                .arg(id));
    }
    return true;
}

bool CUserInfoManager::GetFirstUser(UserInfo *out) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    m_cursor = std::numeric_limits<int64_t>::min();
    return GetNextUser(out);
}

bool CUserInfoManager::GetNextUser(UserInfo *out) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    if (m_cursor == kCursorAtEnd) return false;
    // The cursor names the next id, so records added or removed meanwhile never leave it dangling.
    auto it =
        m_userMap.lower_bound(static_cast<int32_t>(std::max<int64_t>(m_cursor, std::numeric_limits<int32_t>::min())));
    if (it == m_userMap.end()) {
        m_cursor = kCursorAtEnd;
        return false;
    }
    if (out != nullptr) *out = it->second->info;
    m_cursor = static_cast<int64_t>(it->first) + 1;
    return true;
}

CUserInfoManager::StoredUser *CUserInfoManager::FindLocked(const char *name) {
    if (name == nullptr) return nullptr;
    for (const auto &entry : m_userMap) {
        if (std::strncmp(entry.second->info.Name, name, sizeof entry.second->info.Name) == 0) return entry.second.get();
    }
    return nullptr;
}

bool CUserInfoManager::FindUser(const char *name, UserInfo *out) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    const StoredUser *stored = FindLocked(name);
    if (stored == nullptr) return false;
    if (out != nullptr) *out = stored->info;
    return true;
}

bool CUserInfoManager::FindUserById(int32_t id, UserInfo *out) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    auto it = m_userMap.find(id);
    if (it == m_userMap.end()) return false;
    if (out != nullptr) *out = it->second->info;
    return true;
}

bool CUserInfoManager::UserFolderNameTaken(const char *name) {
    if (name == nullptr) return false;
    if (IsStoreFileName(name)) return true;
    const QFileInfo folder(tavro::AppDir() + QStringLiteral("/data/users/") + QString::fromLocal8Bit(name));
    return folder.exists() && !folder.isDir();
}

// ---- changes -----------------------------------------------------------------------------------

int32_t CUserInfoManager::AddUser(const UserInfo &record) {
    SecretText<kCipherTextSize> cipher;
    if (!EncryptUserPassword(record.Password, cipher.text, sizeof cipher.text)) return 0;
    const QString name = LocalToQString(record.Name, sizeof record.Name - 1);

    tavro::MutexLock write(&m_writeMutex);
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

    auto stored = std::make_unique<StoredUser>();
    stored->info = record;
    stored->info.ID = static_cast<int32_t>(id);
    stored->info.AccountType = Account_Local;
    // Both texts are terminated within their fields, whatever the caller's record held.
    stored->info.Name[sizeof stored->info.Name - 1] = '\0';
    stored->info.Password[sizeof stored->info.Password - 1] = '\0';
    tavro::RecursiveMutexLock lock(&m_mutex);
    Store(m_userMap, std::move(stored));
    return static_cast<int32_t>(id);
}

int32_t CUserInfoManager::ModifyUser(int32_t id, UserInfo *record) {
    if (record == nullptr) return -1;
    SecretText<kCipherTextSize> cipher;
    if (!EncryptUserPassword(record->Password, cipher.text, sizeof cipher.text)) return -1;

    tavro::MutexLock write(&m_writeMutex);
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

    tavro::RecursiveMutexLock lock(&m_mutex);
    auto it = m_userMap.find(id);
    if (it != m_userMap.end()) {
        record->Type = it->second->info.Type;
        it->second->info = *record;
        it->second->info.ID = id;
        it->second->info.AccountType = Account_Local;
        // The password was written just now: it can be read again.
        it->second->passwordUnreadable = false;
        return 1;
    }
    auto added = std::make_unique<StoredUser>();
    added->info = *record;
    added->info.ID = id;
    added->info.Type = kTypeUser;
    added->info.AccountType = Account_Local;
    Store(m_userMap, std::move(added));
    return 0;
}

void CUserInfoManager::EraseByName(const char *name) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    for (auto it = m_userMap.begin(); it != m_userMap.end(); ++it) {
        if (std::strncmp(it->second->info.Name, name, sizeof it->second->info.Name) != 0) continue;
        // The built-in administrator's row stays, and so does its record.
        if (it->second->info.Type == kTypeAdministrator) return;
        explicit_bzero(it->second->info.Password, sizeof it->second->info.Password);
        m_userMap.erase(it);
        return;
    }
}

bool CUserInfoManager::DeleteUser(const char *name) {
    if (name == nullptr) return false;
    tavro::MutexLock write(&m_writeMutex);
    tavro::SqliteStatement del = m_database.Prepare(kDeleteByNameSql);
    del.BindText(1, LocalToQString(name, sizeof(UserInfo::Name) - 1));
    if (!del.Execute()) return false;
    EraseByName(name);
    return true;
}

bool CUserInfoManager::DeleteUserById(int32_t id) {
    tavro::MutexLock write(&m_writeMutex);
    tavro::SqliteStatement del = m_database.Prepare(kDeleteByIdSql);
    del.BindInt(1, id);
    if (!del.Execute()) return false;
    tavro::RecursiveMutexLock lock(&m_mutex);
    auto it = m_userMap.find(id);
    if (it != m_userMap.end() && it->second->info.Type != kTypeAdministrator) {
        explicit_bzero(it->second->info.Password, sizeof it->second->info.Password);
        m_userMap.erase(it);
    }
    return true;
}

int32_t CUserInfoManager::RemoveUser(const char *name) {
    if (name == nullptr) return TAVRO_FAILED;
    // Held from the look-up to the map change, so that the user checked is the user removed.
    tavro::MutexLock write(&m_writeMutex);
    {
        tavro::RecursiveMutexLock lock(&m_mutex);
        const StoredUser *stored = FindLocked(name);
        if (stored == nullptr) return TAVRO_USER_NOT_FOUND;
        if (stored->info.Type == kTypeAdministrator) {
            Log(QStringLiteral("the built-in administrator cannot be removed"));
            return TAVRO_FAILED;
        }
    }
    tavro::SqliteStatement del = m_database.Prepare(kDeleteByNameSql);
    del.BindText(1, LocalToQString(name, sizeof(UserInfo::Name) - 1));
    if (!del.Execute()) return TAVRO_NOTHING;
    EraseByName(name);
    return TAVRO_SUCCESS;
}

// ---- checks ------------------------------------------------------------------------------------

bool UsableUserName(const char *name) { return tavro::IsSafePathComponent(name, sizeof(UserInfo::Name)); }

bool UsableUserPassword(const char *password) {
    return password != nullptr && strnlen(password, sizeof(UserInfo::Password)) < sizeof(UserInfo::Password);
}

bool SamePassword(const char *given, const char (&stored)[sizeof(UserInfo::Password)]) {
    if (given == nullptr) return false;
    const size_t length = strnlen(stored, sizeof stored);
    return strnlen(given, sizeof stored) == length && std::memcmp(given, stored, length) == 0;
}

int32_t CUserInfoManager::CheckLogin(const char *name, const char *password) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    const StoredUser *stored = FindLocked(name);
    if (stored == nullptr) return TAVRO_USER_NOT_FOUND;
    // A password that could not be read matches nothing, the empty password included.
    return !stored->passwordUnreadable && SamePassword(password, stored->info.Password) ? TAVRO_SUCCESS
                                                                                        : TAVRO_WRONG_PASSWORD;
}

int32_t CUserInfoManager::CheckLocalLogin(const char *name, const char *password, UserInfo *out) {
    if (out == nullptr) return TAVRO_FAILED;
    std::memset(out, 0, sizeof *out);
    {
        tavro::RecursiveMutexLock lock(&m_mutex);
        const int32_t checked = CheckLogin(name, password);
        if (checked != TAVRO_SUCCESS) return checked;
        *out = FindLocked(name)->info;
    }
    // A stored name that cannot be a folder name (a database written by other means) logs nobody in.
    if (!tavro::IsSafePathComponent(out->Name, sizeof out->Name)) return TAVRO_FAILED;
    if (UserFolderNameTaken(out->Name)) return TAVRO_NAME_USED;
    return TAVRO_SUCCESS;
}

int32_t CUserInfoManager::CheckUserRight(const char *name, int16_t mask) {
    UserInfo user;
    if (!FindUser(name, &user)) return TAVRO_USER_NOT_FOUND;
    explicit_bzero(user.Password, sizeof user.Password);
    return static_cast<int32_t>(mask) & user.Right;
}
