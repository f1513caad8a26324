#include "media/record_mdl.h"

#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/disk_space.h"
#include "common/live_front.h"
#include "common/my_thread.h"
#include "common/records.h"
#include "common/thread_name.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/record_setting_store.h"
#include "data/storage_manager.h"

namespace {

constexpr int64_t kStoragePauseMs = 1000;
constexpr int64_t kNoDrivesPauseMs = 5000;
constexpr int64_t kPlanPauseMs = 5000;
constexpr int64_t kShortSpaceMb = 1024;
// Recordings that ended less than this long ago are never removed to make room.
constexpr int64_t kKeepRecentSecs = 600;
// How long a removal plan that found no set waits before the index is read again.
constexpr int64_t kRemovalReplanMs = 60000;

void StopAllRecording() {
    if (ILiveFront *front = tavro::LiveFrontLink().Existing()) front->StopAllRecord();
}

}  // namespace

CRecordMdl::CRecordMdl(CProcessBase *owner)
    : CProcessBase(owner, false),
      m_storage(std::make_unique<CMyThread>()),
      m_plan(std::make_unique<CMyThread>()),
      m_remove(std::make_unique<CMyThread>()) {
    tavro::NameThread(m_storage.get(), "storage");
    tavro::NameThread(m_plan.get(), "plan");
    tavro::NameThread(m_remove.get(), "remove");
    m_storage->SetCallBack(&CRecordMdl::StorageThreadProc, this);
    m_plan->SetCallBack(&CRecordMdl::PlanThreadProc, this);
    m_remove->SetCallBack(&CRecordMdl::RemoveFileThreadProc, this);
}

CRecordMdl::~CRecordMdl() { StopRecordThread(); }

void CRecordMdl::StartStorageThread() {
    tavro::MutexLock control(&m_controlMutex);
    tavro::MutexLock lock(&m_workerMutex);
    m_stop.store(false);
    StartWorker(m_storage.get());
}

void CRecordMdl::StopRecordThread() {
    // A start waits until the stop is over; the workers never take this lock.
    tavro::MutexLock control(&m_controlMutex);
    {
        // The flag is set under the start lock, so that no worker starts after it; the wait below
        // runs without that lock, since a storage turn takes it to start the other workers.
        tavro::MutexLock lock(&m_workerMutex);
        tavro::MutexLock wait(&m_waitMutex);
        m_stop.store(true);
    }
    m_wake.SignalAll();
    for (CMyThread *worker : {m_storage.get(), m_plan.get(), m_remove.get()}) worker->wait();
}

void CRecordMdl::StartWorker(CMyThread *worker) {
    if (!worker->isRunning()) worker->StartThread();
}

bool CRecordMdl::Pause(int64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tavro::Clock::ScaledMs(ms));
    tavro::MutexLock lock(&m_waitMutex);
    while (!m_stop.load() && m_wake.WaitUntil(&m_waitMutex, deadline)) {
    }
    return !m_stop.load();
}

bool CRecordMdl::GetDiskFreeMB(int64_t *out, const QString &path, int32_t unit) {
    if (out == nullptr) return false;
    *out = 0;
    tavro::DiskSpace space;
    if (!tavro::QueryDiskSpace(path, &space)) return false;
    *out = unit == 0 ? space.totalMb / 1024 : space.freeMb;
    return true;
}

int64_t CRecordMdl::FreeAfterReserve(const QString &path, int64_t reserveMb) {
    int64_t freeMb = 0;
    GetDiskFreeMB(&freeMb, path, 1);
    return freeMb - reserveMb;
}

QString CRecordMdl::RecordFolderOf(const QString &root, int32_t clientType) {
    return CRecordSettingStore::PlanRecordPath(root, clientType);
}

// ---- storage thread -----------------------------------------------------------------------------

void TAVRO_CALL CRecordMdl::StorageThreadProc(void *user) {
    auto *self = static_cast<CRecordMdl *>(user);
    while (!self->m_stop.load()) {
        const int64_t pause = self->StorageTurn();
        if (!self->Pause(pause)) break;
    }
}

