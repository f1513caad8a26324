// The device management rules of the data centre: the uniqueness checks and first login of a new
// device, its binding to a free live window, the relogin after an edit of its login data, the
// removal of a device together with its logout and every run-time trace of it, and groups.
#include <QThread>
#include <cstring>
#include <functional>
#include <string>

#include "common/clock.h"
#include "common/host_link.h"
#include "common/live_front.h"
#include "common/mutex.h"
#include "common/play_window.h"
#include "common/process_base.h"
#include "common/records.h"
#include "common/write_log_thread.h"
#include "data/cloud_id_mac.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/device_link.h"

namespace {

// How long a removal waits for the logout of its device.
constexpr int64_t kRemovalWaitMs = 5000;
// EditDevice: the store could not write the change.
constexpr int32_t kEditStoreFailed = -3;

CDeviceInfoManager *DeviceStore() { return CDeviceInfoManager::Instance(); }

IDeviceLink *Devices() { return tavro::DeviceLink().Existing(); }

// A fixed text field in the local 8-bit encoding, read no further than the field.
QString FieldText(const char *field, size_t size) {
    return QString::fromLocal8Bit(field, static_cast<int>(strnlen(field, size)));
}

bool SameText(const char *a, const char *b, size_t size) { return std::strncmp(a, b, size) == 0; }

// The maker's own vendor types (its search reports them all as 0) count as one family.
bool SameVendorFamily(int32_t a, int32_t b) { return a == b || (IsMakerVendor(a) && IsMakerVendor(b)); }

// Queues the device's login by a reachability check of its address: the fast queue when it
// answers, else the retry queue. The check runs on the login module's workers, so the caller does
// not wait for it; `logResult` writes the add's line with the answer once it is known.
void QueueLoginByPing(int32_t id, const char *address, size_t size, bool logResult) {
    const std::string text(address, strnlen(address, size));
    auto log = [](bool reply) {
        CWriteLogThread::Log(reply ? QStringLiteral("Add device succeed, ping result = true")
                                   : QStringLiteral("Add device succeed, ping result = false"));
    };
    if (IDeviceLink *devices = Devices())
        devices->QueueLoginByPing(id, text.c_str(), logResult ? std::function<void(bool)>(log) : nullptr);
}

// Binds the device to the first free live window 0-255, so that the window shows it when it comes
// online. Nothing is bound when no window is free.
void BindFreeLiveWindow(int32_t id) {
    IHostLink *hub = tavro::HostLink().Existing();
    if (hub == nullptr) return;
    auto lock = hub->LockWindows();
    for (int32_t n = 0; n < CPlayWindowRegistry::kLiveWindowCount; ++n) {
        CPlayWindow *wnd = hub->GetLiveWindow(n);
        if (wnd == nullptr || wnd->GetWndType() != 0 || wnd->IsBound() || wnd->GetDeviceId() != 0 || wnd->NeedReopen())
            continue;
        wnd->SetBound(true);
        wnd->SetNeedReopen(true);
        wnd->SetDeviceId(id);
        wnd->SetChannel(0);
        wnd->SetStreamType(1);
        return;
    }
}

bool LoginFieldsDiffer(const DeviceInfo &a, const DeviceInfo &b) {
    return !SameText(a.UserName, b.UserName, sizeof a.UserName) ||
           !SameText(a.Password, b.Password, sizeof a.Password) || !SameText(a.Address, b.Address, sizeof a.Address) ||
           !SameText(a.CloudID, b.CloudID, sizeof a.CloudID) || a.LoginType != b.LoginType || a.Port != b.Port ||
           a.Vendor != b.Vendor;
}

}  // namespace

// ---- lookups the rules share -------------------------------------------------------------------

std::vector<int32_t> CDataCenter::DeviceIdSnapshot() {
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr ? store->DeviceIds() : std::vector<int32_t>();
}

DeviceInfo *CDataCenter::GetDeviceByCloudIDAndMac(const char *text) {
    std::string cloudId, mac;
    CDeviceInfoManager *store = DeviceStore();
    if (store == nullptr || !tavro::SplitCloudIdAndMac(text, &cloudId, &mac)) return nullptr;
    return store->FindDeviceWhere([&](const DeviceInfo &dev) {
        return SameText(dev.CloudID, cloudId.c_str(), sizeof dev.CloudID) &&
               SameText(dev.MAC, mac.c_str(), sizeof dev.MAC);
    });
}

// ---- adding and editing ------------------------------------------------------------------------

