// Exports of the local users and the user login: the user list, its changes and the rights test over
// the installation's user store, and the local and cloud-account logins, which decide the folder of
// all per-user data and start loading it.
#include <QDir>
#include <QString>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "client/exports_common.h"
#include "client/write_log_thread.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/user_info.h"
#include "data/user_info_manager.h"
#include "skyvale/skyvale.h"

namespace {

constexpr int32_t kCloudPort = 15010;
constexpr int32_t kCloudTimeoutMs = 5000;
// The record a cloud login makes the logged-in user.
constexpr int32_t kCloudUserId = 2;
constexpr int32_t kCloudUserType = 1;
constexpr int32_t kCloudUserRights = 0xFFFF;

CDataCenter *Data() { return CDataCenter::Instance(); }
CUserInfoManager *Users() { return CUserInfoManager::Instance(); }

// One login at a time: a login is a sequence of steps (record, folder, load) that another login
// must not interleave with. Recursive: a store that cannot open its database raises (7, 0) on the
// logging-in thread, and the host may log in again from that event.
std::recursive_mutex &LoginMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Wipes a record that carried a password when it goes out of scope.
struct UserRecord {
    UserInfo info;
    UserRecord() { std::memset(&info, 0, sizeof info); }
    ~UserRecord() { explicit_bzero(&info, sizeof info); }
    UserRecord(const UserRecord &) = delete;
    UserRecord &operator=(const UserRecord &) = delete;
};

// A user name becomes the name of the user's data folder, so it must be usable as one; it and the
// password must also fit their fields whole (a cut one would be another name or password).
bool UsableName(const char *name) { return tavro::IsSafePathComponent(name, sizeof(UserInfo::Name)); }
bool UsablePassword(const char *password) {
    return password != nullptr && strnlen(password, sizeof(UserInfo::Password)) < sizeof(UserInfo::Password);
}

// A text of a fixed field of the cloud service's records, which need not be terminated in it.
std::string FieldText(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// Creates the logged-in user's data folder and starts loading the user's data; false when the
// folder cannot be made.
bool StartUserData(CDataCenter *dc) {
    const QString folder = dc->GetUserDataDir();
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        CWriteLogThread::Log(QStringLiteral("The login user's data folder cannot be created"));
        return false;
    }
    dc->StartLoadUserData();
    return true;
}

int32_t LocalLogin(CDataCenter *dc, const char *name, const char *password) {
    CUserInfoManager *users = Users();
    if (users == nullptr) return TAVRO_FAILED;
    UserRecord stored;
    // Everything that could refuse the login is checked before anything changes.
    const int32_t checked = users->CheckLocalLogin(name, password, &stored.info);
    if (checked != TAVRO_SUCCESS) return checked;

    UserRecord current;
    dc->GetLoginUserInfo(&current.info);
    // The same local user again reloads nothing; a cloud account of the same name is another user.
    const bool sameUser = current.info.AccountType == Account_Local &&
                          std::strncmp(current.info.Name, stored.info.Name, sizeof current.info.Name) == 0;
    if (sameUser) return TAVRO_SUCCESS;
    if (!dc->SetLoginUserInfo(stored.info)) return TAVRO_FAILED;
    return StartUserData(dc) ? TAVRO_SUCCESS : TAVRO_FAILED;
}

// A device of the account's list, to be reached through the cloud by its serial.
DeviceInfo CloudDevice(const ZarnCloudDeviceEntry &entry) {
    DeviceInfo info = NewDeviceInfo();
    info.CloudListFlag = 1;
    const std::string serial = FieldText(entry.SerialNo, sizeof entry.SerialNo);
    const std::string name = FieldText(entry.DeviceName, sizeof entry.DeviceName);
    CopyTextField(info.CloudID, serial.c_str());
    // A device the account lists without a name is named after its serial.
    CopyTextField(info.Name, name.empty() ? serial.c_str() : name.c_str());
    CopyTextField(info.UserName, FieldText(entry.UserName, sizeof entry.UserName).c_str());
    std::string password = FieldText(entry.Password, sizeof entry.Password);
    CopyTextField(info.Password, password.c_str());
    explicit_bzero(password.data(), password.size());
    info.LoginType = LoginType_CloudSerial;
    info.GroupID = 0;
    return info;
}

std::mutex g_cloudServerMutex;
std::string g_cloudServer;  // guarded by g_cloudServerMutex

void SetCloudAccountServer(const std::string &server) {
    std::lock_guard<std::mutex> lock(g_cloudServerMutex);
    g_cloudServer = server;
}

int32_t CloudLogin(CDataCenter *dc, const char *name, const char *password, const char *server) {
    if (server == nullptr || password == nullptr || !UsableName(name) || !UsablePassword(password)) {
        return TAVRO_FAILED;
    }
    const int32_t inited = ZarnCloudClient_Init(server, kCloudPort, kCloudTimeoutMs);
    if (inited <= 0) return TranslateSdkError(inited);

    // The account's list is fetched before anything changes here: the service checks the name and
    // password with it, and a refused account must not become the logged-in user.
    std::vector<ZarnCloudDeviceEntry> list(ZARN_CLOUD_DEVICE_LIST_MAX);
    std::memset(list.data(), 0, ZARN_CLOUD_DEVICE_LIST_SIZE);
    const int32_t listed =
        ZarnCloudClient_GetDeviceByUserName(name, password, list.data(), ZARN_CLOUD_DEVICE_LIST_SIZE);
    if (listed < 0) return TranslateSdkError(listed);

    UserRecord record;
    record.info.ID = kCloudUserId;
    CopyTextField(record.info.Name, name);
    CopyTextField(record.info.Password, password);
    record.info.AccountType = Account_Cloud;
    record.info.Type = kCloudUserType;
    record.info.Right = kCloudUserRights;
    if (!dc->SetLoginUserInfo(record.info)) return TAVRO_FAILED;
    SetCloudAccountServer(server);

    const int32_t count = std::min<int32_t>(listed, ZARN_CLOUD_DEVICE_LIST_MAX);
    for (int32_t i = 0; i < count; ++i) {
        if (dc->GetDeviceCount() >= TAVRO_DEVICE_LIMIT) break;
        DeviceInfo info = CloudDevice(list[static_cast<size_t>(i)]);
        const int32_t added = dc->AddDevice(&info, true);
        if (added <= 0) {
            CWriteLogThread::Log(QStringLiteral("cloud account device %1 not added, result = %2")
                                     .arg(QString::fromLocal8Bit(info.CloudID))
                                     .arg(added));
        }
        explicit_bzero(info.Password, sizeof info.Password);
    }
    explicit_bzero(list.data(), ZARN_CLOUD_DEVICE_LIST_SIZE);
    return StartUserData(dc) ? TAVRO_SUCCESS : TAVRO_FAILED;
}

}  // namespace