int64_t CRecordMdl::StorageTurn() {
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    const bool recordPlan = tavro::IsRecordPlanClient();
    const int32_t clientType = recordPlan ? TavroClientType_RecordPlan : TavroClientType_Kelpa;
    if (recordPlan) store->ReadRecordPlanConfig();
    // 1. The roots in use, and the configured ones too long to record in.
    const QStringList roots = store->UsedRecordRoots(clientType);
    TellRefusedRoots(store->RecordRoots(clientType), roots);
    const int64_t reserveMb =
        recordPlan ? int64_t{store->PlanConfig().DiskReserveSpace} * 1024 : int64_t{store->Settings().LeaveSpace};
    const bool overwrite = recordPlan ? store->PlanConfig().OverWrite : store->Settings().IsCover;
    // 2. No roots, or none of them there.
    const QStringList present = RootsThere(roots);
    if (present.isEmpty()) return roots.isEmpty() ? kNoDrivesPauseMs : kStoragePauseMs;
    // 3. The root to record in.
    const RootChoice choice = ChooseRoot(present, reserveMb);
    // 4. No room anywhere.
    const bool full = choice.freeMb <= 0;
    if (full) StopOnFullDisk();
    // 5. Room is made or told as not to be had.
    if (choice.root.isEmpty()) {
        const bool roomComing = MakeRoom(choice, overwrite);
        if (!full && !roomComing) TellNoRoot();
    } else {
        m_noRootTold = false;
        m_nextRemovalPlanMs = 0;  // the next shortage plans at once
    }
    // 6. The record path follows the chosen root.
    if (!full) FollowRoot(choice.root, clientType);
    return kStoragePauseMs;
}

void CRecordMdl::TellRefusedRoots(const QStringList &configured, const QStringList &used) {
    // A configured root too long for the paths of its files records nothing: said once per root.
    for (const QString &root : configured) {
        if (root.isEmpty() || used.contains(root) || !m_refusedRoots.insert(root).second) continue;
        TellHost(QStringLiteral("Recording root %1 not used: the paths of its files would be longer than %2 bytes")
                     .arg(root)
                     .arg(kLongestRecordFilePath));
    }
}

QStringList CRecordMdl::RootsThere(const QStringList &roots) {
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    // No roots: recording ends once (when roots had been configured), then the list is polled.
    if (roots.isEmpty()) {
        if (m_drivesSeen) {
            m_drivesSeen = false;
            store->SetRecordingEnabled(false);
            StopAllRecording();
        }
        return {};
    }
    m_drivesSeen = true;
    // Roots that are not there are told as missing, not as short of room; with none there nothing
    // records.
    const QStringList present = PresentRoots(roots);
    if (present.isEmpty()) {
        store->SetRecordingEnabled(false);
        if (!store->RecordPath().isEmpty()) {
            StopAllRecording();
            store->SetRecordPath(QString());
        }
    }
    return present;
}

CRecordMdl::RootChoice CRecordMdl::ChooseRoot(const QStringList &present, int64_t reserveMb) {
    // The first root with more than 1 GB above the reserve; else the best short one.
    RootChoice choice;
    int64_t fallback = 0;
    for (const QString &root : present) {
        const int64_t d = FreeAfterReserve(root, reserveMb);
        choice.seen.emplace_back(root, d);
        choice.freeMb = d;
        if (d > kShortSpaceMb) {
            choice.root = root;
            qCDebug(lcTavroMedia).noquote() << "recording root" << root << "free after reserve" << d << "MB";
            break;
        }
        if (d > 0) fallback = d;
    }
    if (fallback > 0 && choice.freeMb <= kShortSpaceMb) choice.freeMb = fallback;
    return choice;
}

void CRecordMdl::StopOnFullDisk() {
    // Recording stops, the host side hears of the full disk.
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    store->SetRecordingEnabled(false);
    StopAllRecording();
    ModuleMsg notice =
        MakeModuleMsg(MakeLogicMessage(LOT_Notify_RecordDiskFull, LOT_Kind_Notify), MDL_ID_MONITOR, MDL_ID_APP);
    Send(notice);
    store->SetRecordPath(QString());
}

bool CRecordMdl::MakeRoom(const RootChoice &choice, bool overwrite) {
    // Short of space, a full root included: the oldest recordings go when overwriting is allowed,
    // but only where deleting them brings a root above 1 GB over its reserve; recordings whose
    // removal would leave every root short are kept, as are the files that have just ended.
    tavro::MutexLock lock(&m_workerMutex);
    if (m_remove->isRunning()) return true;
    if (!overwrite || m_stop.load() || tavro::Clock::TickMs() < m_nextRemovalPlanMs) return false;
    // A plan that found no set reads the whole index of the roots; it is tried again once a
    // minute, not every turn, while nothing changes.
    m_nextRemovalPlanMs = tavro::Clock::TickMs() + tavro::Clock::ScaledMs(kRemovalReplanMs);
    QStringList paths;
    for (const auto &[root, d] : choice.seen) {
        paths = PlanRemoval(root, kShortSpaceMb + 1 - d);
        if (!paths.isEmpty()) break;
    }
    if (paths.isEmpty()) return false;
    m_removals = paths;
    StartWorker(m_remove.get());
    return true;
}

void CRecordMdl::TellNoRoot() {
    // No root qualifies and none will: the host hears of it once, until a root records again (a
    // full root is reported by notification 12 itself).
    if (m_noRootTold) return;
    m_noRootTold = true;
    TellHost(QStringLiteral("Recording stopped: no recording root has more than %1 MB free above its "
                            "reserve, and removing old recordings cannot make room")
                 .arg(kShortSpaceMb));
}

