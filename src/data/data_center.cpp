#include "data/data_center.h"

#include <QDir>
#include <algorithm>
#include <cstring>

#include "common/app_paths.h"
#include "common/deferred_raises.h"
#include "common/host_link.h"
#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/my_thread.h"
#include "common/private_files.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "common/write_log_thread.h"
#include "data/ai_face_info_manager.h"
#include "data/device_info_manager.h"
#include "data/device_link.h"
#include "data/record_journal.h"
#include "data/record_plan_manager.h"
#include "data/record_setting_store.h"
#include "data/settings_file.h"
#include "data/settings_paths.h"
#include "data/storage_manager.h"
#include "data/tour_info_manager.h"
#include "data/view_project_info_manager.h"

namespace {

tavro::LazySingleton<CDataCenter> g_instance;
std::atomic<int32_t> g_loginAccountType{Account_Local};

constexpr int64_t kStopLoadWaitMs = 1000;

CDeviceInfoManager *DeviceStore() { return CDeviceInfoManager::Instance(); }

}  // namespace

void SetLoginAccountType(int32_t type) { g_loginAccountType.store(type); }
int32_t GetLoginAccountType() { return g_loginAccountType.load(); }

namespace tavro {

bool IsSafePathComponent(const char *text, size_t fieldSize) {
    if (text == nullptr || fieldSize == 0) return false;
    const size_t length = strnlen(text, fieldSize);
    if (length == 0 || length >= fieldSize) return false;
    if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void NotifyHostErrorLine(const QString &text) {
    // The event carries its own copy of the text, so it may wait for the caller's locks to go.
    DeferredRaises::Raise([local = text.toLocal8Bit()] {
        IHostLink *hub = tavro::HostLink().Existing();
        if (hub == nullptr) return;
        hub->NotifyHost(EVENT_TEXT, EVT_TEXT_ERROR_LINE, 0, 0, 0, reinterpret_cast<intptr_t>(local.constData()), 0, 0);
    });
}

}  // namespace tavro

// ---- life cycle --------------------------------------------------------------------------------

CDataCenter::CDataCenter() : m_caches(std::make_unique<CDeviceCaches>()) {
    std::memset(&m_loginUserInfo, 0, sizeof m_loginUserInfo);
    CWriteLogThread::Instance();
    m_loadThread = std::make_unique<CMyThread>();
    tavro::NameThread(m_loadThread.get(), "loader");
    m_loadThread->SetCallBack(&CDataCenter::LoaderCallback, this);
    // Users are shared by every account; every other store lives in the logged-in user's folder.
    ReadAllUsers();
}

CDataCenter::~CDataCenter() {
    SavePathSettings();
    StopLoadUserData();
    // The loader uses the stores and the hub: it must have ended before any of them goes.
    StopLoader();
    m_loadThread.reset();
    CDeviceInfoManager::UnInstance();
    CStorageManager::UnInstance();
    // The record settings, the record path and the window plans belong to this run: the record
    // module and the live-video module that used them ended with the bus.
    CRecordSettingStore::UnInstance();
    CRecordPlanManager::UnInstance();
    CAiFaceInfoManager::UnInstance();
    CViewProjectInfoManager::UnInstance();
    CTourInfoManager::UnInstance();
    ReleaseAlarmSettings();
    CUserInfoManager::UnInstance();
    // Last: everything before may still write to the error log.
    CWriteLogThread::UnInstance();
}

CDataCenter *CDataCenter::Instance() { return g_instance.Get(); }
CDataCenter *CDataCenter::Existing() { return g_instance.Existing(); }
void CDataCenter::UnInstance() { g_instance.Destroy(); }

// ---- login record and folder -------------------------------------------------------------------

bool CDataCenter::SetLoginUserInfo(const UserInfo &info) {
    const bool usableName = tavro::IsSafePathComponent(info.Name, sizeof info.Name);
    QString folder;
    if (usableName && (info.AccountType == Account_Local || info.AccountType == Account_Cloud)) {
        const QString name = QString::fromLocal8Bit(info.Name);
        folder =
            tavro::AppDir() +
            (info.AccountType == Account_Local ? QStringLiteral("/data/users/") : QStringLiteral("/data/cloudusers/")) +
            name;
    }
    if (!usableName) CWriteLogThread::Log(QStringLiteral("Login user name cannot be used as a folder name"));

    // Another user's login ends the previous user's device sessions first: their logins, states
    // and caches must not leak into the new user's devices, whose ids may be the same.
    const QString previous = GetUserDataDir();
    const bool switching = !previous.isEmpty() && previous != folder;
    std::vector<DeviceInfo *> retired;
    if (switching) {
        LogOutDevicesOfUser();
        for (int32_t id : DeviceIdSnapshot())
            if (DeviceInfo *record = GetDeviceInfo(id)) retired.push_back(record);
    }
    {
        // A running load finishes on the folder it started with before the stores move.
        tavro::MutexLock data(&m_dataMutex);
        {
            tavro::MutexLock lock(&m_valueMutex);
            m_loginUserInfo = info;
            m_userDataDir = folder;
            SetLoginAccountType(info.AccountType);
        }
        if (folder != previous) ResetXmlSettings();
        BindStores(folder, info.AccountType);
    }
    if (switching) {
        DropLoginsOfRetired(retired);
        m_caches->ForgetDevices();
    }
    return !folder.isEmpty();
}

void CDataCenter::BindStores(const QString &folder, int32_t accountType) {
    // Instance rather than Existing: a store being created right now might have read the previous
    // folder; binding it again here settles it on the new one.
    if (CDeviceInfoManager *store = DeviceStore()) store->BindUserFolder(folder, accountType);
    // The window plans held are the previous user's: the new user's come with the load.
    if (CStorageManager *storage = CStorageManager::Instance(); storage != nullptr && storage->BindUserFolder(folder)) {
        if (CRecordSettingStore *settings = CRecordSettingStore::Instance()) settings->ClearWndPlans();
    }
    if (CRecordPlanManager *plans = CRecordPlanManager::Instance()) plans->BindUserFolder(folder, accountType);
    // Only a face store that was made: nothing in the library makes one.
    if (CAiFaceInfoManager *faces = CAiFaceInfoManager::Existing()) faces->BindUserFolder(folder);
    if (CViewProjectInfoManager *views = CViewProjectInfoManager::Instance()) views->BindUserFolder(folder);
    if (CTourInfoManager *tours = CTourInfoManager::Instance()) tours->BindUserFolder(folder);
    BindAlarmSettings(folder);
}

UserInfo *CDataCenter::GetLoginUserInfo(UserInfo *out) const {
    if (out == nullptr) return nullptr;
    tavro::MutexLock lock(&m_valueMutex);
    *out = m_loginUserInfo;
    return out;
}

QString CDataCenter::GetUserDataDir() const {
    tavro::MutexLock lock(&m_valueMutex);
    return m_userDataDir;
}

void CDataCenter::GetUserBinding(QString *folder, int32_t *accountType) const {
    tavro::MutexLock lock(&m_valueMutex);
    if (folder != nullptr) *folder = m_userDataDir;
    if (accountType != nullptr) *accountType = GetLoginAccountType();
}

int32_t CDataCenter::GetUserPower(int32_t n) const {
    uint32_t rights;
    {
        tavro::MutexLock lock(&m_valueMutex);
        rights = static_cast<uint32_t>(m_loginUserInfo.Right);
    }
    return static_cast<int32_t>((rights >> (static_cast<uint32_t>(n) & 31u)) & 1u);
}

// ---- user-data loader --------------------------------------------------------------------------

bool CDataCenter::StartLoadUserData() {
    if (m_loadThread == nullptr) return false;
    const QString folder = GetUserDataDir();
    {
        tavro::MutexLock lock(&m_loadStateMutex);
        if (m_loaderStopped.load()) return false;
        if (m_loaderBusy) {
            // A login during a load of the same user starts nothing. Another user's login (also
            // one made from inside the loaded event, on the loader thread itself) has the running
            // loader go round once more for the new folder, so that its data is not left unloaded.
            if (folder == m_loadingFolder) return false;
            m_reloadRequested = true;
            return true;
        }
        m_loaderBusy = true;
        m_loadingFolder = folder;
    }
    m_loadThread->quit();
    // The previous run may still be on its way out of the thread after it gave up the loader.
    if (!m_loadThread->StartThread()) {
        tavro::WaitThread(m_loadThread.get(), kStopLoadWaitMs);
        if (!m_loadThread->StartThread()) {
            tavro::MutexLock lock(&m_loadStateMutex);
            m_loaderBusy = false;
            return false;
        }
    }
    return true;
}

bool CDataCenter::StopLoadUserData() {
    if (m_loadThread == nullptr) return true;
    if (tavro::WaitThread(m_loadThread.get(), kStopLoadWaitMs)) return true;
    m_loadThread->quit();
    return false;
}

void CDataCenter::StopLoader() {
    {
        tavro::MutexLock lock(&m_loadStateMutex);
        m_loaderStopped.store(true);
        m_reloadRequested = false;
    }
    if (m_loadThread != nullptr) tavro::JoinThread(m_loadThread.get(), QStringLiteral("user data loader"));
}

bool CDataCenter::IsLoading() {
    tavro::MutexLock lock(&m_loadStateMutex);
    return m_loaderBusy;
}

void TAVRO_CALL CDataCenter::LoaderCallback(void *user) {
    if (user == nullptr) return;
    static_cast<CDataCenter *>(user)->RunLoads();
}

void CDataCenter::RunLoads() {
    for (;;) {
        {
            tavro::MutexLock lock(&m_loadStateMutex);
            m_loadingFolder = GetUserDataDir();
            m_reloadRequested = false;
        }
        LoadUserData();
        tavro::MutexLock lock(&m_loadStateMutex);
        if (!m_reloadRequested || m_loaderStopped.load()) {
            m_loaderBusy = false;
            m_loadingFolder.clear();
            return;
        }
    }
}

namespace {

struct DeviceLoadHook {
    tavro::Mutex mutex;
    std::function<void()> hook GUARDED_BY(mutex);
    std::atomic<bool> set{false};
};

DeviceLoadHook &TheDeviceLoadHook() {
    static DeviceLoadHook seam;
    return seam;
}

void RunDeviceLoadHook() {
    DeviceLoadHook &seam = TheDeviceLoadHook();
    if (!seam.set.load()) return;
    std::function<void()> hook;
    {
        tavro::MutexLock lock(&seam.mutex);
        hook = seam.hook;
    }
    if (hook) hook();
}

}  // namespace

void tavro::SetDeviceLoadHookForTests(std::function<void()> hook) {
    DeviceLoadHook &seam = TheDeviceLoadHook();
    tavro::MutexLock lock(&seam.mutex);
    seam.set.store(static_cast<bool>(hook));
    seam.hook = std::move(hook);
}

void CDataCenter::LoadUserData() {
    // The steps in their order. Once the loader is stopped the load ends before its next step:
    // the library is going down and waits for the loader before the bus and the stores go.
    using LoadStep = void (*)(CDataCenter *);
    const LoadStep steps[] = {
        [](CDataCenter *dc) { dc->ReadAllGroups(); },
        [](CDataCenter *dc) { dc->ReadAllRecordPlanDevices(); },
        [](CDataCenter *dc) { dc->ReadAllRecordPlanTimes(); },
        [](CDataCenter *dc) {
            RunDeviceLoadHook();
            dc->ReadAllDevices();
            dc->GetFirstDevice();  // logs the device count and rewinds the device walk
        },
        [](CDataCenter *) {
            // The module bus is created here when it does not exist yet. The library's stop waits
            // for the loader before the bus goes, and a stopped loader takes no further step, so
            // the bus is never made again while the library goes down.
            if (IDeviceLink *link = tavro::DeviceLink().Existing()) link->StartLinkCheckThread();
        },
        [](CDataCenter *dc) { dc->ReadAllViewProjects(); },
        [](CDataCenter *dc) { dc->ReadAllTourProjects(); },
        // The loop below runs every step under m_dataMutex, which the XML stores need.
        [](CDataCenter *dc) {
            dc->m_dataMutex.AssertHeld();
            dc->LoadAlarmLinkConfig();
        },
        [](CDataCenter *dc) {
            dc->m_dataMutex.AssertHeld();
            dc->LoadBackupConfig();
        },
        [](CDataCenter *dc) { dc->LoadSettings(); },
        [](CDataCenter *dc) { dc->ReadAllStoragePlans(); },
        // The index is open: the files an earlier run left open (a crash) are indexed now, then
        // the recorded files below the roots that no row and no journal row names.
        [](CDataCenter *) { tavro::RecordJournal::RecoverLeftFiles(); },
        [](CDataCenter *dc) {
            tavro::RecordJournal::IndexUnknownFiles(
                [](void *user) { return static_cast<CDataCenter *>(user)->m_loaderStopped.load(); }, dc);
        },
        [](CDataCenter *dc) { dc->ReadAllAlarmSettings(); },
        [](CDataCenter *) {
            if (IDeviceLink *link = tavro::DeviceLink().Existing()) link->StartStorageThread();
        },
    };
    tavro::TraceStep("CDataCenter::LoadUserData before");
    {
        tavro::MutexLock data(&m_dataMutex);
        for (LoadStep step : steps) {
            if (m_loaderStopped.load()) return;
            step(this);
        }
    }
    tavro::TraceStep("CDataCenter::LoadUserData after");
    if (IHostLink *hub = tavro::HostLink().Existing())
        hub->NotifyHost(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, -1, -1, -1, 0, 0, 0);
}

// ---- folders -----------------------------------------------------------------------------------

QString CDataCenter::GetCapturePath() const {
    tavro::MutexLock lock(&m_valueMutex);
    return m_capturePath;
}

void CDataCenter::SetCapturePath(const QString &path) {
    tavro::MutexLock lock(&m_valueMutex);
    m_capturePath = path;
}

QString CDataCenter::GetRecordPath() const {
    tavro::MutexLock lock(&m_valueMutex);
    return m_recordPath;
}

void CDataCenter::SetRecordPath(const QString &path) {
    tavro::MutexLock lock(&m_valueMutex);
    m_recordPath = path;
}

QString CDataCenter::GetDownloadPath() const {
    tavro::MutexLock lock(&m_valueMutex);
    return m_downloadPath;
}

void CDataCenter::SetDownloadPath(const QString &path) {
    tavro::MutexLock lock(&m_valueMutex);
    m_downloadPath = path;
}

namespace {

// The folder, or the application folder when no user folder is set.
QString SettingsBase(const QString &userDataDir) { return userDataDir.isEmpty() ? tavro::AppDir() : userDataDir; }

}  // namespace

int32_t CDataCenter::LoadSettings() {
    const QString userDir = GetUserDataDir();
    const QString base = SettingsBase(userDir);
    // The default folders are made below a user's folder only: a load without a user (a refused
    // login) leaves the application folder as it is.
    const bool makeFolders = !userDir.isEmpty();
    QString capture;
    QString download;
    int32_t fluency = 4;
    StoredRecordSettings record;
    {
        tavro::IniFile settings(tavro::SettingsFilePath(base, tavro::kUserSettingsName));
        capture = settings->value(QStringLiteral("Path/CapturePath")).toString();
        download = settings->value(QStringLiteral("Path/DownloadPath")).toString();
        fluency = settings->value(QStringLiteral("Local/FluencyLevel"), 4).toInt();
        record.IsCover = settings->value(QStringLiteral("Record/IsCover"), false).toBool();
        record.LeaveSpace = settings->value(QStringLiteral("Record/LeaveSpace"), 0).toInt();
        record.PackageTime = settings->value(QStringLiteral("Record/PackageTime"), kDefaultPackageMinutes).toInt();
        record.Disks = settings->value(QStringLiteral("Record/Disks")).toStringList();
    }
    fluency = std::clamp(fluency, 1, 7);
    if (capture.isEmpty()) {
        capture = base + QStringLiteral("/pictures");
        if (makeFolders) tavro::MakePrivateFolder(capture);
    }
    if (download.isEmpty()) {
        download = base + QStringLiteral("/downloads");
        if (makeFolders) tavro::MakePrivateFolder(download);
    }
    {
        tavro::MutexLock lock(&m_valueMutex);
        m_capturePath = capture;
        m_downloadPath = download;
    }
    m_fluencyLevel.store(fluency);
    // The store's own lock, taken after the settings file was let go.
    if (CRecordSettingStore *store = CRecordSettingStore::Instance()) store->LoadRecordSettings(record);
    return 1;
}

int32_t CDataCenter::SavePathSettings() {
    QString base;
    tavro::SettingValues values;
    {
        tavro::MutexLock lock(&m_valueMutex);
        base = SettingsBase(m_userDataDir);
        values = {{QStringLiteral("Path/CapturePath"), m_capturePath},
                  {QStringLiteral("Path/RecordPath"), m_recordPath},
                  {QStringLiteral("Path/DownloadPath"), m_downloadPath}};
    }
    tavro::MakePrivateFolder(base);
    QString failure;
    if (tavro::WriteSettings(tavro::SettingsFilePath(base, tavro::kUserSettingsName), values, &failure)) return 1;
    CWriteLogThread::Log(QStringLiteral("Path settings not saved: %1").arg(failure));
    return -1;
}

bool CDataCenter::IsAutoSyncSystemTime() {
    tavro::IniFile settings(tavro::AppSettingsPath());
    return settings->value(QStringLiteral("Local/AutoSyncSystemTime"), true).toBool();
}

int32_t CDataCenter::ReadAllStoragePlans() {
    CStorageManager *storage = CStorageManager::Instance();
    return storage != nullptr && storage->ReadAllPlans() ? 1 : 0;
}

// ---- host callbacks ----------------------------------------------------------------------------

void CDataCenter::RegisterCallback(int32_t type, int32_t index, void *callback, void *user) {
    if (index < 0 || index >= kDrawCallbackSlots) return;
    tavro::MutexLock lock(&m_callbackMutex);
    DrawCallbackSlot &slot = m_drawCallbacks[index];
    switch (type) {
        case 0:
            slot.callback = reinterpret_cast<DrawFrameCallback>(callback);
            slot.user = user;
            break;
        case 1:
            slot.user = user;
            m_callbackType1 = callback;
            break;
        case 2:
            slot.user = user;
            m_callbackType2 = callback;
            break;
        default: break;
    }
}

DrawCallbackSlot CDataCenter::GetDrawCallback(int32_t index) const {
    if (index < 0 || index >= kDrawCallbackSlots) return DrawCallbackSlot();
    tavro::MutexLock lock(&m_callbackMutex);
    return m_drawCallbacks[index];
}

DrawCallbackSlot CDataCenter::GetDrawCallbackForPort(int32_t port) const {
    if (port < 0) return DrawCallbackSlot();
    return GetDrawCallback(port / kPortsPerDrawSlot);
}

// ---- devices and groups ------------------------------------------------------------------------

DeviceInfo *CDataCenter::GetDeviceInfo(int32_t id) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->GetDeviceInfo(id) : nullptr;
}

