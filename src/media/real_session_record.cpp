// The local recording of a live session: the manual recording of its window and the plan, motion
// and alarm slots of its decoding channel, the files they close and their index rows.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "common/clock.h"
#include "common/logic_message.h"
#include "common/records.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/record_journal.h"
#include "data/record_setting_store.h"
#include "media/decode_channel.h"
#include "media/real_session.h"
#include "media/record_notice.h"

std::vector<ClosedRecordFile> CRealSession::StopAllRecordings() {
    // Manual, plan, motion and alarm, in that order; each stop notes the file it closed.
    if (m_manualRecording) StopManualRecord();
    StopPlanRecord();
    StopMotionRecord();
    StopAlarmRecord();
    return TakeClosedFiles();
}

std::vector<ClosedRecordFile> CRealSession::TakeClosedFiles() {
    std::vector<ClosedRecordFile> closed;
    closed.swap(m_closed);
    return closed;
}

int32_t CRealSession::PlanFileType() { return tavro::IsRecordPlanClient() ? RecordFile_Timed : RecordFile_Manual; }

QString CRealSession::NewFileName(const QString &fileFolder, const QString &extension) {
    QDateTime when = tavro::Clock::NowLocal();
    const QDir dir(fileFolder);
    // Names repeat when the clock falls back; a file that exists is never written again.
    for (int i = 0; i < 100000; ++i) {
        const QString name = when.toString(QStringLiteral("yyyyMMddhhmmsszzz")) + extension;
        if (!QFileInfo::exists(dir.filePath(name))) return name;
        when = when.addMSecs(1);
    }
    return QString();
}

void CRealSession::MarkStart(Recording &r) {
    // The wall clock first: a pause between the two readings makes the times early, never late.
    r.startWallMs = tavro::Clock::NowLocal().toMSecsSinceEpoch();
    r.startMonoMs = tavro::MonotonicMs();
    r.startTime = r.startWallMs / 1000;
    r.startTick = tavro::Clock::TickMs();
    const bool continues = r.lastRowMonoMs >= 0 && r.startMonoMs - r.lastRowMonoMs < kContinuesWithinMs;
    r.continuesFromMs = continues ? r.lastRowEndMs : -1;
}

int64_t CRealSession::WallNowMs(const Recording &r) { return r.startWallMs + (tavro::MonotonicMs() - r.startMonoMs); }

void CRealSession::NoteClosed(RecordKind kind, const QString &path, const RecordedSpan &span, int64_t stopMs) {
    Recording &r = m_records[kind];
    ClosedRecordFile file;
    switch (kind) {
        case kManual: file.recordType = RecordFile_Manual; break;
        case kPlan: file.recordType = PlanFileType(); break;
        case kMotion: file.recordType = RecordFile_Motion; break;
        case kAlarm: file.recordType = RecordFile_Alarm; break;
        default: break;
    }
    file.manual = kind == kManual ? 1 : 0;
    // A row spans the seconds of the file's pictures, from the second of its first to the end of
    // its last, so that a seek into a file lands where its pictures are, not before its first one
    // (a file opens before its first key picture). A file that goes on from the one before (a cut
    // at the package time, the ".h265" file of a turn) starts where that one's row ends: the rows
    // of the files a recording is cut into meet, also when the pictures paused at the cut.
    int64_t fromMs = span.Known() ? span.firstMs : r.startWallMs;
    if (r.continuesFromMs >= 0) fromMs = std::min(fromMs, r.continuesFromMs);
    const int64_t toMs = std::max(fromMs, span.Known() ? span.lastMs : (stopMs >= 0 ? stopMs : r.stopMs));
    file.startTime = fromMs / 1000;
    file.stopTime = std::max(file.startTime + 1, (toMs + 999) / 1000);
    r.continuesFromMs = -1;
    r.lastRowEndMs = toMs;
    r.lastRowMonoMs = tavro::MonotonicMs();
    file.path = path;
    file.folder = r.folder;
    m_closed.push_back(file);
}

void CRealSession::JournalOpened(RecordKind kind, const QString &path) {
    const Recording &r = m_records[kind];
    LocalRecordInfo record{};
    record.DevID = static_cast<uint32_t>(m_deviceId);
    record.Channel = static_cast<uint16_t>(m_channel);
    record.Wnd = static_cast<uint16_t>(Window());
    record.Type = static_cast<uint8_t>(kind == kManual   ? RecordFile_Manual
                                       : kind == kPlan   ? PlanFileType()
                                       : kind == kMotion ? RecordFile_Motion
                                                         : RecordFile_Alarm);
    record.StartTime = r.startTime;
    if (!CopyTextField(record.FilePath, path.toLocal8Bit().constData())) return;
    tavro::RecordJournal::Opened(record);
}