void CRecordMdl::FollowRoot(const QString &root, int32_t clientType) {
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    if (root.isEmpty()) {
        store->SetRecordPath(QString());
        return;
    }
    const QString path = RecordFolderOf(root, clientType);
    if (store->RecordPath() == path) {
        store->SetRecordingEnabled(true);
        return;
    }
    store->SetRecordPath(path);
    store->SetRecordingEnabled(true);
    tavro::MutexLock lock(&m_workerMutex);
    if (!m_stop.load()) StartWorker(m_plan.get());
}

QStringList CRecordMdl::PresentRoots(const QStringList &roots) {
    QStringList present;
    for (const QString &root : roots) {
        // Only a folder whose space cannot be read is looked for (the disk-space seam of tests may
        // answer for one that is not there).
        tavro::DiskSpace space;
        const bool missing = !QFileInfo(root).isDir() && !tavro::QueryDiskSpace(root, &space);
        if (!missing) {
            m_missingRoots.erase(root);
            present << root;
        } else if (m_missingRoots.insert(root).second) {
            TellHost(QStringLiteral("Recording root %1 does not exist: nothing is recorded there").arg(root));
        }
    }
    return present;
}

void CRecordMdl::TellHost(const QString &text) {
    CWriteLogThread::Log(text);
    LogicMessage line = MakeLogicMessage(LOT_Notify_RecordDiskFull, LOT_Kind_Notify);
    CopyTextField(line.text1, text.toLocal8Bit().constData());
    ModuleMsg notice = MakeModuleMsg(line, MDL_ID_MONITOR, MDL_ID_APP);
    Send(notice);
}

// ---- plan thread --------------------------------------------------------------------------------

void TAVRO_CALL CRecordMdl::PlanThreadProc(void *user) {
    auto *self = static_cast<CRecordMdl *>(user);
    while (!self->m_stop.load()) {
        if (CRecordSettingStore::Instance()->IsRecordingEnabled()) self->PlanTurn();
        if (!self->Pause(kPlanPauseMs)) break;
    }
}

void CRecordMdl::PlanTurn() {
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    const QDateTime now = tavro::Clock::NowLocal();
    if (!tavro::IsRecordPlanClient()) {
        store->CheckWndPlans(now);
        return;
    }
    CDataCenter *dc = CDataCenter::Existing();
    if (dc == nullptr) return;
    for (const int32_t id : dc->DeviceIdSnapshot()) {
        if (m_stop.load()) return;
        DeviceInfo device;
        if (!dc->CopyDevice(id, &device)) continue;
        const int32_t channels = device.AnalogChan + device.DigitalChan;
        for (int32_t channel = 0; channel < channels; ++channel) {
            RecordPlanTime schedule{};
            if (dc->GetRecordPlanSlot(device.ID, channel, 1) <= 0 ||
                dc->GetRecordPlanTime(&schedule, device.ID, channel, 1) != 1) {
                // A channel whose slot was freed or whose schedule was removed records no more.
                if (ILiveFront *front = tavro::LiveFrontLink().Existing()) front->StopPlanRecord(device.ID, channel);
                continue;
            }
            store->CheckRecordPlanTime(schedule, now);
        }
    }
}

// ---- removal thread -----------------------------------------------------------------------------

QStringList CRecordMdl::PlanRemoval(const QString &root, int64_t needMb) {
    CStorageManager *index = CStorageManager::Existing();
    if (index == nullptr || needMb <= 0) return {};
    // A recording that ended a moment ago is the newest there is: deleting it makes room for
    // nothing better.
    const int64_t endedBefore = tavro::Clock::NowLocal().toSecsSinceEpoch() - kKeepRecentSecs;
    std::vector<LocalRecordInfo> rows;
    index->RecordsBelowRoot(root, endedBefore, &rows);
    const int64_t needBytes = needMb * 1024 * 1024;
    int64_t freed = 0;
    QStringList paths;
    for (const LocalRecordInfo &row : rows) {
        const QString path =
            QString::fromLocal8Bit(row.FilePath, static_cast<qsizetype>(strnlen(row.FilePath, sizeof row.FilePath)));
        paths << path;
        // The row's size (KB) stands for the file's: no file is opened to plan.
        freed += static_cast<int64_t>(row.FileSize) * 1024;
        if (freed >= needBytes) return paths;
    }
    return {};
}

void TAVRO_CALL CRecordMdl::RemoveFileThreadProc(void *user) {
    auto *self = static_cast<CRecordMdl *>(user);
    QStringList paths;
    {
        tavro::MutexLock lock(&self->m_workerMutex);
        paths.swap(self->m_removals);
    }
    if (CStorageManager *index = CStorageManager::Existing()) index->RemoveRecordFiles(paths);
}