DeviceInfo *CDataCenter::GetDeviceByName(const char *name) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr && name != nullptr ? store->GetDeviceByName(QString::fromLocal8Bit(name)) : nullptr;
}

DeviceInfo *CDataCenter::GetDeviceByNameAndID(const char *name, int32_t id) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr && name != nullptr ? store->GetDeviceByNameAndID(QString::fromLatin1(name), id) : nullptr;
}

DeviceInfo *CDataCenter::GetDeviceByAddress(const char *address) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr && address != nullptr ? store->GetDeviceByAddress(QString::fromLocal8Bit(address))
                                                  : nullptr;
}

DeviceInfo *CDataCenter::GetDeviceByCloudID(const char *cloudId) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr && cloudId != nullptr ? store->GetDeviceByCloudID(QString::fromLatin1(cloudId)) : nullptr;
}

DeviceInfo *CDataCenter::GetDeviceByUpgradeHandle(int32_t handle) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->GetDeviceByUpgradeHandle(handle) : nullptr;
}

DeviceInfo *CDataCenter::GetFirstDevice() {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->GetFirstDevice() : nullptr;
}

DeviceInfo *CDataCenter::GetNextDevice() {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->GetNextDevice() : nullptr;
}

DeviceInfo *CDataCenter::GetDeviceByIndex(int32_t n) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->GetDeviceByIndex(n) : nullptr;
}

