// Record control of the live-video module: the record requests 157-163, the end of all recording,
// and the rotation worker that cuts recordings into files of fixed length and ends the record-plan
// client's motion and alarm recordings when their trigger is over or the schedule no longer allows
// them. Every closed file is reported as notification 10, after the step that closed it.
#include <QByteArray>
#include <QDateTime>

#include "common/bus_codes.h"
#include "common/bus_msg_live.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/text_utils.h"
#include "common/thread_name.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/record_setting_store.h"
#include "media/monitor_mdl.h"
#include "media/record_mdl.h"

namespace {

// Minutes per manual file: the data centre's local record settings leave 0 there, which means 3.
constexpr int32_t kManualRotationMinutes = 3;
constexpr int64_t kRotationPauseMs = 1000;
constexpr int64_t kNoDrivePauseMs = 1000;
constexpr int32_t kTriggerMotion = 2;
constexpr int32_t kTriggerAlarm = 1;

QString Text1(const ModuleMsg &msg) {
    return QString::fromLocal8Bit(msg.msg.text1, static_cast<int>(strnlen(msg.msg.text1, sizeof msg.msg.text1)));
}

// The weekly schedule of the device channel, from memory.
bool ScheduleOf(int32_t deviceId, int32_t channel, RecordPlanTime *out) {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr && dc->GetRecordPlanTime(out, deviceId, channel, 1) == 1;
}

CRealSession::RecordKind TriggerKind(int32_t kind) {
    return kind == kTriggerMotion ? CRealSession::kMotion : CRealSession::kAlarm;
}

}  // namespace

void CMonitorMdl::Defer(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3) {
    tavro::RaiseAfterLocks(category, code, v1, v2, v3);
}

int32_t CMonitorMdl::CheckSchedule(const RecordPlanTime &schedule, const QDateTime &when, int32_t kind) {
    const int32_t bit = kind == kTriggerMotion  ? TAVRO_PLAN_RECORD_MOTION
                        : kind == kTriggerAlarm ? TAVRO_PLAN_RECORD_ALARM
                                                : TAVRO_PLAN_RECORD_TIMED;
    return CRecordSettingStore::ScheduleCovers(schedule, when, bit) ? 0 : 1;
}

// ---- requests -----------------------------------------------------------------------------------

int32_t CMonitorMdl::HandleStartManualRecord(ModuleMsg *msg) {
    const bus::ManualRecordRequest record = bus::ManualRecordRequest::From(msg->msg);
    const int32_t deviceId = record.deviceId;
    const int32_t channel = record.channel;
    const QString folder = Text1(*msg);
    bool found = false;
    bool started = false;
    {
        tavro::MutexLock lock(&m_mapMutex);
        CRealSession *session = FindLocked(SessionKey(deviceId, channel, 0));
        if (session != nullptr && !session->IsManualRecording()) {
            found = true;
            started = session->StartManualRecord(0, folder);
        }
    }
    if (!found) return TAVRO_FAILED;
    if (CDataCenter *dc = CDataCenter::Existing())
        dc->SetRecordingFlag(tavro::DeviceChannelKey(deviceId, channel), started ? 1 : 0);
    if (!started) return TAVRO_FAILED;
    StartRotationThread();
    Reply(*msg, 0);
    return 0;
}

int32_t CMonitorMdl::HandleStopManualRecord(ModuleMsg *msg) {
    const bus::ManualRecordRequest record = bus::ManualRecordRequest::From(msg->msg);
    tavro::MutexLock lock(&m_mapMutex);
    CRealSession *session = FindLocked(SessionKey(record.deviceId, record.channel, 0));
    if (session == nullptr || !session->IsManualRecording()) return TAVRO_FAILED;
    session->StopManualRecord();
    Reply(*msg, 0);
    ReportClosedFiles(*session, 0);
    return 0;
}

void CMonitorMdl::LogPlanStartFailure(int32_t deviceId, int32_t channel, const QString &folder) {
    {
        tavro::MutexLock lock(&m_planFailureMutex);
        if (!m_planStartFailures.insert(tavro::DeviceChannelKey(deviceId, channel)).second) return;
    }
    CWriteLogThread::Log(QStringLiteral("plan recording of device %1 channel %2 could not start in %3")
                             .arg(deviceId)
                             .arg(channel + 1)
                             .arg(folder));
}

