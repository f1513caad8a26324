// CDataCenter: the library's local data: the logged-in user's folder and record, the client type,
// the folders and playback settings, the host's draw callbacks, the user-data loader, and the front
// of the device and group store. It creates the error log when it is created and stops it last.
#pragma once

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"
#include "data/device_caches.h"
#include "data/user_info.h"
#include "data/user_info_manager.h"
#include "data/xml_alarm_link_manager.h"
#include "data/xml_back_up_manager.h"
#include "data/xml_backup_period_time_manager.h"
#include "data/xml_drives_info.h"
#include "data/xml_monitor_scheme.h"
#include "data/xml_user_list.h"
#include "data/xml_user_profile.h"
#include "platform/win_types.h"
#include "skyvale/skyvale.h"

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
// report a database that cannot be opened. Called under a library lock (inside a DeferredRaises
// scope), the event is raised once the thread's outermost lock is let go.
void NotifyHostErrorLine(const QString &text);

// Test seam: `hook` runs on the loader thread at the start of every load's device step, before the
// devices are read from the store (a test may block there, to act while the user's data loads); an
// empty function removes it.
void SetDeviceLoadHookForTests(std::function<void()> hook);

// True when the library runs as the record-plan client (TavroClientType_RecordPlan).
bool IsRecordPlanClient();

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
    // Another user's login first logs out every device of the previous user and forgets their
    // run-time state.
    bool SetLoginUserInfo(const UserInfo &info);
    // Tavro_Client_UserLogin of a local user (UserLogin_Local) or a cloud account (UserLogin_Cloud,
    // whose name and password the account service checks at `server` before anything changes):
    // makes the user the logged-in one and starts loading their data. 1 done (also for the local
    // user already logged in), -8 no such user, -7 wrong password, -1 bad input or failure, or the
    // translated result of the account service.
    int32_t LoginUser(const char *name, const char *password, int32_t type, const char *server);
    // The server of the cloud account that is logged in; empty for a local user. The update check
    // hands the shared cloud client back to it afterwards.
    std::string CloudAccountServer() const;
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
    // Stops the loader for good: no load starts any more, a running load ends after its current
    // step, and the call returns once the loader thread has ended. The first step of the
    // library's stop, since the loader reaches the module bus and the hub.
    void StopLoader();
    // A load has been started and has not ended yet.
    bool IsLoading();
    // Test seam: the lock a load holds for its whole run.
    tavro::Mutex &DataMutexForTests() RETURN_CAPABILITY(m_dataMutex) { return m_dataMutex; }
    // Test seams: the XML settings the load fills, read under DataMutexForTests.
    const CXmlAlarmLinkManager &AlarmLinkConfigForTests() const REQUIRES(m_dataMutex) { return m_alarmLinkConfig; }
    const CXmlBackUpManager &BackupConfigForTests() const REQUIRES(m_dataMutex) { return m_backupConfig; }
    const CXmlBackupPeriodTimeManager &BackupPeriodConfigForTests() const REQUIRES(m_dataMutex) {
        return m_backupPeriodConfig;
    }

    // ---- folders and playback settings -------------------------------------------------------

    QString GetCapturePath() const;
    void SetCapturePath(const QString &path);
    QString GetRecordPath() const;
    void SetRecordPath(const QString &path);
    QString GetDownloadPath() const;
    void SetDownloadPath(const QString &path);
    // Reads the user's settings file (the user's folder, else the application folder): the capture
    // and download folders (below that folder when not set; made only below a user's folder), the
    // fluency level (1..7) and the record settings. Missing keys give their defaults. Returns 1.
    int32_t LoadSettings();
    // Writes Path/CapturePath, Path/RecordPath and Path/DownloadPath to the same file. 1 written;
    // -1 (with an error-log line) when the file could not be written.
    int32_t SavePathSettings();
    // Local/AutoSyncSystemTime of the application's settings file, read at every call; true when
    // the key is missing.
    static bool IsAutoSyncSystemTime();

    int32_t GetFluencyLevel() const { return m_fluencyLevel.load(); }
    void SetFluencyLevel(int32_t level) { m_fluencyLevel.store(level); }
    // The decode channels' OpenGL probe result; -1 until probed.
    int32_t GetOpenGlSupport() const { return m_openGlSupport.load(); }
    void SetOpenGlSupport(int32_t support) { m_openGlSupport.store(support); }
    void SetAutoModifyIp(bool enable) { m_autoModifyIp.store(enable ? 1 : 0); }

    // ---- device removal handshake with the login module ------------------------------------

    // The login module's logout of a device being removed ended with `result`: completes the
    // removal that waits for that device. False when no removal waits for it.
    bool CompleteRemoval(int32_t deviceId, int32_t result);
    // The waiter of a removal of `id`, which the login module's logout of it completes. Begin
    // registers it (false when a removal of that device already waits); Await waits up to 5000 ms
    // (clock seam) for the completion and returns the logout result, -1 on time-out; End drops the
    // waiter once the removal has purged the device or given up. From Begin to End the device is
    // being removed, and its windows open nothing.
    bool BeginRemoval(int32_t id);
    int32_t AwaitRemoval(int32_t id);
    void EndRemoval(int32_t id);
    bool IsBeingRemoved(int32_t id);

    // ---- host callbacks ------------------------------------------------------------------------

    // Tavro_Client_RegisterAllCallback: type 0 stores a draw callback with its user value for
    // ports 64 x index to 64 x index + 63; types 1 and 2 store the user value of that slot and the
    // single callback of the type. An index outside 0-3 or another type stores nothing.
    void RegisterCallback(int32_t type, int32_t index, void *callback, void *user);
    // The draw callback and user value of a slot (empty for an index outside 0-3).
    DrawCallbackSlot GetDrawCallback(int32_t index) const;
    DrawCallbackSlot GetDrawCallbackForPort(int32_t port) const;

    // ---- devices and groups: the store's operations --------------------------------------------

    DeviceInfo *GetDeviceInfo(int32_t id);
    // Name and address in the local 8-bit encoding; CloudID texts in Latin-1.
    DeviceInfo *GetDeviceByName(const char *name);
    DeviceInfo *GetDeviceByNameAndID(const char *name, int32_t id);
    DeviceInfo *GetDeviceByAddress(const char *address);
    DeviceInfo *GetDeviceByCloudIDAndMac(const char *text);
    DeviceInfo *GetDeviceByCloudID(const char *cloudId);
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

    // ---- device list backup ----------------------------------------------------------------------

    // The store's export and import of "<folder>/devices.backup": 0 done, -1 (nothing changed) the
    // file could not be written or read, or there is no device database (a cloud account). Imported
    // devices are loaded with the next login's user data.
    int32_t ExportDevicesDB(const QString &folder);
    int32_t ImportDevicesDB(const QString &folder);

    // ---- record plan: the store's operations (CRecordPlanManager) ---------------------------------

    // AddOrReplaceDevice's result.
    bool AddRecordPlanDevice(const RecordPlanDevice &slot);
    // GetAllDevices' result: the number copied, -1 for a null array or a negative count.
    int32_t GetAllRecordPlanDevices(RecordPlanDevice *out, int32_t count);
    // The store's booleans as 0 or 1; modes 0 the database, 1 memory.
    int32_t HasRecordPlanDevice(int32_t deviceId, int32_t mode);
    int32_t GetRecordPlanSlot(int32_t deviceId, int32_t channel, int32_t mode);
    int32_t GetRecordPlanStream(int32_t deviceId, int32_t channel);
    int32_t AddRecordPlanTime(const RecordPlanTime &schedule);
    int32_t RemoveRecordPlanTime(int32_t deviceId, int32_t channel);
    int32_t ClearRecordPlanOfDevice(int32_t deviceId);
    int32_t GetRecordPlanTime(RecordPlanTime *out, int32_t deviceId, int32_t channel, int32_t mode);

    // ---- view projects and tour projects: the stores' operations ------------------------------------

    // Each forwards to the logged-in user's store (CViewProjectInfoManager, CTourInfoManager); the
    // copies are taken under the store's lock. False, -1 or 0 when the store is not there.
    int32_t AppendViewProject(ViewProjectInfo *project);
    bool EditViewProject(int32_t projectId, const ViewProjectInfo &project);
    bool RemoveViewProject(int32_t projectId);
    bool CopyViewProject(int32_t projectId, ViewProjectInfo *out);
    // The duplicate-name check of a new view project; `out` may be null.
    bool CopyViewProjectByName(const char *name, ViewProjectInfo *out);
    bool CopyFirstViewProject(ViewProjectInfo *out);
    bool CopyNextViewProject(ViewProjectInfo *out);
    int32_t GetTourProjectCount();
    bool AppendTourProject(TourProjectInfo *project);
    bool EditTourProject(int32_t tourIndex, const TourProjectInfo &project);
    bool RemoveTourProject(int32_t tourIndex);
    bool CopyTourProject(int32_t tourIndex, TourProjectInfo *out);
    bool CopyFirstTourProject(TourProjectInfo *out);
    bool CopyNextTourProject(TourProjectInfo *out);

    // ---- device management rules ---------------------------------------------------------------

    // Adds a device after the uniqueness checks (name, then address and port, only when `check`),
    // queues its first login and binds it to a free live window. The new id; -12 name used, -13
    // address and port used (both write -1 into the record's ID), -6 no such group, 0 the store
    // could not add it (or a null record).
    int32_t AddDevice(DeviceInfo *record, bool check);
    // Overwrites the stored device `id` with the record (a changed copy of it). 0 done; -1 the
    // name belongs to another device; -2 no such device (or a null record); -3 the store failed.
    // A change of a login field (user, password, address, cloud id, login type, port, vendor)
    // logs the device in again; every success raises (1, 1).
    int32_t EditDevice(int32_t id, DeviceInfo *record);
    // -2 no such device; 0 removed (it was not logged in); else the result of its logout (removed
    // when it is 0 or more), -1 when the logout did not come in time or when called on a thread
    // that the logout needs (the host-event dispatcher, the login module).
    int32_t RemoveDevice(int32_t id);
    // The text is a CloudID and a MAC joined by "_": true when that device was found and removed.
    bool RemoveDeviceByCloudIDAndMac(const char *text);
    // Removes every device; false when any of them stayed.
    bool RemoveAllDevices();
    // Drops the device from the store and every run-time trace of it.
    void PurgeDevice(int32_t id);
    // PurgeDevice for each id, with the rows deleted together.
    void PurgeDevices(const std::vector<int32_t> &ids);
    // The new group id; -1 the name is used (written into the record's ID); 0 the store failed.
    int32_t AddGroup(GroupInfo *record);
    // True when the group existed and was removed; the built-in group 0 is never removed.
    bool RemoveGroup(int32_t id);
    // Ids of every stored device in id order, taken under the device lock: the walk for internal
    // loops, which must not move the host's shared cursor.
    std::vector<int32_t> DeviceIdSnapshot();

    // Whether a device other than `exceptId` is stored at that address and port.
    bool AddressAndPortUsed(const char *address, int32_t port, int32_t exceptId);

    // ---- copies for the host -------------------------------------------------------------------

    // Each copies a stored record whole under the store's lock; false when there is none.
    bool CopyDevice(int32_t id, DeviceInfo *out);
    bool CopyDeviceAt(int32_t position, DeviceInfo *out);  // 0-based position in store order
    bool CopyDeviceByCloudID(const char *cloudId, DeviceInfo *out);
    bool CopyFirstDevice(DeviceInfo *out);  // the shared device cursor of the host
    bool CopyNextDevice(DeviceInfo *out);
    bool CopyGroup(int32_t id, GroupInfo *out);
    // The groups in store order, copied while no user-data load runs.
    std::vector<GroupInfo> GroupList();
    // At most `max` devices of the group, in store order.
    std::vector<DeviceInfo> DevicesOfGroup(int32_t groupId, size_t max);

    // ---- the logged-in account's device list ---------------------------------------------------

    // True when the logged-in user is a cloud account; its record is copied into `account`.
    bool IsCloudAccount(UserInfo *account) const;
    // The device exports' add, edit and removal. For a cloud account every change goes to the
    // account at the maker's service first, after the local checks, and is undone there when the
    // store does not take it; its failures come back translated (TranslateSdkError).
    // Add: as AddDevice. `cloudRecord` is what the account is given for the device (null: a device
    // the account does not keep).
    int32_t AddAccountDevice(DeviceInfo *record, bool check, const ZarnCloudDeviceRecord *cloudRecord);
    // Edit: the stored device with the host's login, name, address, login type, cloud id, port,
    // group and vendor: -2 no such device, -13 another device has that address and port, else as
    // EditDevice (for a cloud account the group becomes 0).
    int32_t EditAccountDevice(int32_t id, const DeviceInfo &changes);
    // Removal: as RemoveDevice.
    int32_t RemoveAccountDevice(int32_t id);

    // ---- run-time device caches ------------------------------------------------------------------

    CDeviceCaches &Caches() { return *m_caches; }

    // Stores the LAN result under the key (CloudSn and MAC joined by "_"), then moves a stored
    // device that it describes to its address and queues that device's login when it is offline.
    void UpdateLanDevice(const QString &key, const LanDeviceInfo *record);
    bool GetLanDeviceInfo(const QString &key, LanDeviceInfo *out) { return m_caches->GetLanDeviceInfo(key, out); }
    bool TakeLanDeviceByAddress(const QString &address, LanDeviceInfo *out) {
        return m_caches->TakeLanDeviceByAddress(address, out);
    }
    bool FindLanDeviceByAddress(const QString &address, LanDeviceInfo *out) {
        return m_caches->FindLanDeviceByAddress(address, out);
    }
    int32_t CountLanDevicesByAddress(const LanDeviceInfo *record) { return m_caches->CountLanDevicesByAddress(record); }
    void AddLanSearchResult(LanDeviceInfo info) { m_caches->AddLanSearchResult(info); }

    int32_t GetDeviceState(int32_t id) const { return m_caches->GetDeviceState(id); }
    void SetDeviceState(int32_t id, int32_t state) { m_caches->SetDeviceState(id, state); }
    void EraseDeviceState(int32_t id) { m_caches->EraseDeviceState(id); }

    bool GetChannelVideoState(const QString &key, ChannelVideoState *out) const {
        return m_caches->GetChannelVideoState(key, out);
    }
    void SetChannelVideoState(const QString &key, const ChannelVideoState &state) {
        m_caches->SetChannelVideoState(key, state);
    }
    void SetDeviceVideoStates(int32_t id, int32_t opened, int32_t stream) {
        m_caches->SetDeviceVideoStates(id, opened, stream);
    }

    uint8_t GetRecordingFlag(const QString &key) const { return m_caches->GetRecordingFlag(key); }
    int32_t SetRecordingFlag(const QString &key, uint8_t flag) { return m_caches->SetRecordingFlag(key, flag); }

    void SetPtzPreset(const QString &key, const PtzPresetInfo &preset) { m_caches->SetPtzPreset(key, preset); }
    void RemovePtzPreset(const QString &key, const PtzPresetInfo &preset) { m_caches->RemovePtzPreset(key, preset); }
    // Copies the preset out (the cache keeps its own).
    bool FindPtzPreset(const QString &key, uint8_t presetNo, PtzPresetInfo *out) const {
        return m_caches->FindPtzPreset(key, presetNo, out);
    }
    void AddPtzTourPoint(const QString &key, const PtzTourPoint &point) { m_caches->AddPtzTourPoint(key, point); }
    void RemovePtzTourPoint(const QString &key, const PtzTourPoint &point, int32_t index) {
        m_caches->RemovePtzTourPoint(key, point, index);
    }
    void ClearPtzTour(const QString &key, uint8_t tourNo) { m_caches->ClearPtzTour(key, tourNo); }
    void RemovePresetFromPtzTours(const QString &key, const PtzPresetInfo &preset) {
        m_caches->RemovePresetFromPtzTours(key, preset);
    }
    int32_t GetPtzTourInfo(const QString &key, PtzTourInfo *out) const { return m_caches->GetPtzTourInfo(key, out); }
    int32_t SetPtzTourInfo(const QString &key, const PtzTourInfo &info) { return m_caches->SetPtzTourInfo(key, info); }

    int32_t SetDeviceConfigBlock(int32_t id, const uint8_t *block) { return m_caches->SetDeviceConfigBlock(id, block); }
    void SetDecoderScreenDiv(int32_t id, int32_t division) { m_caches->SetDecoderScreenDiv(id, division); }