int32_t CDataCenter::GetDeviceCount() {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->GetDeviceCount() : 0;
}

GroupInfo *CDataCenter::GetFirstGroup() {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->GetFirstGroup() : nullptr;
}

GroupInfo *CDataCenter::GetNextGroup() {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->GetNextGroup() : nullptr;
}

GroupInfo *CDataCenter::GetGroupInfo(int32_t id) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->GetGroupInfo(id) : nullptr;
}

int32_t CDataCenter::ReadAllDevices() {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->ReadAllDevices() : 0;
}

int32_t CDataCenter::ReadAllGroups() {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->ReadAllGroups() : 0;
}

int32_t CDataCenter::DeleteDeviceRecord(int32_t id) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->RemoveDevice(id) : 0;
}

bool CDataCenter::CopyDevice(int32_t id, DeviceInfo *out) {
    CDeviceInfoManager *store = DeviceStore();
    return out != nullptr && store != nullptr && store->CopyDeviceInfo(id, out);
}

namespace {
// Copies what a look-up found while the store's lock is still held: the record stays put meanwhile.
template <class Find>
bool CopyFound(CDeviceInfoManager *store, DeviceInfo *out, Find find) {
    if (out == nullptr || store == nullptr) return false;
    CDeviceInfoManager::DeviceLock lock(store);
    const DeviceInfo *found = find(store);
    if (found == nullptr) return false;
    std::memcpy(out, found, sizeof *out);
    return true;
}
}  // namespace