void CMonitorMdl::ClearPlanStartFailure(int32_t deviceId, int32_t channel) {
    tavro::MutexLock lock(&m_planFailureMutex);
    m_planStartFailures.erase(tavro::DeviceChannelKey(deviceId, channel));
}

bool CMonitorMdl::HasRecordingRoom() {
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    const bool recordPlan = tavro::IsRecordPlanClient();
    if (recordPlan) store->ReadRecordPlanConfig();
    const int32_t clientType = recordPlan ? TavroClientType_RecordPlan : TavroClientType_Kelpa;
    const QStringList roots = store->UsedRecordRoots(clientType);
    const int64_t reserveMb =
        recordPlan ? int64_t{store->PlanConfig().DiskReserveSpace} * 1024 : int64_t{store->Settings().LeaveSpace};
    if (roots.isEmpty()) {
        tavro::Clock::SleepMs(kNoDrivePauseMs);
        return false;
    }
    for (const QString &root : roots) {
        int64_t freeMb = 0;
        if (CRecordMdl::GetDiskFreeMB(&freeMb, root, 1) && freeMb > reserveMb) return true;
    }
    return false;
}

int32_t CMonitorMdl::HandleStartPlanRecord(ModuleMsg *msg) {
    const bus::PlanRecordRequest plan = bus::PlanRecordRequest::From(msg->msg);
    const int32_t deviceId = plan.deviceId;
    const int32_t channel = plan.channel;
    const int32_t window = plan.window;
    if (!HasRecordingRoom()) return TAVRO_FAILED;
    bool started = false;
    {
        tavro::MutexLock lock(&m_mapMutex);
        CRealSession *session = FindLocked(SessionKey(deviceId, channel, SessionKeyClass(window)));
        if (session == nullptr) return TAVRO_FAILED;
        // One plan file per channel and package time, whichever of the windows showing the channel
        // asks: a running plan recording goes on in its file.
        if (session->IsPlanRecording()) return TAVRO_FAILED;
        started = session->StartPlanRecord(Text1(*msg));
        // The host hears of a start only once the file is open.
        if (started) Defer(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED, deviceId, channel, window);
    }
    if (!started) {
        LogPlanStartFailure(deviceId, channel, Text1(*msg));
        return TAVRO_FAILED;
    }
    ClearPlanStartFailure(deviceId, channel);
    StartRotationThread();
    Reply(*msg, 0);
    return 0;
}

int32_t CMonitorMdl::HandleStopPlanRecord(ModuleMsg *msg) {
    const bus::PlanRecordRequest plan = bus::PlanRecordRequest::From(msg->msg);
    const int32_t deviceId = plan.deviceId;
    const int32_t channel = plan.channel;
    tavro::MutexLock lock(&m_mapMutex);
    // The session of the window's class, as the start found it (windows 320-447 show a device over
    // its second or third login).
    CRealSession *session = FindLocked(SessionKey(deviceId, channel, SessionKeyClass(plan.window)));
    if (session == nullptr || !session->IsPlanRecording()) return TAVRO_FAILED;
    session->StopPlanRecord();
    Defer(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STOPPED, deviceId, channel, -1);
    Reply(*msg, 0);
    ReportClosedFiles(*session, 0);
    return 0;
}