bool CDataCenter::AddressAndPortUsed(const char *address, int32_t port, int32_t exceptId) {
    CDeviceInfoManager *store = DeviceStore();
    if (store == nullptr || address == nullptr) return false;
    return store->FindDeviceWhere([&](const DeviceInfo &dev) {
        return dev.ID != exceptId && dev.Port == port && SameText(dev.Address, address, sizeof dev.Address);
    }) != nullptr;
}

int32_t CDataCenter::NewDeviceRefusal(DeviceInfo *record, bool check) {
    CDeviceInfoManager *store = DeviceStore();
    if (check && store != nullptr && store->GetDeviceByName(FieldText(record->Name, sizeof record->Name)) != nullptr) {
        CWriteLogThread::Log(QStringLiteral("Add device failed: TAVRO_CLIENT_ERROR_DEVICE_NAMEHASEXIST"));
        record->ID = -1;
        return TAVRO_DEVICE_NAME_USED;
    }
    // Ids start at 1: 0 excepts no stored device.
    if (check && record->Address[0] != '\0' && AddressAndPortUsed(record->Address, record->Port, 0)) {
        CWriteLogThread::Log(QStringLiteral("Add device failed: TAVRO_CLIENT_ERROR_DEVICE_IPHASEXIST"));
        record->ID = -1;
        return TAVRO_ADDRESS_USED;
    }
    // The built-in group always exists.
    if (record->GroupID != 0 && GetGroupInfo(record->GroupID) == nullptr) {
        CWriteLogThread::Log(QStringLiteral("Add device failed: TAVRO_CLIENT_ERROR_GROUP_NOTEXIST"));
        return TAVRO_NO_SUCH_GROUP;
    }
    return 0;
}

int32_t CDataCenter::AddDevice(DeviceInfo *record, bool check) {
    int32_t id = 0;
    {
        // Checks and add in one step: two host threads cannot both pass a check.
        tavro::MutexLock rules(&m_deviceRulesMutex);
        id = AddDeviceLocked(record, check);
    }
    if (id > 0) AfterDeviceAdded(id, *record);
    return id;
}

int32_t CDataCenter::AddDeviceLocked(DeviceInfo *record, bool check) {
    CDeviceInfoManager *store = DeviceStore();
    if (record == nullptr || store == nullptr) return 0;
    if (const int32_t refusal = NewDeviceRefusal(record, check)) return refusal;
    if (store->AddDevice(record, !check) != 1) return 0;
    return record->ID;
}

void CDataCenter::AfterDeviceAdded(int32_t id, const DeviceInfo &record) {
    QueueLoginByPing(id, record.Address, sizeof record.Address, true);
    BindFreeLiveWindow(id);
}

int32_t CDataCenter::EditDevice(int32_t id, DeviceInfo *record) {
    DeviceEdit edit;
    {
        tavro::MutexLock rules(&m_deviceRulesMutex);
        edit = EditDeviceLocked(id, record);
    }
    if (edit.done) AfterDeviceEdited(id, edit);
    return edit.result;
}

CDataCenter::DeviceEdit CDataCenter::EditDeviceLocked(int32_t id, DeviceInfo *record) {
    DeviceEdit edit;
    CDeviceInfoManager *store = DeviceStore();
    if (record == nullptr || store == nullptr) return edit;
    {
        // The record may be the stored one itself (a LAN result moves it), whose login fields
        // a finishing login writes under the device lock: it is read under that lock too.
        CDeviceInfoManager::DeviceLock lock(store);
        if (!store->CopyDeviceInfo(id, &edit.kept)) return edit;
        edit.wanted = *record;
    }
    // Only a new name is tested: devices added without the check may share one.
    if (!SameText(edit.kept.Name, edit.wanted.Name, sizeof edit.kept.Name)) {
        const DeviceInfo *holder = store->GetDeviceByName(FieldText(edit.wanted.Name, sizeof edit.wanted.Name));
        if (holder != nullptr && holder->ID != id) return edit.Answer(TAVRO_FAILED);
    }
    // A session of another vendor cannot log out the handle of this one: the old vendor's
    // session logs the device out before the record changes.
    if (edit.kept.Vendor != edit.wanted.Vendor && edit.kept.LoginHandle != 0) {
        if (IDeviceLink *devices = Devices()) devices->LogoutDevice(id, 0);
    }
    if (store->EditDevice(record) != 1) return edit.Answer(kEditStoreFailed);
    edit.done = true;
    edit.result = 0;
    return edit;
}

void CDataCenter::AfterDeviceEdited(int32_t id, const DeviceEdit &edit) {
    if (LoginFieldsDiffer(edit.kept, edit.wanted)) {
        if (IDeviceLink *devices = Devices()) devices->Relogin(id);
    }
    tavro::RaiseAfterLocks(EVENT_DEVICE, EVT_DEV_EDITED, id, 0, 1, 0, 0, 0);
}