bool CDataCenter::CopyDeviceAt(int32_t position, DeviceInfo *out) {
    return position >= 0 &&
           CopyFound(DeviceStore(), out, [&](CDeviceInfoManager *s) { return s->GetDeviceByIndex(position); });
}

bool CDataCenter::CopyDeviceByCloudID(const char *cloudId, DeviceInfo *out) {
    return cloudId != nullptr && CopyFound(DeviceStore(), out, [&](CDeviceInfoManager *s) {
               return s->GetDeviceByCloudID(QString::fromLatin1(cloudId));
           });
}

bool CDataCenter::CopyFirstDevice(DeviceInfo *out) {
    return CopyFound(DeviceStore(), out, [](CDeviceInfoManager *s) { return s->GetFirstDevice(); });
}

bool CDataCenter::CopyNextDevice(DeviceInfo *out) {
    return CopyFound(DeviceStore(), out, [](CDeviceInfoManager *s) { return s->GetNextDevice(); });
}

bool CDataCenter::CopyGroup(int32_t id, GroupInfo *out) {
    CDeviceInfoManager *store = DeviceStore();
    return out != nullptr && store != nullptr && store->CopyGroupInfo(id, out);
}

std::vector<GroupInfo> CDataCenter::GroupList() {
    CDeviceInfoManager *store = DeviceStore();
    if (store == nullptr) return {};
    // A running load replaces the groups; the copy waits for it rather than see half of them.
    tavro::MutexLock data(&m_dataMutex);
    return store->GroupSnapshot();
}