// Request 162: a motion (kind 2) or alarm (kind 1) trigger of the record-plan client. Answered
// once: 0 when the recording runs (started now or already running), -1 otherwise.
int32_t CMonitorMdl::HandleStartTriggerRecord(ModuleMsg *msg) {
    const bus::AlarmRecordRequest start = bus::AlarmRecordRequest::From(msg->msg);
    const int32_t deviceId = start.deviceId;
    const int32_t channel = start.channel;
    const int32_t kind = start.kind;
    if (kind != kTriggerMotion && kind != kTriggerAlarm) return TAVRO_FAILED;
    RecordPlanTime schedule{};
    if (!ScheduleOf(deviceId, channel, &schedule)) return TAVRO_FAILED;
    if (CheckSchedule(schedule, tavro::Clock::NowLocal(), kind) != 0) return TAVRO_FAILED;
    const CRealSession::RecordKind slot = TriggerKind(kind);
    bool running = false;
    bool waiting = false;
    {
        tavro::MutexLock lock(&m_mapMutex);
        CRealSession *session = FindLocked(SessionKey(deviceId, channel, 0));
        if (session == nullptr) {
            // A planned channel whose stream is not open yet: the trigger waits for the opening.
            CDataCenter *dc = CDataCenter::Existing();
            if (dc != nullptr && dc->GetRecordPlanSlot(deviceId, channel, 1) > 0)
                ++CRealSession::TriggerIn(m_earlyTriggers[{deviceId, channel}], slot).count;
            return TAVRO_FAILED;
        }
        CRealSession::Trigger &trigger = session->TriggerOf(slot);
        if (session->IsRecording(slot)) {
            ++trigger.count;
            running = true;
        } else {
            // Without a recording root in use (just after the login, or while no root has room)
            // the trigger waits for one.
            trigger.count = trigger.waiting ? trigger.count + 1 : 1;
            trigger.waiting = true;
            waiting = StartWaitingTriggers(session);
            running = session->IsRecording(slot);
        }
    }
    if (running || waiting) StartRotationThread();
    if (!running) return TAVRO_FAILED;
    Reply(*msg, 0);
    return 0;
}

// Request 163: the trigger of kind 2 (motion) or 1 (alarm) ended at the host's time it carries.
int32_t CMonitorMdl::HandleTriggerEnded(ModuleMsg *msg) {
    const bus::AlarmRecordRequest ended = bus::AlarmRecordRequest::From(msg->msg);
    const int32_t kind = ended.kind;
    if (kind != kTriggerMotion && kind != kTriggerAlarm) return TAVRO_FAILED;
    const CRealSession::RecordKind slot = TriggerKind(kind);
    tavro::MutexLock lock(&m_mapMutex);
    CRealSession *session = FindLocked(SessionKey(ended.deviceId, ended.channel, 0));
    if (session == nullptr) {
        auto early = m_earlyTriggers.find({ended.deviceId, ended.channel});
        if (early != m_earlyTriggers.end()) {
            CRealSession::Trigger &trigger = CRealSession::TriggerIn(early->second, slot);
            if (trigger.count > 0) --trigger.count;
            trigger.endTime = static_cast<int64_t>(ended.time);
        }
        return TAVRO_FAILED;
    }
    CRealSession::Trigger &trigger = session->TriggerOf(slot);
    if (trigger.count > 0) --trigger.count;
    trigger.endTime = static_cast<int64_t>(ended.time);
    if (slot == CRealSession::kMotion) {
        session->IsMotionRecording();
    } else {
        session->IsAlarmRecording();
    }
    Reply(*msg, 0);
    return 0;
}

bool CMonitorMdl::StartEarlyTriggers(CRealSession *session) {
    auto it = m_earlyTriggers.find({session->DeviceId(), session->Channel()});
    if (it == m_earlyTriggers.end()) return false;
    CRealSession::Triggers early = it->second;
    m_earlyTriggers.erase(it);
    // The triggers that came before the opening wait in the session now, as those that come while
    // no recording root is in use.
    for (const CRealSession::RecordKind slot : {CRealSession::kMotion, CRealSession::kAlarm}) {
        const CRealSession::Trigger &trigger = CRealSession::TriggerIn(early, slot);
        if (trigger.count == 0 && trigger.endTime == 0) continue;
        session->TriggerOf(slot) = trigger;
        session->TriggerOf(slot).waiting = true;
    }
    return StartWaitingTriggers(session);
}