bool CRealSession::StartManualRecord(int32_t mode, const QString &folder) {
    Recording &r = m_records[kManual];
    r.folder = folder;
    const QString fileFolder = folder + QLatin1Char('/') + QString::number(Window() + 1);
    CDataCenter *dc = CDataCenter::Instance();
    CDecodeChannel *channel = CurrentChannel();
    bool ok = false;
    if (dc != nullptr && dc->GetDeviceInfo(m_deviceId) != nullptr && channel != nullptr && QDir().mkpath(fileFolder)) {
        const QString name = NewFileName(fileFolder, QStringLiteral(".avi"));
        ok = !name.isEmpty() &&
             channel->StartManualRecord((fileFolder + QLatin1Char('/') + name).toLocal8Bit().constData(), mode);
        if (ok) {
            r.fileName = name;
            r.fileFolder = fileFolder;
            MarkStart(r);
            JournalOpened(kManual, fileFolder + QLatin1Char('/') + name);
        }
    }
    m_manualRecording = ok;
    r.on = ok;
    return ok;
}

void CRealSession::StopManualRecord() { FinishManualRecord(false); }

void CRealSession::FinishManualRecord(bool ended) {
    Recording &r = m_records[kManual];
    const bool was = r.on || m_manualRecording;
    m_manualRecording = false;
    r.on = false;
    r.stopMs = WallNowMs(r);
    CDecodeChannel *channel = CurrentChannel();
    const bool stopped = channel != nullptr && channel->StopManualRecord();
    if (!was) return;
    const QString path = r.fileFolder + QLatin1Char('/') + r.fileName;
    // The recorder could not finish the file (or got no key frame and removed it). A file it
    // leaves holds what was recorded and is indexed all the same. (A plain manual file that a
    // failed write closed was reported by the channel then.)
    if (!stopped && QFileInfo(path).isFile()) {
        const QString text = ended ? QStringLiteral("manual recording ended, a write to its file failed: %1").arg(path)
                                   : QStringLiteral("manual recording file not finished whole: %1").arg(path);
        CWriteLogThread::Log(text);
        tavro::PostRecordFailure(text);
    }
    // Noted also when no file is left: the window records no more either way. The player's
    // recorder tells nothing of its pictures' times: the row spans the recording, up to where its
    // pictures end when a write to its file failed.
    NoteClosed(kManual, path);
    m_closed.back().ended = ended;
    m_closed.back().measured = ended || !stopped;
}

bool CRealSession::SlotRecording(CDecodeChannel *channel, RecordKind kind) {
    if (channel == nullptr) return false;
    return kind == kPlan     ? channel->IsPlanRecording()
           : kind == kMotion ? channel->IsMotionRecording()
                             : channel->IsAlarmRecording();
}

void CRealSession::CollectEnded(RecordKind kind) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr) return;
    if (m_records[kind].on && !SlotRecording(channel, kind)) {
        StopSlotRecord(kind);
        return;
    }
    const std::vector<EndedRecordFile> ended = channel->TakeEndedFiles(SlotOf(kind));
    // Journaled before the AVI it follows is noted: the index of that AVI takes the AVI's journal
    // row, and the raw file must not be left out of the journal in between.
    JournalH265Turn(kind, channel);
    if (ended.empty()) return;
    const int64_t nowMs = WallNowMs(m_records[kind]);
    for (const EndedRecordFile &file : ended)
        NoteClosed(kind, QString::fromLocal8Bit(file.path.c_str()), file.span, nowMs);
    // The recording goes on in the file a turn to H.265 opened.
    if (SlotRecording(channel, kind)) m_records[kind].continuesFromMs = m_records[kind].lastRowEndMs;
}

void CRealSession::JournalH265Turn(RecordKind kind, CDecodeChannel *channel) {
    Recording &r = m_records[kind];
    if (!r.on || r.h265Journaled || !r.fileName.endsWith(QLatin1String(".avi"))) return;
    // The slot writes the ".h265" file of its AVI name once the stream turned to H.265 (the AVI is
    // kept or removed then); a slot that no longer records has no file to journal.
    const QString raw =
        r.fileFolder + QLatin1Char('/') + r.fileName.left(r.fileName.size() - 3) + QStringLiteral("h265");
    if (!SlotRecording(channel, kind) || !QFileInfo::exists(raw)) return;
    r.h265Journaled = true;
    JournalOpened(kind, raw);
}

void CRealSession::TakeEndedRecordings() {
    CDecodeChannel *channel = CurrentChannel();
    if (m_manualRecording && channel != nullptr && channel->ManualRecordEnded()) FinishManualRecord(true);
    for (RecordKind kind : {kPlan, kMotion, kAlarm}) CollectEnded(kind);
}

bool CRealSession::RecordFileFull(RecordKind kind) {
    CDecodeChannel *channel = CurrentChannel();
    return kind != kManual && m_records[kind].on && channel != nullptr && channel->RecordFileFull(SlotOf(kind));
}