std::vector<DeviceInfo> CDataCenter::DevicesOfGroup(int32_t groupId, size_t max) {
    std::vector<DeviceInfo> devices;
    CDeviceInfoManager *store = DeviceStore();
    if (store == nullptr) return devices;
    // One pass under the device lock; the finder's match copies every device of the group.
    store->FindDeviceWhere([&](const DeviceInfo &device) {
        if (devices.size() >= max) return true;
        if (device.GroupID == groupId) devices.push_back(device);
        return false;
    });
    return devices;
}

void CDataCenter::SaveDevice(int32_t deviceId) {
    CDeviceInfoManager *store = DeviceStore();
    if (store == nullptr) return;
    // The store's edit of its own record writes the row and leaves the record as it is.
    if (DeviceInfo *stored = store->GetDeviceInfo(deviceId)) store->EditDevice(stored);
}

// ---- device list backup --------------------------------------------------------------------------

int32_t CDataCenter::ExportDevicesDB(const QString &folder) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->ExportDevices(folder) : -1;
}

int32_t CDataCenter::ImportDevicesDB(const QString &folder) {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->ImportDevices(folder) : -1;
}

namespace tavro {

bool IsRecordPlanClient() {
    const CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr && dc->GetClientType() == TavroClientType_RecordPlan;
}

}  // namespace tavro
