// CUserInfoManager: the local user accounts of the whole installation (not of one user), kept in
// <application folder>/data/users/users.db and mirrored in memory. Passwords are stored enciphered
// with the user-password cipher and held in plain text in memory only.
//
// On a fresh database the store creates the built-in administrator "admin" (Type 0, rights 65535).
// Its password is the setting Local/DefaultAdminPassword of <application folder>/config.ini; when
// that is not set (or not usable), a random five-character password is made up, used and written
// there, and config.ini is made readable by its owner only. The password is never logged. The
// built-in administrator (Type 0) cannot be removed.
//
// A users.db that is not a readable database (truncated, overwritten) is moved aside, never
// deleted, and a new one with the built-in administrator is made, so that an operator can log in
// again; both are written to the error log and raised as host event (7, 0).
//
// A user whose stored password cannot be deciphered cannot log in until the password is set
// again (by an edit); the record then reads with an empty password.
//
// Every operation hands out copies: a record that another thread removes cannot dangle in the
// caller's hands.
//
// Locks, always taken in this order: the write mutex (the database connection, held from a
// statement to its map change), then the record mutex (the map and the cursor, held briefly).
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "common/mutex.h"
#include "common/sqlite_db.h"
#include "data/user_info.h"

namespace tavro {
template <class T>
class LazySingleton;
}

// True when `given` is exactly the stored password (a null text never is).
bool SamePassword(const char *given, const char (&stored)[sizeof(UserInfo::Password)]);

// A user name becomes the name of the user's data folder, so it must be usable as one; it and the
// password must also fit their fields whole (a cut one would be another name or password).
bool UsableUserName(const char *name);
bool UsableUserPassword(const char *password);

class CUserInfoManager : public QObject {
    Q_OBJECT

public:
    static const char kCreateUsersSql[];
    static const char kAdminName[];
    static constexpr int32_t kAdminRights = 65535;
    static constexpr int32_t kTypeAdministrator = 0;
    static constexpr int32_t kTypeUser = 1;
    // The settings key of the built-in administrator's password in config.ini.
    static const char kDefaultAdminPasswordKey[];
    static constexpr int kDefaultAdminPasswordLength = 5;

    // The store, created (and users.db opened) on first use while the library runs.
    static CUserInfoManager *Instance();
    static CUserInfoManager *Existing();
    static void UnInstance();

    ~CUserInfoManager() override;

    // Reloads every user from the database; false (memory unchanged) when the SELECT failed.
    bool ReadAllUsers();

    // The one shared cursor over the users in id order: a copy of the first (next) record, false at
    // the end. GetNextUser without a GetFirstUser since the store was made is at the end.
    bool GetFirstUser(UserInfo *out);
    bool GetNextUser(UserInfo *out);
    // The user whose Name equals `name` exactly (case-sensitive); false when none (or null).
    bool FindUser(const char *name, UserInfo *out = nullptr);
    bool FindUserById(int32_t id, UserInfo *out = nullptr);

    // Adds a user with the record's Name, Password, Type and Right. The new id (> 0), or 0 when the
    // database refused it (a used name) or the password could not be enciphered.
    int32_t AddUser(const UserInfo &record);
    // Writes Name, Password and Right of the record to the user `id`; the Type stays. 1 done (the
    // stored Type is copied into `record`); 0 the row was written but held no record in memory (one
    // is added, Type 1); -1 the UPDATE failed; -2 the database refused the new name.
    int32_t ModifyUser(int32_t id, UserInfo *record);
    // Deletes the rows of that name (by id); true when the DELETE ran, held or not. The built-in
    // administrator's row is never deleted.
    bool DeleteUser(const char *name);
    bool DeleteUserById(int32_t id);
    // The host's removal: 1 removed; 0 the DELETE failed; -8 no such user; -1 the built-in
    // administrator, which stays.
    int32_t RemoveUser(const char *name);

    // 1 the password matches, -7 it does not (or the stored one cannot be read), -8 no such user.
    int32_t CheckLogin(const char *name, const char *password);
    // Every check of a local login, made before anything changes: as CheckLogin, then -1 when the
    // stored name cannot be a folder name and -33 when UserFolderNameTaken. 1 with a copy of the
    // user in `out`.
    int32_t CheckLocalLogin(const char *name, const char *password, UserInfo *out);
    // -8 no such user, else the 16-bit mask, sign-extended, AND the user's rights.
    int32_t CheckUserRight(const char *name, int16_t mask);

    bool IsDatabaseOpen();
    QString DatabasePath();

    // True when the user's folder <application folder>/data/users/<name> would be a file there
    // rather than a folder: one this store keeps (users.db, SQLite's journal and log of it, a
    // damaged copy moved aside; compared without regard to letter case, as some file systems
    // compare names), or any other file of that name. Such a name can be neither added nor logged
    // in.
    static bool UserFolderNameTaken(const char *name);

private:
    friend class tavro::LazySingleton<CUserInfoManager>;
    CUserInfoManager();

    // A record and whether its stored password could be read: one that could not never matches.
    struct StoredUser {
        UserInfo info;
        bool passwordUnreadable = false;
    };
    using UserMap = std::map<int32_t, std::unique_ptr<StoredUser>>;

    // Opens users.db; a file that is not a readable database is moved aside and a new one opened.
    // False when no database is open. Runs under the write mutex.
    bool OpenDatabaseLocked(const QString &path) REQUIRES(m_writeMutex);
    // The stored user of that name, or null. Runs under the record mutex.
    StoredUser *FindLocked(const char *name) REQUIRES(m_mutex);

    // Creates the table and, on a fresh one, the built-in administrator. Runs under the write
    // mutex. The two steps commit together, so a failed administrator leaves no table behind and
    // the next start tries again.
    void CreateTableLocked() REQUIRES(m_writeMutex);
    bool InsertAdministratorLocked() REQUIRES(m_writeMutex);
    // Removes the first record of that name (or id) from the map.
    void EraseByName(const char *name);

    tavro::Mutex m_writeMutex;  // the connection
    tavro::SqliteDatabase m_database GUARDED_BY(m_writeMutex);

    mutable tavro::RecursiveMutex m_mutex ACQUIRED_AFTER(m_writeMutex);  // the map and the cursor
    UserMap m_userMap GUARDED_BY(m_mutex);
    int64_t m_cursor GUARDED_BY(m_mutex);  // id of the next record of a walk; past the end when done
};