// ---- removal -----------------------------------------------------------------------------------

bool CDataCenter::BeginRemoval(int32_t id) {
    tavro::MutexLock lock(&m_removalMutex);
    return m_removals.emplace(id, RemovalWaiter()).second;
}

int32_t CDataCenter::AwaitRemoval(int32_t id) {
    const tavro::Deadline deadline(kRemovalWaitMs);
    tavro::MutexLock lock(&m_removalMutex);
    const auto it = m_removals.find(id);
    if (it == m_removals.end()) return TAVRO_FAILED;
    while (!it->second.done && m_removalDone.WaitUntil(&m_removalMutex, deadline.End())) {
    }
    return it->second.done ? it->second.result : TAVRO_FAILED;
}

void CDataCenter::EndRemoval(int32_t id) {
    tavro::MutexLock lock(&m_removalMutex);
    m_removals.erase(id);
}

bool CDataCenter::IsBeingRemoved(int32_t id) {
    tavro::MutexLock lock(&m_removalMutex);
    return m_removals.count(id) != 0;
}

bool CDataCenter::CompleteRemoval(int32_t deviceId, int32_t result) {
    {
        tavro::MutexLock lock(&m_removalMutex);
        const auto it = m_removals.find(deviceId);
        if (it == m_removals.end() || it->second.done) return false;
        it->second.done = true;
        it->second.result = result;
    }
    m_removalDone.SignalAll();
    return true;
}

bool CDataCenter::OnLogoutPath() {
    // The close reply comes through the dispatcher and the logout runs on the module threads:
    // a removal that blocked one of them would wait for itself.
    if (dynamic_cast<CProcessBase *>(QThread::currentThread()) != nullptr) return true;
    const IHostLink *hub = tavro::HostLink().Existing();
    return hub != nullptr && hub->OnDispatcherThread();
}

bool CDataCenter::StartLoggedInRemoval(int32_t id) {
    if (OnLogoutPath()) {
        CWriteLogThread::Log(
            QStringLiteral("Remove device %1 failed: called on a thread that its logout needs").arg(id));
        return false;
    }
    if (!BeginRemoval(id)) {
        CWriteLogThread::Log(QStringLiteral("Remove device %1 failed: a removal of it is under way").arg(id));
        return false;
    }
    // Registered before the close, so that its logout cannot come before anyone waits for it.
    ILiveFront *front = tavro::LiveFrontLink().Instance();
    if (front == nullptr) {
        EndRemoval(id);
        return false;
    }
    front->CloseDeviceMedia(id);
    return true;
}

int32_t CDataCenter::RemoveLoggedIn(int32_t id) {
    if (!StartLoggedInRemoval(id)) return TAVRO_FAILED;
    // The device stays marked until its record has gone: an open between the close of its windows
    // and the purge would connect over the login that the removal drops.
    const int32_t result = AwaitRemoval(id);
    if (result >= 0) PurgeDevice(id);
    EndRemoval(id);
    return result;
}

int32_t CDataCenter::RemoveDevice(int32_t id) {
    CDeviceInfoManager *store = DeviceStore();
    DeviceInfo dev;
    if (store == nullptr || !store->CopyDeviceInfo(id, &dev)) return TAVRO_NOT_FOUND;
    if (dev.LoginHandle != 0) return RemoveLoggedIn(id);
    PurgeDevice(id);
    return 0;
}

bool CDataCenter::RemoveDeviceByCloudIDAndMac(const char *text) {
    const DeviceInfo *found = GetDeviceByCloudIDAndMac(text);
    CDeviceInfoManager *store = DeviceStore();
    DeviceInfo dev;
    if (found == nullptr || store == nullptr || !store->CopyDeviceInfo(found->ID, &dev)) return false;
    if (dev.LoginHandle != 0) return RemoveLoggedIn(dev.ID) >= 0;
    PurgeDevice(dev.ID);
    return true;
}

bool CDataCenter::RemoveAllDevices() {
    CDeviceInfoManager *store = DeviceStore();
    if (store == nullptr) return true;
    // The devices that are not logged in go at once, together. The logged-in ones have their media
    // closed one after another without waiting, and their logouts are then awaited together, each
    // for as long as a single removal waits.
    std::vector<int32_t> purged;
    std::vector<int32_t> waiting;
    bool all = true;
    for (const int32_t id : DeviceIdSnapshot()) {
        DeviceInfo dev;
        // A device that another caller removed meanwhile is gone all the same.
        if (!store->CopyDeviceInfo(id, &dev)) continue;
        if (dev.LoginHandle == 0)
            purged.push_back(id);
        else if (StartLoggedInRemoval(id))
            waiting.push_back(id);
        else
            all = false;
    }
    PurgeDevices(purged);
    purged.clear();
    for (const int32_t id : waiting) {
        if (AwaitRemoval(id) >= 0)
            purged.push_back(id);
        else
            all = false;
    }
    PurgeDevices(purged);
    for (const int32_t id : waiting) EndRemoval(id);
    return all;
}