std::string CloudAccountServer() {
    CDataCenter *dc = CDataCenter::Existing();
    if (dc == nullptr) return {};
    UserInfo user;
    dc->GetLoginUserInfo(&user);
    if (user.AccountType != Account_Cloud) return {};
    std::lock_guard<std::mutex> lock(g_cloudServerMutex);
    return g_cloudServer;
}

extern "C" {

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstUser(UserInfo *out) {
    if (out == nullptr) return TAVRO_NOTHING;
    CUserInfoManager *users = Users();
    return users != nullptr && users->GetFirstUser(out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextUser(UserInfo *out) {
    if (out == nullptr) return TAVRO_NOTHING;
    CUserInfoManager *users = Users();
    return users != nullptr && users->GetNextUser(out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddUser(const char *name, const char *password, int32_t rights) {
    if (!UsableName(name) || !UsablePassword(password)) return TAVRO_FAILED;
    if (CUserInfoManager::UserFolderNameTaken(name)) return TAVRO_NAME_USED;
    CUserInfoManager *users = Users();
    if (users == nullptr) return TAVRO_FAILED;
    if (users->FindUser(name)) return TAVRO_USER_EXISTS;
    UserRecord record;
    CopyTextField(record.info.Name, name);
    CopyTextField(record.info.Password, password);
    record.info.Type = CUserInfoManager::kTypeUser;
    record.info.Right = rights;
    return users->AddUser(record.info);
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveUser(const char *name) {
    if (name == nullptr) return TAVRO_FAILED;
    CUserInfoManager *users = Users();
    return users != nullptr ? users->RemoveUser(name) : TAVRO_FAILED;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditUser(const char *name, const char *newName, const char *password,
                                                   int32_t rights) {
    if (name == nullptr || !UsableName(newName) || !UsablePassword(password)) return TAVRO_FAILED;
    if (CUserInfoManager::UserFolderNameTaken(newName)) return TAVRO_NAME_USED;
    CUserInfoManager *users = Users();
    if (users == nullptr) return TAVRO_FAILED;
    UserRecord stored;
    if (!users->FindUser(name, &stored.info)) return TAVRO_USER_NOT_FOUND;
    UserRecord other;
    if (std::strcmp(name, newName) != 0 && users->FindUser(newName, &other.info) && other.info.ID != stored.info.ID) {
        return TAVRO_USER_EXISTS;
    }
    UserRecord record;
    CopyTextField(record.info.Name, newName);
    CopyTextField(record.info.Password, password);
    record.info.Type = stored.info.Type;
    record.info.Right = rights;
    return users->ModifyUser(stored.info.ID, &record.info);
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetUserPower(int32_t bit) {
    CDataCenter *dc = Data();
    return dc != nullptr ? dc->GetUserPower(bit) : 0;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_CheckUserExist(const char *name) {
    CUserInfoManager *users = Users();
    return users != nullptr && users->FindUser(name) ? 1 : 0;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceToUser(int32_t, int32_t) { return TAVRO_NOT_SUPPORTED; }

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveDeviceFromUser(int32_t, int32_t) { return TAVRO_NOT_SUPPORTED; }

TAVRO_API int32_t TAVRO_CALL Tavro_Client_UserLogin(const char *name, const char *password, int32_t type,
                                                    const char *server) {
    if (type == UserLogin_Other) return TAVRO_NOT_SUPPORTED;
    if (type != UserLogin_Local && type != UserLogin_Cloud) return TAVRO_NOTHING;
    if (name == nullptr) return TAVRO_FAILED;
    CDataCenter *dc = Data();
    if (dc == nullptr) return TAVRO_FAILED;
    std::lock_guard<std::recursive_mutex> lock(LoginMutex());
    return type == UserLogin_Local ? LocalLogin(dc, name, password) : CloudLogin(dc, name, password, server);
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetLoginedUser(UserInfo *out) {
    if (out == nullptr) return TAVRO_FAILED;
    CDataCenter *dc = Data();
    if (dc == nullptr) {
        std::memset(out, 0, sizeof *out);
        return TAVRO_SUCCESS;
    }
    dc->GetLoginUserInfo(out);
    return TAVRO_SUCCESS;
}

}  // extern "C"
