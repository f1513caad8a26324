// The user login of the data centre: a local user's or a cloud account's login decides the folder of
// all per-user data, ends the previous user's device sessions and starts loading the new user's data.
#include <QDir>
#include <QString>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/live_front.h"
#include "common/logic_message.h"
#include "common/private_files.h"
#include "common/write_log_thread.h"
#include "data/cloud_mirror.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/device_link.h"
#include "data/user_info.h"
#include "skyvale/skyvale.h"

namespace {

constexpr int32_t kCloudPort = 15010;
constexpr int32_t kCloudTimeoutMs = 5000;
// The record a cloud login makes the logged-in user.
constexpr int32_t kCloudUserId = 2;
constexpr int32_t kCloudUserType = 1;
constexpr int32_t kCloudUserRights = 0xFFFF;

// A text of a fixed field of the cloud service's records, which need not be terminated in it.
std::string FieldText(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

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

IDeviceLink *LoginModule() { return tavro::DeviceLink().Existing(); }

}  // namespace

// ---- ending the previous user's sessions -------------------------------------------------------

void CDataCenter::LogOutDevicesOfUser() {
    IDeviceLink *login = LoginModule();
    // Nothing of this user is logged in again from now on.
    if (login != nullptr) login->ClearLoginQueues();

    // Every logged-in device closes its media and logs out; the logouts run side by side and are
    // waited for together. A login from a thread that those logouts need logs out directly.
    ILiveFront *front = tavro::LiveFrontLink().Instance();
    const bool canWait = front != nullptr && !OnLogoutPath();
    std::vector<int32_t> waiting;
    for (int32_t id : DeviceIdSnapshot()) {
        DeviceInfo dev;
        if (!CopyDevice(id, &dev)) continue;
        if (dev.LoginHandle != 0 && canWait && BeginRemoval(id)) {
            front->CloseDeviceMedia(id);
            waiting.push_back(id);
        } else if (login != nullptr) {
            login->LogoutDevice(id, 0);
        }
    }
    for (int32_t id : waiting) {
        if (AwaitRemoval(id) < 0 && login != nullptr) login->LogoutDevice(id, 0);
        EndRemoval(id);
    }
    if (login != nullptr) login->ClearLoginQueues();
}

void CDataCenter::DropLoginsOfRetired(const std::vector<DeviceInfo *> &retired) {
    // A login that ended between the logouts and the move of the stores (or the removal of its
    // device) left its handle in a record that no user has any more: it is closed here, so that no
    // device login leaks.
    CDeviceInfoManager *store = CDeviceInfoManager::Instance();
    if (store == nullptr) return;
    IDeviceLink *devices = tavro::DeviceLink().Existing();
    for (DeviceInfo *record : retired) {
        int32_t handles[3] = {0, 0, 0};
        int32_t vendor = 0;
        {
            CDeviceInfoManager::DeviceLock lock(store);
            handles[0] = record->LoginHandle;
            handles[1] = record->SecondLoginHandle;
            handles[2] = record->ThirdLoginHandle;
            record->LoginHandle = record->SecondLoginHandle = record->ThirdLoginHandle = 0;
            vendor = record->Vendor;
        }
        if (devices != nullptr) devices->DisconnectLogins(vendor, handles, std::size(handles));
    }
}

// ---- logins --------------------------------------------------------------------------------------

bool CDataCenter::StartUserData() {
    const QString folder = GetUserDataDir();
    if (folder.isEmpty() || !tavro::MakePrivateFolder(folder)) {
        CWriteLogThread::Log(QStringLiteral("The login user's data folder cannot be created"));
        return false;
    }
    StartLoadUserData();
    return true;
}

int32_t CDataCenter::LoginUser(const char *name, const char *password, int32_t type, const char *server) {
    if (name == nullptr) return TAVRO_FAILED;
    // One login at a time: a login is a sequence of steps (record, folder, load) that another login
    // must not interleave with.
    tavro::MutexLock lock(&m_loginMutex);
    return type == UserLogin_Local ? LoginLocalUser(name, password) : LoginCloudUser(name, password, server);
}

int32_t CDataCenter::LoginLocalUser(const char *name, const char *password) {
    CUserInfoManager *users = CUserInfoManager::Instance();
    if (users == nullptr) return TAVRO_FAILED;
    WipedUserInfo stored;
    // Everything that could refuse the login is checked before anything changes.
    const int32_t checked = users->CheckLocalLogin(name, password, &stored.info);
    if (checked != TAVRO_SUCCESS) return checked;

    WipedUserInfo current;
    GetLoginUserInfo(&current.info);
    // The same local user again reloads nothing; a cloud account of the same name is another user.
    const bool sameUser = current.info.AccountType == Account_Local &&
                          std::strncmp(current.info.Name, stored.info.Name, sizeof current.info.Name) == 0;
    if (sameUser) return TAVRO_SUCCESS;
    if (!SetLoginUserInfo(stored.info)) return TAVRO_FAILED;
    return StartUserData() ? TAVRO_SUCCESS : TAVRO_FAILED;
}

int32_t CDataCenter::LoginCloudUser(const char *name, const char *password, const char *server) {
    if (server == nullptr || password == nullptr || !UsableUserName(name) || !UsableUserPassword(password)) {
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

    WipedUserInfo record;
    record.info.ID = kCloudUserId;
    CopyTextField(record.info.Name, name);
    CopyTextField(record.info.Password, password);
    record.info.AccountType = Account_Cloud;
    record.info.Type = kCloudUserType;
    record.info.Right = kCloudUserRights;
    if (!SetLoginUserInfo(record.info)) return TAVRO_FAILED;
    {
        tavro::MutexLock lock(&m_valueMutex);
        m_cloudServer = server;
    }

    const int32_t count = std::min<int32_t>(listed, ZARN_CLOUD_DEVICE_LIST_MAX);
    for (int32_t i = 0; i < count; ++i) {
        if (GetDeviceCount() >= TAVRO_MAX_DEVICES) break;
        DeviceInfo info = CloudDevice(list[static_cast<size_t>(i)]);
        const int32_t added = AddDevice(&info, true);
        if (added <= 0) {
            CWriteLogThread::Log(QStringLiteral("cloud account device %1 not added, result = %2")
                                     .arg(QString::fromLocal8Bit(info.CloudID))
                                     .arg(added));
        }
        explicit_bzero(info.Password, sizeof info.Password);
    }
    explicit_bzero(list.data(), ZARN_CLOUD_DEVICE_LIST_SIZE);
    return StartUserData() ? TAVRO_SUCCESS : TAVRO_FAILED;
}

std::string CDataCenter::CloudAccountServer() const {
    tavro::MutexLock lock(&m_valueMutex);
    if (m_loginUserInfo.AccountType != Account_Cloud) return {};
    return m_cloudServer;
}