private:
    static void TAVRO_CALL LoaderCallback(void *user);
    // The loader thread's body: loads the user's data, again while logins of another user asked
    // for it meanwhile.
    void RunLoads();
    void LoadUserData();
    // The window record plans of storage.db: 1 loaded, 0 not.
    int32_t ReadAllStoragePlans();
    // Moves every store to the folder and account type of a new login.
    void BindStores(const QString &folder, int32_t accountType);
    int32_t LoginLocalUser(const char *name, const char *password);
    int32_t LoginCloudUser(const char *name, const char *password, const char *server);
    // Creates the logged-in user's folder and starts the load; false when the folder cannot be made.
    bool StartUserData();
    // The previous user's devices close their media and log out; the login queues are emptied.
    void LogOutDevicesOfUser();
    // Closes the logins still held by retired records: the previous user's after the stores moved,
    // removed devices' after their removal.
    void DropLoginsOfRetired(const std::vector<DeviceInfo *> &retired);

    // The users of the installation (users.db, shared by every account): 1 loaded, 0 not.
    int32_t ReadAllUsers() {
        CUserInfoManager *users = CUserInfoManager::Instance();
        return users != nullptr && users->ReadAllUsers() ? 1 : 0;
    }
    // Load steps whose stores are not part of the library yet: each loads nothing.
    // The record plan's slots and schedules (recordplan.db): 1 loaded, 0 not.
    int32_t ReadAllRecordPlanDevices();
    int32_t ReadAllRecordPlanTimes();
    // The view and tour projects (view.db, tour.db): 1 loaded, 0 not.
    int32_t ReadAllViewProjects();
    int32_t ReadAllTourProjects();
    // alarmlink.xml, then backup.xml and backupPeriod.xml, of the user's folder: the stores' load
    // results (the backup's first failure), -101 when no user folder is set.
    int32_t LoadAlarmLinkConfig() REQUIRES(m_dataMutex);
    int32_t LoadBackupConfig() REQUIRES(m_dataMutex);
    // ---- alarm settings (CAlarmManager, CAlarmSettingStore) ----
    // alarmSetting.db of the user's folder into the alarm-settings store: 1 loaded, 0 not.
    int32_t ReadAllAlarmSettings();
    // Moves the alarm settings to the folder of a new login (the store is emptied at a change).
    static void BindAlarmSettings(const QString &folder);
    static void ReleaseAlarmSettings();

    // What an edit under the rules mutex did: the record before and as asked, and whether the store
    // took it (the relogin and the host event follow once the mutex is let go).
    struct DeviceEdit {
        int32_t result = TAVRO_NOT_FOUND;
        bool done = false;
        DeviceInfo kept{};
        DeviceInfo wanted{};
        DeviceEdit &Answer(int32_t code) {
            result = code;
            return *this;
        }
    };
    // The halves of AddDevice and EditDevice (and of their account forms): the checks and the
    // store's change under the rules mutex, then the first login or relogin and the host event.
    int32_t AddDeviceLocked(DeviceInfo *record, bool check) REQUIRES(m_deviceRulesMutex);
    void AfterDeviceAdded(int32_t id, const DeviceInfo &record);
    DeviceEdit EditDeviceLocked(int32_t id, DeviceInfo *record) REQUIRES(m_deviceRulesMutex);
    DeviceEdit EditAccountDeviceLocked(int32_t id, const DeviceInfo &changes) REQUIRES(m_deviceRulesMutex);
    void AfterDeviceEdited(int32_t id, const DeviceEdit &edit);

    // One waiter per device being removed, completed by the login module's logout of it.
    struct RemovalWaiter {
        bool done = false;
        int32_t result = -1;
    };
    // The checks a new device must pass: 0, or -12 name used, -13 address and port used (both also
    // write -1 into the record's ID), -6 no such group.
    int32_t NewDeviceRefusal(DeviceInfo *record, bool check) REQUIRES(m_deviceRulesMutex);
    // Closes the media of a logged-in device, waits for its logout and, when it came, purges the
    // device: the logout result, or -1.
    int32_t RemoveLoggedIn(int32_t id);
    // The first half of it: registers the removal's waiter and closes the device's media, without
    // waiting. False (logged; nothing to wait for) when the removal cannot be made from here.
    bool StartLoggedInRemoval(int32_t id);
    // The thread that a removal's logout needs: the host-event dispatcher or the login module.
    static bool OnLogoutPath();

    // The previous user's XML settings go before the new user's load: nothing of one user's file
    // may show through a partial load of another's.
    void ResetXmlSettings() REQUIRES(m_dataMutex);

    std::unique_ptr<CDeviceCaches> m_caches;

    // The XML settings stores, filled and reset only under m_dataMutex. The alarm linkage and the
    // backup settings are loaded with the user's data; the others are held without a caller yet.
    XMLMonitorScheme m_monitorScheme GUARDED_BY(m_dataMutex);
    CXmlAlarmLinkManager m_alarmLinkConfig GUARDED_BY(m_dataMutex);
    CXmlBackUpManager m_backupConfig GUARDED_BY(m_dataMutex);
    CXmlBackupPeriodTimeManager m_backupPeriodConfig GUARDED_BY(m_dataMutex);
    CXmlUserList m_userListXml GUARDED_BY(m_dataMutex);
    CXmlUserProfile m_userProfileXml GUARDED_BY(m_dataMutex);
    CXmlDrivesInfo m_drivesXml GUARDED_BY(m_dataMutex);

    tavro::Mutex m_removalMutex;
    tavro::CondVar m_removalDone;
    std::map<int32_t, RemovalWaiter> m_removals GUARDED_BY(m_removalMutex);

    // The order of the data centre's locks is stated on them below; the stores' own locks come
    // after the device rules, and nothing is called under the values. Host events raised under any
    // of them wait until the thread's outermost lock is let go (tavro::MutexLock), so the host may
    // call back into the data centre from any event.

    // One login at a time.
    tavro::Mutex m_loginMutex;
    // Held by a user-data load for its whole run, and by whatever must not see half a load.
    tavro::Mutex m_dataMutex ACQUIRED_AFTER(m_loginMutex);
    // Held from the checks of an add or edit to the store's write, so that two callers cannot both
    // pass a check.
    tavro::Mutex m_deviceRulesMutex ACQUIRED_AFTER(m_dataMutex);

    // Guards the login record, the user's folder and the three folders, which are handed out as
    // copies.
    mutable tavro::Mutex m_valueMutex ACQUIRED_AFTER(m_deviceRulesMutex);
    UserInfo m_loginUserInfo GUARDED_BY(m_valueMutex);
    QString m_userDataDir GUARDED_BY(m_valueMutex);
    QString m_capturePath GUARDED_BY(m_valueMutex);
    QString m_recordPath GUARDED_BY(m_valueMutex);
    QString m_downloadPath GUARDED_BY(m_valueMutex);
    std::string m_cloudServer GUARDED_BY(m_valueMutex);  // the logged-in cloud account's server

    std::atomic<uint8_t> m_autoModifyIp{0};
    std::atomic<int32_t> m_fluencyLevel{4};
    std::atomic<int32_t> m_openGlSupport{-1};
    std::atomic<int32_t> m_clientType{0};

    mutable tavro::Mutex m_callbackMutex;
    DrawCallbackSlot m_drawCallbacks[kDrawCallbackSlots] GUARDED_BY(m_callbackMutex);
    void *m_callbackType1 GUARDED_BY(m_callbackMutex) = nullptr;
    void *m_callbackType2 GUARDED_BY(m_callbackMutex) = nullptr;

    std::unique_ptr<CMyThread> m_loadThread;
    // Whether the loader has a load to run or running, the folder it loads and a reload asked for
    // by a login of another user meanwhile.
    tavro::Mutex m_loadStateMutex;
    bool m_loaderBusy GUARDED_BY(m_loadStateMutex) = false;
    // Set by StopLoader (under m_loadStateMutex); read by the loader between its steps.
    std::atomic<bool> m_loaderStopped{false};
    bool m_reloadRequested GUARDED_BY(m_loadStateMutex) = false;
    QString m_loadingFolder GUARDED_BY(m_loadStateMutex);
};
