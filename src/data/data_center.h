// CDataCenter: the library's local data: the logged-in user's folder and record, the client type,
// the folders and playback settings, the host's draw callbacks, the user-data loader, and the front
// of the device and group store. It creates the error log when it is created and stops it last.
#pragma once

#include <QSemaphore>
#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "TavroClient.h"
#include "data/user_info.h"
#include "platform/win_types.h"

class CMyThread;

// The host's per-port draw callback, as the public header declares it.
using DrawFrameCallback = TavroDrawCallback;

// A draw callback with the user value registered with it; read together as one value.
struct DrawCallbackSlot {
    DrawFrameCallback callback = nullptr;
    void *user = nullptr;
};

// The logged-in account type (enum AccountType), process-wide: the stores keep their tables on
// disk for 0 and in memory for any other value. 0 until a user logs in.
void SetLoginAccountType(int32_t type);
int32_t GetLoginAccountType();

namespace tavro {

// True when a zero-terminated text in a fixed field of `fieldSize` bytes can be used as one
// folder name: not empty, terminated inside the field, not "." or "..", and free of '/' and
// control characters.
bool IsSafePathComponent(const char *text, size_t fieldSize);

// Raises host event (7, 0) with the text (in the local 8-bit encoding) as value 4: how the stores
// report a database that cannot be opened. Must not be called with a store lock held, since the
// host may call back into the library from the event.
void NotifyHostErrorLine(const QString &text);

}  // namespace tavro

class CDataCenter {
public:
    static constexpr int kDrawCallbackSlots = 4;  // one per group of 64 live ports
    static constexpr int kPortsPerDrawSlot = 64;

    CDataCenter();
    ~CDataCenter();
    CDataCenter(const CDataCenter &) = delete;
    CDataCenter &operator=(const CDataCenter &) = delete;

    static CDataCenter *Instance();
    static CDataCenter *Existing();
    static void UnInstance();

    void SetClientType(int32_t type) { m_clientType.store(type); }
    int32_t GetClientType() const { return m_clientType.load(); }

    // ---- login record and folder -------------------------------------------------------------

    // Makes `info` the logged-in user: copies the record, sets the account type and the user's
    // folder (<application folder>/data/users/<name> for a local account, .../data/cloudusers/<name>
    // for a cloud account) and moves the stores there, after a running load has ended. A change of
    // user closes the previous user's databases and drops everything held of them. False, with no
    // folder, for another account type or a name that cannot be a folder name. Creates nothing
    // itself; a store creates the folder when it opens its database there.
    bool SetLoginUserInfo(const UserInfo &info);
    // Copies the logged-in user's record into `out` and returns `out`.
    UserInfo *GetLoginUserInfo(UserInfo *out) const;
    QString GetUserDataDir() const;
    // The folder and the account type of the logged-in user, read together: what a store binds to.
    void GetUserBinding(QString *folder, int32_t *accountType) const;
    // Bit n (modulo 32) of the logged-in user's rights mask: 0 or 1.
    int32_t GetUserPower(int32_t n) const;

    // ---- user-data loader ----------------------------------------------------------------------

    // Starts loading the logged-in user's data on the loader thread; false (nothing started) when
    // a load is running. The host gets event (3, 21) when the load has ended.
    bool StartLoadUserData();
    // Waits up to 1000 ms for a running load; true when none runs any more.
    bool StopLoadUserData();
    // Held by a load for its whole run; the group-list export holds it while it copies the groups.
    std::recursive_mutex &DataMutex() { return m_dataMutex; }

    // ---- folders and playback settings -------------------------------------------------------

    QString GetCapturePath() const;
    void SetCapturePath(const QString &path);
    QString GetRecordPath() const;
    void SetRecordPath(const QString &path);
    QString GetDownloadPath() const;
    void SetDownloadPath(const QString &path);
    // Reads the user's Config.ini (folders, fluency level, record settings). Not wired to the
    // settings file yet: returns 1 and keeps the current values.
    int32_t LoadSettings();
    // Writes the three folders to the user's Config.ini. Not wired to the settings file yet: 1.
    int32_t SavePathSettings();

    int32_t GetFluencyLevel() const { return m_fluencyLevel.load(); }
    void SetFluencyLevel(int32_t level) { m_fluencyLevel.store(level); }
    // The decode channels' OpenGL probe result; -1 until probed.
    int32_t GetOpenGlSupport() const { return m_openGlSupport.load(); }
    void SetOpenGlSupport(int32_t support) { m_openGlSupport.store(support); }
    void SetAutoModifyIp(bool enable) { m_autoModifyIp.store(enable ? 1 : 0); }