bool CMonitorMdl::StartWaitingTriggers(CRealSession *session) {
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    const QString recordPath = store->RecordPath();
    RecordPlanTime schedule{};
    const bool scheduled = ScheduleOf(session->DeviceId(), session->Channel(), &schedule);
    const QDateTime now = tavro::Clock::NowLocal();
    const int64_t delaySecs = store->PlanConfig().AlarmRecordDelayTime;
    bool busy = false;
    for (const int32_t kind : {kTriggerMotion, kTriggerAlarm}) {
        const CRealSession::RecordKind slot = TriggerKind(kind);
        CRealSession::Trigger &trigger = session->TriggerOf(slot);
        if (!trigger.waiting) continue;
        // A trigger that has ended still records for the alarm delay after its end, as the rotation
        // keeps a running recording.
        const bool wanted =
            trigger.count > 0 || (trigger.endTime > 0 && now.toSecsSinceEpoch() - trigger.endTime < delaySecs);
        if (session->IsRecording(slot) || !wanted || !scheduled || CheckSchedule(schedule, now, kind) != 0) {
            trigger.waiting = false;
            continue;
        }
        busy = true;
        if (recordPath.isEmpty()) continue;
        if (slot == CRealSession::kMotion ? session->StartMotionRecord(recordPath)
                                          : session->StartAlarmRecord(recordPath))
            trigger.waiting = false;
    }
    return busy;
}

void CMonitorMdl::DropEarlyTriggers(int32_t deviceId) {
    for (auto it = m_earlyTriggers.begin(); it != m_earlyTriggers.end();)
        it = it->first.first == deviceId ? m_earlyTriggers.erase(it) : std::next(it);
}

void CMonitorMdl::StopAllRecords() {
    const bool recordPlan = tavro::IsRecordPlanClient();
    tavro::MutexLock lock(&m_mapMutex);
    for (auto &entry : m_sessions) {
        CRealSession &session = *entry.second;
        if (session.IsPlanRecording()) {
            session.StopPlanRecord();
            ReportClosedFiles(session, 0);
        }
        if (!recordPlan) continue;
        for (CRealSession::RecordKind kind : {CRealSession::kMotion, CRealSession::kAlarm}) {
            if (!session.IsRecording(kind)) continue;
            if (kind == CRealSession::kMotion) {
                session.StopMotionRecord();
            } else {
                session.StopAlarmRecord();
            }
            // A trigger that still stands records again once a root is in use.
            session.TriggerOf(kind).waiting = true;
            ReportClosedFiles(session, 1);
        }
    }
}

// ---- rotation -----------------------------------------------------------------------------------

void CMonitorMdl::StartRotationThread() {
    tavro::MutexLock lock(&m_rotationMutex);
    if (m_rotation != nullptr && m_rotation->isRunning()) return;
    if (m_rotation == nullptr) {
        m_rotation = std::make_unique<CMyThread>();
        tavro::NameThread(m_rotation.get(), "rotation");
    }
    m_rotationStop.store(false);
    m_rotation->SetCallBack(&CMonitorMdl::RotationThreadProc, this);
    m_rotation->StartThread();
}

void CMonitorMdl::StopRotationThread() {
    tavro::MutexLock lock(&m_rotationMutex);
    {
        tavro::MutexLock wait(&m_rotationWaitMutex);
        m_rotationStop.store(true);
    }
    m_rotationWake.SignalAll();
    if (m_rotation != nullptr) m_rotation->wait();
    m_rotation.reset();
}

void TAVRO_CALL CMonitorMdl::RotationThreadProc(void *user) {
    auto *self = static_cast<CMonitorMdl *>(user);
    while (!self->m_rotationStop.load()) {
        self->RotateRecords();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(tavro::Clock::ScaledMs(kRotationPauseMs));
        tavro::MutexLock lock(&self->m_rotationWaitMutex);
        while (!self->m_rotationStop.load() && self->m_rotationWake.WaitUntil(&self->m_rotationWaitMutex, deadline)) {
        }
    }
}