bool CRealSession::StartSlotRecord(RecordKind kind, const QString &folder, const QString &fileFolder) {
    // A recording that ended by itself is taken in first, with its own times.
    CollectEnded(kind);
    Recording &r = m_records[kind];
    r.folder = folder;
    CDataCenter *dc = CDataCenter::Instance();
    DeviceInfo *device = dc != nullptr ? dc->GetDeviceInfo(m_deviceId) : nullptr;
    if (device == nullptr) return false;
    CDecodeChannel *channel = CurrentChannel();
    int32_t vendor = 0;
    char name[sizeof device->Name + 1] = {};
    {
        CDeviceInfoManager::DeviceLock lock(CDeviceInfoManager::Existing());
        vendor = device->Vendor;
        std::memcpy(name, device->Name, sizeof device->Name);
    }
    // (A record path that leaves no room is refused before it gets here; the caller logs a start
    // that failed.)
    const QString target = CRecordSettingStore::ChannelFolder(fileFolder, m_channel, QString::fromLocal8Bit(name));
    const bool fits = !target.isEmpty();
    bool ok = false;
    const bool running = SlotRecording(channel, kind);
    if (running) {
        ok = true;
    } else if (!fits) {
        ok = false;
    } else if (channel != nullptr && QDir().mkpath(target)) {
        const QString file =
            NewFileName(target, IsMakerOrOnvifVendor(vendor) ? QStringLiteral(".avi") : QStringLiteral(".h264"));
        const QByteArray path = (target + QLatin1Char('/') + file).toLocal8Bit();
        if (!file.isEmpty()) {
            ok = kind == kPlan     ? channel->StartPlanRecord(path.constData())
                 : kind == kMotion ? channel->StartMotionRecord(path.constData())
                                   : channel->StartAlarmRecord(path.constData());
        }
        if (ok) {
            r.fileName = file;
            r.fileFolder = target;
            MarkStart(r);
            r.h265Journaled = false;
            JournalOpened(kind, target + QLatin1Char('/') + file);
            tavro::RecordJournal::MarkRecorded(target + QLatin1Char('/') + file);
        }
    }
    if (ok != r.on) Raise(EVENT_WINDOW, EVT_WND_RECORD_STATE, m_deviceId, m_channel, Window(), ok ? 1 : 0);
    r.on = ok;
    return ok;
}

bool CRealSession::StopSlotRecord(RecordKind kind) {
    Recording &r = m_records[kind];
    r.on = false;
    r.stopMs = WallNowMs(r);
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr) return false;
    // The span of the file the stop closes, taken while the slot still holds it.
    const RecordedSpan span = channel->SlotSpan(SlotOf(kind));
    int32_t h265 = 0;
    const bool closed = kind == kPlan     ? channel->StopPlanRecord(&h265)
                        : kind == kMotion ? channel->StopMotionRecord(&h265)
                                          : channel->StopAlarmRecord(&h265);
    // Files the slot ended before the stop (the AVI an H.265 switch kept, a file a failed write
    // ended) come first; taken after the stop, none can slip in between.
    const std::vector<EndedRecordFile> ended = channel->TakeEndedFiles(SlotOf(kind));
    for (const EndedRecordFile &file : ended) NoteClosed(kind, QString::fromLocal8Bit(file.path.c_str()), file.span);
    // The file the stop closed went on from the one a turn to H.265 ended.
    if (closed && !ended.empty()) r.continuesFromMs = r.lastRowEndMs;
    if (closed && h265 != 0 && !r.fileName.isEmpty()) {
        // The stream turned out to be H.265: the file that was closed is the raw one of that name.
        r.fileName = r.fileName.left(r.fileName.size() - 3) + QStringLiteral("h265");
    }
    if (closed) NoteClosed(kind, r.fileFolder + QLatin1Char('/') + r.fileName, span);
    if (closed || !ended.empty()) Raise(EVENT_WINDOW, EVT_WND_RECORD_STOPPED, m_deviceId, m_channel, Window(), 1);
    return closed;
}

bool CRealSession::StartPlanRecord(const QString &folder) { return StartSlotRecord(kPlan, folder, folder); }
bool CRealSession::StopPlanRecord() { return StopSlotRecord(kPlan); }
bool CRealSession::StartMotionRecord(const QString &folder) {
    const QString motion = folder + QStringLiteral("/Motion");
    return StartSlotRecord(kMotion, motion, motion);
}
bool CRealSession::StopMotionRecord() { return StopSlotRecord(kMotion); }
bool CRealSession::StartAlarmRecord(const QString &folder) {
    const QString alarm = folder + QStringLiteral("/Alarm");
    return StartSlotRecord(kAlarm, alarm, alarm);
}
bool CRealSession::StopAlarmRecord() { return StopSlotRecord(kAlarm); }

// The state queries take in what the slot ended by itself first, so that no recording is marked
// off without its files.
bool CRealSession::IsPlanRecording() {
    CollectEnded(kPlan);
    m_records[kPlan].on = SlotRecording(CurrentChannel(), kPlan);
    return m_records[kPlan].on;
}
bool CRealSession::IsMotionRecording() {
    CollectEnded(kMotion);
    m_records[kMotion].on = SlotRecording(CurrentChannel(), kMotion);
    return m_records[kMotion].on;
}
bool CRealSession::IsAlarmRecording() {
    CollectEnded(kAlarm);
    m_records[kAlarm].on = SlotRecording(CurrentChannel(), kAlarm);
    return m_records[kAlarm].on;
}