    // ---- device removal handshake with the login module ------------------------------------

    QSemaphore &RemoveSemaphore() { return m_removeSemaphore; }
    int32_t GetRemoveResult() const { return m_removeResult.load(); }
    void SetRemoveResult(int32_t result) { m_removeResult.store(result); }

    // ---- host callbacks ------------------------------------------------------------------------

    // Tavro_Client_RegisterAllCallback: type 0 stores a draw callback with its user value for
    // ports 64 x index to 64 x index + 63; types 1 and 2 store the user value of that slot and the
    // single callback of the type. An index outside 0-3 or another type stores nothing.
    void RegisterCallback(int32_t type, int32_t index, void *callback, void *user);
    // The draw callback and user value of a slot (empty for an index outside 0-3).
    DrawCallbackSlot GetDrawCallback(int32_t index) const;
    DrawCallbackSlot GetDrawCallbackForPort(int32_t port) const;

    // Held around uses of the alarm-link settings.
    void LockAlarmLinkConfig() { m_alarmLinkMutex.lock(); }
    void UnlockAlarmLinkConfig() { m_alarmLinkMutex.unlock(); }

    // ---- devices and groups: the store's operations --------------------------------------------

    DeviceInfo *GetDeviceInfo(int32_t id);
    // Name and address in the local 8-bit encoding; CloudID texts in Latin-1.
    DeviceInfo *GetDeviceByName(const char *name);
    DeviceInfo *GetDeviceByNameAndID(const char *name, int32_t id);
    DeviceInfo *GetDeviceByAddress(const char *address);
    DeviceInfo *GetDeviceByCloudIDAndMac(const char *text);
    DeviceInfo *GetDeviceByCloudID(const char *cloudId);
    DeviceInfo *GetDeviceByLoginHandle(int32_t handle);
    DeviceInfo *GetDeviceByUpgradeHandle(int32_t handle);
    DeviceInfo *GetFirstDevice();
    DeviceInfo *GetNextDevice();
    DeviceInfo *GetDeviceByIndex(int32_t n);
    int32_t GetDeviceCount();
    GroupInfo *GetFirstGroup();
    GroupInfo *GetNextGroup();
    GroupInfo *GetGroupInfo(int32_t id);
    int32_t ReadAllDevices();
    int32_t ReadAllGroups();
    // Takes the device out of the store and deletes its row.
    int32_t DeleteDeviceRecord(int32_t id);
    // Writes the stored device with this id back to its row (after run-time code changed it).
    void SaveDevice(int32_t deviceId);

private:
    static void TAVRO_CALL LoaderCallback(void *user);
    void LoadUserData();
    // Moves every store to the folder and account type of a new login.
    void BindStores(const QString &folder, int32_t accountType);

    // Load steps whose stores are not part of the library yet: each loads nothing.
    int32_t ReadAllUsers() { return 0; }
    int32_t ReadAllRecordPlanDevices() { return 0; }
    int32_t ReadAllRecordPlanTimes() { return 0; }
    int32_t ReadAllViewProjects() { return 0; }
    int32_t ReadAllTourProjects() { return 0; }
    int32_t LoadAlarmLinkConfig() { return 0; }
    int32_t LoadBackupConfig() { return 0; }
    int32_t ReadAllStoragePlans() { return 0; }
    int32_t ReadAllAlarmSettings() { return 0; }

    QSemaphore m_removeSemaphore{0};
    std::mutex m_alarmLinkMutex;

    // Guards the login record, the user's folder and the three folders, which are handed out as
    // copies.
    mutable std::mutex m_valueMutex;
    UserInfo m_loginUserInfo;
    QString m_userDataDir;
    QString m_capturePath;
    QString m_recordPath;
    QString m_downloadPath;

    // Recursive: a store that opens during the load raises (7, 0) on the loader thread, and the
    // host may call back into the data centre from that event.
    std::recursive_mutex m_dataMutex;

    std::atomic<int32_t> m_removeResult{-1};
    std::atomic<uint8_t> m_autoModifyIp{0};
    std::atomic<int32_t> m_fluencyLevel{4};
    std::atomic<int32_t> m_openGlSupport{-1};
    std::atomic<int32_t> m_clientType{0};

    mutable std::mutex m_callbackMutex;
    DrawCallbackSlot m_drawCallbacks[kDrawCallbackSlots];
    void *m_callbackType1 = nullptr;
    void *m_callbackType2 = nullptr;

    std::unique_ptr<CMyThread> m_loadThread;
};