void CMonitorMdl::RotateRecords() {
    const int64_t nowTick = tavro::Clock::TickMs();
    const QDateTime now = tavro::Clock::NowLocal();
    const int64_t nowSecs = now.toSecsSinceEpoch();
    const bool recordPlan = tavro::IsRecordPlanClient();
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    const int32_t clientType = recordPlan ? TavroClientType_RecordPlan : TavroClientType_Kelpa;
    const int64_t planMs = int64_t{store->PlanFileMinutes(clientType)} * 60 * 1000;
    const int64_t manualMs = int64_t{kManualRotationMinutes} * 60 * 1000;
    const int64_t alarmDelaySecs = recordPlan ? store->PlanConfig().AlarmRecordDelayTime : 0;

    tavro::MutexLock lock(&m_mapMutex);
    for (auto &entry : m_sessions) {
        CRealSession &session = *entry.second;
        // 0. Files that ended by themselves since the last turn (a failed write, an H.265 switch); a
        // manual recording whose recorder stopped at a failed write ends here, and its window with it.
        session.TakeEndedRecordings();
        ReportClosedFiles(session, 0);
        // 1. Manual files are cut every three minutes and go on in the same folder.
        if (session.IsManualRecording() && nowTick - session.RecordStartTick(CRealSession::kManual) >= manualMs) {
            const QString folder = session.RecordFolder(CRealSession::kManual);
            session.StopManualRecord();
            const bool restarted = session.StartManualRecord(0, folder);
            if (!restarted) {
                CWriteLogThread::Log(QStringLiteral("manual recording of device %1 channel %2 could not go on in %3")
                                         .arg(session.DeviceId())
                                         .arg(session.Channel() + 1)
                                         .arg(folder));
                if (CDataCenter *dc = CDataCenter::Existing())
                    dc->SetRecordingFlag(tavro::DeviceChannelKey(session.DeviceId(), session.Channel()), 0);
            }
            ReportClosedFiles(session, restarted ? 1 : 0);
        }
        // 2. Plan files end at their length and go on at once in the current record path, which
        // the storage thread moves to a root with room; the plan thread still ends the recording
        // when its period is over, and starts it again after a restart that failed.
        // A file close to the AVI size limit goes on in the next file the same way.
        if (session.IsPlanRecording() && (nowTick - session.RecordStartTick(CRealSession::kPlan) >= planMs ||
                                          session.RecordFileFull(CRealSession::kPlan))) {
            const QString folder = store->RecordPath();
            session.StopPlanRecord();
            const bool restarted = !folder.isEmpty() && session.StartPlanRecord(folder);
            // Without a record path no root has room, which the storage thread reports itself.
            if (!restarted && !folder.isEmpty()) LogPlanStartFailure(session.DeviceId(), session.Channel(), folder);
            ReportClosedFiles(session, restarted ? 1 : 0);
        }
        if (!recordPlan) continue;
        // 3. The record-plan client's motion and alarm recordings.
        for (const int32_t kind : {kTriggerMotion, kTriggerAlarm}) {
            const CRealSession::RecordKind slot = TriggerKind(kind);
            if (!session.IsRecording(slot)) continue;
            RecordPlanTime schedule{};
            const bool inside =
                ScheduleOf(session.DeviceId(), session.Channel(), &schedule) && CheckSchedule(schedule, now, kind) == 0;
            CRealSession::Trigger &trigger = session.TriggerOf(slot);
            auto stop = [&] {
                if (slot == CRealSession::kMotion) {
                    session.StopMotionRecord();
                } else {
                    session.StopAlarmRecord();
                }
            };
            if (nowTick - session.RecordStartTick(slot) >= planMs || !inside || session.RecordFileFull(slot)) {
                stop();
                bool restarted = false;
                if (inside) {
                    const QString path = store->RecordPath();
                    restarted = !path.isEmpty() && (slot == CRealSession::kMotion ? session.StartMotionRecord(path)
                                                                                  : session.StartAlarmRecord(path));
                    // Without a root in use now, a trigger that stands waits for one.
                    trigger.waiting = !restarted;
                }
                // A restart that failed is a final stop; the other stops keep the rotation's value.
                ReportClosedFiles(session, inside && !restarted ? 0 : 1);
            } else if (trigger.count == 0 && nowSecs - trigger.endTime >= alarmDelaySecs) {
                stop();
                ReportClosedFiles(session, 1);
            }
        }
        // 4. Triggers that wait for a recording root start their recordings once one is in use.
        StartWaitingTriggers(&session);
    }
}
