#include "media/record_mdl.h"

#include <QDir>
#include <chrono>

#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/disk_space.h"
#include "common/live_front.h"
#include "common/my_thread.h"
#include "common/thread_name.h"
#include "data/data_center.h"
#include "data/record_setting_store.h"
#include "data/storage_manager.h"

namespace {

constexpr int64_t kStoragePauseMs = 1000;
constexpr int64_t kNoDrivesPauseMs = 5000;
constexpr int64_t kPlanPauseMs = 5000;
constexpr int64_t kShortSpaceMb = 1024;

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
    QString base = root;
    while (base.size() > 1 && base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + (clientType == TavroClientType_RecordPlan ? QStringLiteral("/Records/Record Plan")
                                                            : QStringLiteral("/Records/Local Records"));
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
    const QStringList roots = store->RecordRoots(clientType);
    const int64_t reserveMb =
        recordPlan ? int64_t{store->PlanConfig().DiskReserveSpace} * 1024 : int64_t{store->Settings().LeaveSpace};
    const bool overwrite = recordPlan ? store->PlanConfig().OverWrite : store->Settings().IsCover;

    // 2. No roots: recording ends once (when roots had been configured), then the list is polled.
    if (roots.isEmpty()) {
        if (m_drivesSeen) {
            m_drivesSeen = false;
            store->SetRecordingEnabled(false);
            StopAllRecording();
        }
        return kNoDrivesPauseMs;
    }
    m_drivesSeen = true;

    // 3. The first root with more than 1 GB above the reserve; else the best short one.
    QString chosen;
    int64_t result = 0;
    int64_t fallback = 0;
    for (const QString &root : roots) {
        const int64_t d = FreeAfterReserve(root, reserveMb);
        result = d;
        if (d > kShortSpaceMb) {
            chosen = root;
            qCDebug(lcTavroMedia).noquote() << "recording root" << root << "free after reserve" << d << "MB";
            break;
        }
        if (d > 0) fallback = d;
    }
    if (fallback > 0 && result <= kShortSpaceMb) result = fallback;

    // 4. No room anywhere: recording stops, the host side hears of the full disk.
    const bool full = result <= 0;
    if (full) {
        store->SetRecordingEnabled(false);
        StopAllRecording();
        ModuleMsg notice =
            MakeModuleMsg(MakeLogicMessage(LOT_Notify_RecordDiskFull, LOT_Kind_Notify), MDL_ID_MONITOR, MDL_ID_APP);
        Send(notice);
        store->SetRecordPath(QString());
    }
    // 5. Short of space, a full root included: the oldest recordings go when overwriting is allowed.
    if (overwrite && result <= kShortSpaceMb) {
        tavro::MutexLock lock(&m_workerMutex);
        if (!m_stop.load()) StartWorker(m_remove.get());
    }
    if (full) return kStoragePauseMs;
    // 6. The record path follows the chosen root.
    if (chosen.isEmpty()) {
        store->SetRecordPath(QString());
        return kStoragePauseMs;
    }
    const QString path = RecordFolderOf(chosen, clientType);
    if (store->RecordPath() == path) {
        store->SetRecordingEnabled(true);
    } else {
        store->SetRecordPath(path);
        store->SetRecordingEnabled(true);
        tavro::MutexLock lock(&m_workerMutex);
        if (!m_stop.load()) StartWorker(m_plan.get());
    }
    return kStoragePauseMs;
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

void TAVRO_CALL CRecordMdl::RemoveFileThreadProc(void *) {
    if (CStorageManager *index = CStorageManager::Existing()) index->RemoveFile();
}
