// Firmware upgrades with their progress, the fisheye mode and the LAN search.
//
// An upgrade runs on a login of its own to the maker's device, made through the maker's SDK
// directly; the device record's upgrade field holds that login while it runs. Progress arrives on
// the SDK's thread. After the upgrade's last report (done, or ended or failed) everything it holds
// is released once: its upgrade handle is closed, its login logged out and the record's field
// cleared; the module's destructor does the same for every upgrade still running.
#include <QString>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "common/bus_codes.h"
#include "common/bus_msg_config.h"
#include "common/debug_log.h"
#include "common/lifecycle.h"
#include "common/records.h"
#include "common/text_field.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/configure_mdl.h"
#include "device/configure_upgrade.h"
#include "device/sdk_error.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"

namespace {

using tavro::FieldString;

// The maker's login option of a vendor-10 device's upgrade login (word 828 of the answer block).
constexpr int32_t kMaintenanceLoginOption = 1000;

// Upgrade states of notification 32 (parameter 2).
enum UpgradeReportState : int32_t {
    kUpgradeEnded = 0,     // ended or failed; parameter 3 tells the SDK error when there is one
    kUpgradeFinished = 1,  // done, 100 percent
    kUpgradeStarted = 2,
    kUpgradeSentBytes = 3,    // sending, total size not reported: parameter 1 the bytes sent
    kUpgradeSentPercent = 4,  // sending: parameter 1 the percentage
    kUpgradeSentUnknown = 5,  // sending, total size unknown: parameter 1 the bytes sent
    kUpgradeSent = 6,         // the whole file is sent, 100 percent
};

// What one progress callback reports to the host.
struct UpgradeProgress {
    bool report = false;  // false: nothing is sent
    int32_t percent = 0;  // or a byte count (states 3 and 5)
    int32_t state = kUpgradeEnded;
    int32_t error = 0;
    bool last = false;    // the upgrade's last report: it releases what it holds
    bool failed = false;  // a failure with the SDK's code in `error`
};

UpgradeProgress Report(int32_t percent, int32_t state, int32_t error) {
    UpgradeProgress p;
    p.report = true;
    p.percent = percent;
    p.state = state;
    p.error = error;
    p.last = state == kUpgradeEnded || state == kUpgradeFinished;
    return p;
}

UpgradeProgress Failure(int32_t code) {
    UpgradeProgress p = Report(0, kUpgradeEnded, code);
    p.failed = true;
    return p;
}

// The report of one callback from the SDK's upgrade state and the callback's sizes.
UpgradeProgress MapUpgradeProgress(int32_t sdkState, int32_t total, int32_t sent) {
    switch (sdkState) {
        case CORVEX_UPGRADE_DONE: return Report(100, kUpgradeFinished, 0);
        case CORVEX_UPGRADE_RUNNING:
            if (sent == -1) return Report(100, kUpgradeSent, 0);
            if (sent == -2) return Report(0, kUpgradeEnded, 0);
            if (total == -1) return Report(sent, kUpgradeSentUnknown, 0);
            if (total == -2) return Report(sent, kUpgradeSentBytes, 0);
            if (total == 0) return Failure(sent);
            if (total > 0) {
                const int64_t percent = static_cast<int64_t>(sent) * 100 / total;
                return Report(static_cast<int32_t>(std::clamp<int64_t>(percent, 0, 100)), kUpgradeSentPercent, 0);
            }
            return {};
        case CORVEX_UPGRADE_ENDED:
            if (sent == -2) return Report(0, kUpgradeEnded, 0);
            if (total == 0) return Failure(sent);
            return Report(0, kUpgradeEnded, 0);
        default: return {};
    }
}

int32_t LeWord(const uint8_t *p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The display mode code written for a requested fisheye mode, from the block's mount value and the
// code read from the device.
int32_t FishEyeModeCode(int32_t requested, int32_t mount, int32_t current) {
    switch (requested) {
        case 0: return mount == 2 ? 2 : 9;
        case 1: return 10;
        case 2: return 6;
        case 3: return 0;
        case 4: return 3;
        default: return current;
    }
}

constexpr int32_t kFishEyeCommand = 224;
constexpr int32_t kFishEyeBlockSize = 64;
constexpr int32_t kLanSearchCapacity = 100;
constexpr int32_t kLanSearchTimeMs = 3000;

}  // namespace

// ---- CUpgradeTracker ----------------------------------------------------------------------------

CUpgradeTracker::CallbackScope::CallbackScope(CUpgradeTracker &tracker) : m_tracker(tracker), m_entered(false) {
    tavro::MutexLock lock(&m_tracker.m_mutex);
    if (m_tracker.m_closing) return;
    ++m_tracker.m_callbacks;
    m_entered = true;
}

CUpgradeTracker::CallbackScope::~CallbackScope() {
    if (!m_entered) return;
    // Told under the lock: once ReleaseAll sees no callback, this one has let go of the tracker.
    tavro::MutexLock lock(&m_tracker.m_mutex);
    --m_tracker.m_callbacks;
    m_tracker.m_idle.SignalAll();
}

bool CUpgradeTracker::Running(int32_t deviceId) {
    tavro::MutexLock lock(&m_mutex);
    for (const auto &entry : m_upgrades) {
        if (entry.second.deviceId == deviceId) return true;
    }
    return false;
}

bool CUpgradeTracker::Add(const Upgrade &upgrade) {
    tavro::MutexLock lock(&m_mutex);
    if (m_closing) return false;
    m_upgrades[upgrade.login] = upgrade;
    return true;
}

bool CUpgradeTracker::SetHandle(int32_t login, int32_t handle) {
    tavro::MutexLock lock(&m_mutex);
    auto it = m_upgrades.find(login);
    if (it == m_upgrades.end()) return false;
    it->second.handle = handle;
    return true;
}

bool CUpgradeTracker::Find(int32_t login, Upgrade *out) {
    tavro::MutexLock lock(&m_mutex);
    auto it = m_upgrades.find(login);
    if (it == m_upgrades.end()) return false;
    *out = it->second;
    return true;
}

bool CUpgradeTracker::Take(int32_t login, Upgrade *out) {
    tavro::MutexLock lock(&m_mutex);
    auto it = m_upgrades.find(login);
    if (it == m_upgrades.end()) return false;
    *out = it->second;
    m_upgrades.erase(it);
    return true;
}

void CUpgradeTracker::Release(const Upgrade &upgrade) {
    // The close comes first: after it no report of the upgrade arrives (it may run on the SDK's
    // callback thread, inside the upgrade's own report).
    if (upgrade.handle > 0) CORVEX_CloseUpgradeHandle(upgrade.handle);
    if (upgrade.login > 0) CORVEX_Logout(upgrade.login);
    CDataCenter *dc = CDataCenter::Existing();
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    if (dc == nullptr || store == nullptr) return;
    CDeviceInfoManager::DeviceLock lock(store);
    DeviceInfo *record = dc->GetDeviceInfo(upgrade.deviceId);
    if (record != nullptr && record->UpgradeHandle == upgrade.login) record->UpgradeHandle = 0;
}

void CUpgradeTracker::ReleaseAll() {
    std::map<int32_t, Upgrade> running;
    {
        tavro::MutexLock lock(&m_mutex);
        m_closing = true;
        running.swap(m_upgrades);
    }
    // No lock is held here: a callback in flight may still need the tracker before its close
    // returns.
    for (const auto &entry : running) Release(entry.second);
    // A callback that took its own upgrade out before may still be releasing it and reporting.
    tavro::MutexLock lock(&m_mutex);
    while (m_callbacks != 0) m_idle.Wait(&m_mutex);
}

// ---- Upgrade (272) and its progress -------------------------------------------------------------

int32_t CConfigureMdl::HandleStartUpgrade(ModuleMsg *msg) {
    StartUpgrade(msg->msg);
    // The host follows the upgrade by notification 32; the reply only settles the request.
    Reply(*msg, 0);
    return 0;
}

void CConfigureMdl::StartUpgrade(const LogicMessage &request) {
    const bus::StartUpgradeRequest start = bus::StartUpgradeRequest::From(request);
    const int32_t deviceId = start.deviceId;
    const int32_t mode = start.mode;
    auto fail = [&](int32_t error) { NotifyUpgradeProgress(deviceId, -1, mode, 0, kUpgradeEnded, error); };

    CDataCenter *dc = CDataCenter::Existing();
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    DeviceInfo record;
    if (dc == nullptr || store == nullptr || !dc->CopyDevice(deviceId, &record)) return fail(0);
    if (record.LoginHandle <= 0) return fail(TAVRO_FAILED);
    // Only the three modes start anything; a device takes one firmware at a time.
    if (mode < 0 || mode > 2 || m_upgrades->Running(deviceId)) return fail(TAVRO_FAILED);

    const std::string path(request.text1, strnlen(request.text1, sizeof request.text1));
    const std::string address = FieldString(record.Address);
    const std::string user = FieldString(record.UserName);
    const std::string password = FieldString(record.Password);
    CORVEX_LOGIN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    if (record.Vendor == VendorType_Maker10) answer.loginOption = kMaintenanceLoginOption;
    int32_t loginError = 0;
    const int32_t login = CORVEX_Login(address.c_str(), static_cast<uint16_t>(record.Port), user.c_str(),
                                       password.c_str(), &answer, &loginError, CORVEX_LOGIN_SECOND);
    if (login < 1) return fail(TAVRO_FAILED);

    CUpgradeTracker::Upgrade upgrade;
    upgrade.deviceId = deviceId;
    upgrade.login = login;
    upgrade.mode = mode;
    bool stored = false;
    {
        CDeviceInfoManager::DeviceLock lock(store);
        DeviceInfo *live = dc->GetDeviceInfo(deviceId);
        if (live != nullptr) {
            live->UpgradeHandle = login;
            stored = true;
        }
    }
    if (!stored || !m_upgrades->Add(upgrade)) {
        CUpgradeTracker::Release(upgrade);
        return fail(TAVRO_FAILED);
    }

    const int32_t handle = mode == 1
                               ? CORVEX_UpgradeEx(login, path.c_str(), 0, &CConfigureMdl::UpgradeProgressCallBack, this)
                               : CORVEX_Upgrade(login, path.c_str(), 0, &CConfigureMdl::UpgradeProgressCallBack, this);
    if (handle < 1) {
        const int32_t error = CORVEX_GetLastError();
        if (m_upgrades->Take(login, &upgrade)) CUpgradeTracker::Release(upgrade);
        return fail(error);
    }
    // An upgrade that has already sent its last report needs no start report any more.
    if (m_upgrades->SetHandle(login, handle)) NotifyUpgradeProgress(deviceId, -1, mode, 0, kUpgradeStarted, -1);
}

void CORVEX_CALL CConfigureMdl::UpgradeProgressCallBack(int32_t login, int32_t upgrade, int32_t total, int32_t sent,
                                                        void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CConfigureMdl *>(user);
    if (self == nullptr || login <= 0) return;
    self->OnUpgradeProgress(login, upgrade, total, sent);
}

void CConfigureMdl::OnUpgradeProgress(int32_t login, int32_t upgrade, int32_t total, int32_t sent) {
    CUpgradeTracker::CallbackScope scope(*m_upgrades);
    if (!scope.Entered()) return;
    // Only the upgrades this module started; the report of another upgrade handle on the same
    // login is not this upgrade's.
    CUpgradeTracker::Upgrade running;
    if (!m_upgrades->Find(login, &running)) return;
    if (running.handle > 0 && running.handle != upgrade) return;

    // The device is the one whose record's upgrade field holds the login.
    int32_t deviceId = running.deviceId;
    CDataCenter *dc = CDataCenter::Existing();
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    if (dc != nullptr && store != nullptr) {
        CDeviceInfoManager::DeviceLock lock(store);
        if (const DeviceInfo *record = dc->GetDeviceByUpgradeHandle(login)) deviceId = record->ID;
    }

    const int32_t state = CORVEX_GetUpgradeState(upgrade);
    qCDebug(lcTavroDevice).noquote() << QString::asprintf(
        "Upgrade  nStatus:%d   lUpgradechannel:%d  nTotalSize:%d  nSendSize:%d", state, upgrade, total, sent);
    const UpgradeProgress progress = MapUpgradeProgress(state, total, sent);
    if (!progress.report) return;
    if (progress.failed) qCDebug(lcTavroDevice).noquote() << QString::asprintf("Upgrade Failed :%d", sent);
    if (progress.last) {
        // Released before the host hears of the end, so that a next upgrade finds the device free.
        CUpgradeTracker::Upgrade finished;
        if (m_upgrades->Take(login, &finished)) {
            finished.handle = upgrade;
            CUpgradeTracker::Release(finished);
        }
    }
    NotifyUpgradeProgress(deviceId, upgrade, running.mode, progress.percent, progress.state, progress.error);
}

void CConfigureMdl::NotifyUpgradeProgress(int32_t deviceId, int32_t upgrade, int32_t mode, int32_t percent,
                                          int32_t state, int32_t error) {
    LogicMessage m = bus::UpgradeProgressNotice{{}, deviceId, mode, percent, state, error, upgrade}.Make();
    PostToApp(m);
}

// ---- Fisheye mode (273) ---------------------------------------------------------------------------

int32_t CConfigureMdl::HandleSetFishEyeMode(ModuleMsg *msg) {
    const bus::FishEyeModeRequest fishEye = bus::FishEyeModeRequest::From(msg->msg);
    const int32_t deviceId = fishEye.deviceId;
    const int32_t requested = fishEye.mode;
    CDataCenter *dc = CDataCenter::Existing();
    DeviceInfo record;
    ISocketInterFace *session = nullptr;
    if (dc != nullptr && dc->CopyDevice(deviceId, &record) && record.LoginHandle > 0 && IsMakerVendor(record.Vendor)) {
        session = GetSocketInterFace(0, record.Vendor);
    }
    if (session == nullptr) {
        // Nothing to do for this device.
        Reply(*msg, 0);
        return 0;
    }
    uint8_t block[kFishEyeBlockSize] = {};
    int32_t bytes = 0;
    // Without the device's own block nothing is written: a zeroed one would wipe its settings.
    if (session->GetDevConfig(record.LoginHandle, deviceId, kFishEyeCommand, -1, block, kFishEyeBlockSize, &bytes,
                              false) <= 0) {
        return TAVRO_FAILED;
    }
    const int32_t code = FishEyeModeCode(requested, LeWord(block), LeWord(block + 4));
    std::memcpy(block + 4, &code, sizeof code);
    if (session->SetDevConfig(record.LoginHandle, deviceId, kFishEyeCommand, -1, block, kFishEyeBlockSize, false) <=
        0) {
        return TAVRO_FAILED;
    }
    Reply(*msg, 0);
    return 0;
}

// ---- LAN search (notification 275) ----------------------------------------------------------------

int32_t CConfigureMdl::HandleSearchDevice(ModuleMsg *) {
    int32_t result = TAVRO_FAILED;
    ISocketInterFace *session = GetSocketInterFace(0, VendorType_Maker);
    CDataCenter *dc = CDataCenter::Existing();
    if (session != nullptr && dc != nullptr) {
        std::vector<LanDeviceInfo> found(kLanSearchCapacity, MakeLanDeviceInfo());
        int32_t count = 0;
        if (session->SearchDevice(found.data(), kLanSearchCapacity, &count, kLanSearchTimeMs)) {
            const int32_t n = std::clamp<int32_t>(count, 0, kLanSearchCapacity);
            for (int32_t i = 0; i < n; ++i) dc->AddLanSearchResult(found[static_cast<size_t>(i)]);
            result = 0;
        }
    }
    LogicMessage m = MakeLogicMessage(LOT_Notify_LanSearchDone, LOT_Kind_Notify);
    m.result = result;
    PostToApp(m);
    return 0;
}