void CDataCenter::PurgeDevice(int32_t id) { PurgeDevices({id}); }

void CDataCenter::PurgeDevices(const std::vector<int32_t> &ids) {
    if (ids.empty()) return;
    CDeviceInfoManager *store = DeviceStore();
    std::vector<DeviceInfo *> records;
    if (store != nullptr) {
        for (int32_t id : ids)
            if (DeviceInfo *record = store->GetDeviceInfo(id)) records.push_back(record);
        store->RemoveDevices(ids);
    }
    // A login of theirs under way changes nothing any more and answers at once; one that ended just
    // before the removal left its handle in the record, which goes with it.
    if (IDeviceLink *devices = Devices()) devices->EndLoginsOf(ids);
    DropLoginsOfRetired(records);
    // An open that came before the record went may still have connected over such a login (a
    // device purged without a logout, or one that logged in just before): its window closes now,
    // queued behind that open. No open after this finds the record.
    if (ILiveFront *front = tavro::LiveFrontLink().Existing())
        for (const int32_t id : ids) front->CloseRemovedDeviceVideo(id);
    for (const int32_t id : ids) {
        m_caches->EraseDeviceState(id);
        // Its record-plan slots are freed and its schedules deleted.
        ClearRecordPlanOfDevice(id);
        m_caches->EraseDeviceConfigBlock(id);
        m_caches->EraseDeviceVideoStates(id);
        // Cloud accounts reuse device ids: a later device must not inherit these.
        m_caches->EraseDevicePtz(id);
        m_caches->EraseDeviceRecordingFlags(id);
    }
}

// ---- groups ------------------------------------------------------------------------------------

int32_t CDataCenter::AddGroup(GroupInfo *record) {
    CDeviceInfoManager *store = DeviceStore();
    if (record == nullptr || store == nullptr) return 0;
    tavro::MutexLock rules(&m_deviceRulesMutex);
    if (store->GetGroupByName(FieldText(record->Name, sizeof record->Name)) != nullptr) {
        record->ID = -1;
        return TAVRO_FAILED;
    }
    if (store->AddGroup(record) != 1) return 0;
    return record->ID;
}

bool CDataCenter::RemoveGroup(int32_t id) {
    // The built-in "Default Group" takes every device added to group 0.
    if (id == 0) return false;
    CDeviceInfoManager *store = DeviceStore();
    return store != nullptr && store->RemoveGroup(id) != 0;
}

// ---- LAN results -------------------------------------------------------------------------------

void CDataCenter::UpdateLanDevice(const QString &key, const LanDeviceInfo *record) {
    if (record == nullptr) return;
    // The maps are updated and released first: the edit below raises a host event, from which the
    // host may read the LAN results again.
    m_caches->StoreLanDevice(key, *record);

    CDeviceInfoManager *store = DeviceStore();
    const QByteArray keyText = key.toLatin1();
    DeviceInfo *dev = GetDeviceByCloudIDAndMac(keyText.constData());
    if (dev == nullptr || store == nullptr) return;
    int32_t id = 0;
    char address[sizeof dev->Address] = {};
    {
        CDeviceInfoManager::DeviceLock lock(store);
        if (dev->Removed != 0 || !SameVendorFamily(dev->Vendor, record->VendorType)) return;
        id = dev->ID;
        // A device named after its address keeps being named after it.
        if (SameText(dev->Name, dev->Address, sizeof dev->Name)) {
            std::memset(dev->Name, 0, sizeof dev->Name);
            std::memcpy(dev->Name, record->IP, strnlen(record->IP, sizeof record->IP));
        }
        std::memset(dev->Address, 0, sizeof dev->Address);
        std::memcpy(dev->Address, record->IP, strnlen(record->IP, sizeof record->IP));
        dev->Port = record->Port;
        std::memcpy(address, dev->Address, sizeof address);
    }
    // Given its own record the edit writes the row and raises (1, 1); it compares the changed
    // record with itself, so no relogin follows here.
    EditDevice(id, dev);
    if (GetDeviceState(id) != DeviceState_Online) QueueLoginByPing(id, address, sizeof address, false);
}
