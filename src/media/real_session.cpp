#include "media/real_session.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/live_front.h"
#include "common/play_window.h"
#include "common/records.h"
#include "common/text_utils.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/record_journal.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "media/decode_channel.h"
#include "media/decode_channel_manager.h"
#include "media/record_notice.h"

namespace {

// Sizes of the two configuration blocks of the stream-parameter step.
constexpr int32_t kSystemFunctionCommand = 9;
constexpr int32_t kSystemFunctionSize = 202;
constexpr int32_t kSystemFunctionFisheyeByte = 170;
constexpr int32_t kStreamParamCommand = 145;
constexpr int32_t kStreamParamSize = 264;
constexpr int32_t kStreamParamOffset = 32;

// The maker's families and ONVIF: their devices carry the stream parameter, and their recordings
// are AVI files.
bool IsMakerOrOnvif(int32_t vendor) {
    static constexpr int32_t kTypes[] = {VendorType_Maker, VendorType_Onvif, VendorType_Maker8, VendorType_Maker9,
                                         VendorType_Maker10};
    for (int32_t t : kTypes)
        if (t == vendor) return true;
    return false;
}

// The extra login used by windows 320-383 (second) and 384-447 (third), or null for other windows.
int32_t *ExtraLoginSlot(DeviceInfo *device, int32_t window) {
    if (tavro::IsSecondLoginWindow(window)) return &device->SecondLoginHandle;
    if (tavro::IsThirdLoginWindow(window)) return &device->ThirdLoginHandle;
    return nullptr;
}

CDeviceInfoManager *Store() { return CDeviceInfoManager::Existing(); }

// The alarm linkage may bind a window on another thread just before it opens it.
constexpr int kWindowLookupTries = 5;
constexpr int64_t kWindowLookupPauseMs = 5;

CPlayWindow *LookUpLiveWindow(int32_t window) {
    IHostLink *hub = tavro::HostLink().Existing();
    if (hub == nullptr) return nullptr;
    for (int i = 0; i < kWindowLookupTries; ++i) {
        if (CPlayWindow *wnd = hub->GetLiveWindow(window)) return wnd;
        if (i + 1 < kWindowLookupTries) tavro::Clock::SleepMs(kWindowLookupPauseMs);
    }
    return nullptr;
}

}  // namespace

ISocketInterFace *CRealSession::SessionFor(int32_t vendorType) { return GetSocketInterFace(0, vendorType); }

CRealSession::CRealSession(int32_t deviceId, int32_t channel, int32_t window)
    : m_deviceId(deviceId), m_channel(channel), m_window(window) {}

CRealSession::~CRealSession() {
    if (HasStream()) CloseVideo();
}

void CRealSession::Raise(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4) {
    // Under the module's session-map mutex the event waits for the mutex to go.
    tavro::RaiseAfterLocks(category, code, v1, v2, v3, v4);
}

CDecodeChannel *CRealSession::CurrentChannel() const {
    const int32_t window = CurrentWindow();
    if (window < 0) return nullptr;
    return CDecodeChannelManager::Instance()->GetChannel(window);
}

void CRealSession::ShutChannel(CDecodeChannel *channel, HWND_T hwnd) {
    if (channel == nullptr) return;
    channel->DisplayRegion(hwnd, DecodePoint{0, 0}, DecodePoint{0, 0}, 0, 0, false);
    channel->StopPreview();
    channel->close();
}

int32_t CRealSession::ApplyStreamParam(DeviceInfo *device, int32_t loginHandle, CDecodeChannel *channel) {
    if (!IsMakerOrOnvif(device->Vendor)) return 0;
    ISocketInterFace *socket = SessionFor(device->Vendor);
    if (socket == nullptr) return 0;
    uint8_t system[kSystemFunctionSize];
    std::memset(system, 0, sizeof system);
    int32_t returned = 0;
    const int32_t systemRead =
        socket->GetDevConfig(loginHandle, 0, kSystemFunctionCommand, -1, system, kSystemFunctionSize, &returned, false);
    if (systemRead < 1 || system[kSystemFunctionFisheyeByte] == 0) return 0;
    uint8_t block[kStreamParamSize];
    std::memset(block, 0, sizeof block);
    returned = 0;
    if (socket->GetDevConfig(loginHandle, 0, kStreamParamCommand, 0, block, kStreamParamSize, &returned, false) < 1)
        return 0;
    int32_t value = 0;
    std::memcpy(&value, block + kStreamParamOffset, sizeof value);
    channel->SetPlayParam(value);
    return value;
}

bool CRealSession::OpenVideo(HWND_T hwnd, int32_t window) {
    m_currentWindow.store(window, std::memory_order_release);
    m_hwnd = hwnd;
    DeviceInfo *device =
        CDataCenter::Instance() != nullptr ? CDataCenter::Instance()->GetDeviceInfo(m_deviceId) : nullptr;
    if (device == nullptr) return false;
    // The login module rewrites the record (vendor, login handle) under the device lock at each
    // relogin: the open works from a copy taken under it.
    DeviceInfo record;
    {
        CDeviceInfoManager::DeviceLock lock(Store());
        record = *device;
    }
    const int32_t vendor = record.Vendor;
    ISocketInterFace *socket = SessionFor(vendor);
    CDecodeChannel *channel = CDecodeChannelManager::Instance()->GetChannel(window);
    if (socket == nullptr || channel == nullptr) return false;

    CDataCenter *dc = CDataCenter::Instance();
    if (dc->GetClientType() == TavroClientType_RecordPlan) {
        if (HasStream()) {
            socket->DisconnectChanel(m_streamHandle, record.LoginHandle, m_channel);
            m_streamHandle = 0;
            channel->ReleaseFrameParser();
        }
        channel->CreateFrameParser();
        channel->SetDecoderType(vendor);
        const int32_t result =
            socket->ConnectChanel(record.LoginHandle, m_channel, m_stream, hwnd, &CRealSession::RealDataCallBack, this);
        qCInfo(lcTavroMedia) << "FUN_RECORDPLAN pSocket->ConnectChanel() result = " << result;
        qCInfo(lcTavroMedia) << "pChannel type " << channel->GetDecoderType();
        if (!IsValidHandle(result)) {
            channel->DisplayRegion(hwnd, DecodePoint{0, 0}, DecodePoint{0, 0}, 0, 0, false);
            CDecodeChannelManager::Instance()->ReleaseChannel(window);
            return false;
        }
        m_streamHandle = result;
        m_loginHandle = record.LoginHandle;
        ApplyStreamParam(&record, m_loginHandle, channel);
        return true;
    }

    channel->SetHwnd(hwnd);
    channel->SetPlayMode(m_playMode != 0 ? 1 : 0);
    const bool opened = channel->open(vendor, true);
    qCInfo(lcTavroMedia) << "pChannel->open() result = " << opened;
    if (!opened) return false;
    const bool previewing = channel->StartPreview();
    qCInfo(lcTavroMedia) << "pChannel->StartPreview() result = " << previewing;
    if (!previewing) {
        channel->DisplayRegion(hwnd, DecodePoint{0, 0}, DecodePoint{0, 0}, 0, 0, false);
        channel->close();
        return false;
    }

    int32_t loginHandle = record.LoginHandle;
    int32_t *extraSlot = ExtraLoginSlot(device, window);
    if (extraSlot != nullptr) {
        int32_t extraHandle;
        {
            CDeviceInfoManager::DeviceLock lock(Store());
            extraHandle = *extraSlot;
        }
        if (!IsValidHandle(extraHandle)) {
            DeviceInfo copy;
            {
                CDeviceInfoManager::DeviceLock lock(Store());
                copy = *device;
            }
            DeviceInfo live = copy;
            const int32_t extra = socket->ConnectDevice(copy, &live);
            CDeviceInfoManager::DeviceLock lock(Store());
            // A failed login leaves no handle behind: the next open of the range tries again.
            *extraSlot = IsValidHandle(extra) ? extra : 0;
            extraHandle = *extraSlot;
        }
        loginHandle = extraHandle;
        // Without its own login the window has nothing to connect over.
        if (!IsValidHandle(loginHandle)) {
            ShutChannel(channel, hwnd);
            return false;
        }
    }

    if (HasStream()) {
        socket->DisconnectChanel(m_streamHandle, m_loginHandle, m_channel);
        m_streamHandle = 0;
    }
    channel->SetFluencylevel(dc->GetFluencyLevel());
    const int32_t result =
        socket->ConnectChanel(loginHandle, m_channel, m_stream, hwnd, &CRealSession::RealDataCallBack, this);
    qCInfo(lcTavroMedia) << "pSocket->ConnectChanel() result = " << result;
    if (!IsValidHandle(result)) {
        ShutChannel(channel, hwnd);
        if (extraSlot != nullptr && IsValidHandle(loginHandle)) {
            // A stale extra login (the device dropped and came back) must not block later opens:
            // drop it so that the next open logs in afresh.
            socket->DisconnectDevice(loginHandle);
            CDeviceInfoManager::DeviceLock lock(Store());
            if (*extraSlot == loginHandle) *extraSlot = 0;
        }
        return false;
    }
    m_streamHandle = result;
    m_loginHandle = loginHandle;
    const int32_t param = ApplyStreamParam(&record, loginHandle, channel);
    Raise(EVENT_WINDOW, EVT_WND_STREAM_OPENED, m_deviceId, param != 0 ? 1 : 0, Window());
    return true;
}

int32_t CRealSession::CloseVideo() {
    DeviceInfo *device =
        CDataCenter::Instance() != nullptr ? CDataCenter::Instance()->GetDeviceInfo(m_deviceId) : nullptr;
    if (device == nullptr) return CloseOver(nullptr, 0, CurrentWindow(), m_hwnd);
    const int32_t login = m_loginHandle != 0 ? m_loginHandle : device->LoginHandle;
    ISocketInterFace *socket = SessionFor(device->Vendor);
    // A stream whose vendor session is gone cannot be disconnected.
    if (socket == nullptr && HasStream()) {
        CloseOver(nullptr, 0, CurrentWindow(), m_hwnd);
        return -100;
    }
    return CloseOver(socket, login, CurrentWindow(), m_hwnd);
}

int32_t CRealSession::CloseOver(ISocketInterFace *socket, int32_t loginHandle, int32_t window, HWND_T hwnd) {
    int32_t result = 0;
    if (socket != nullptr && HasStream() && !socket->DisconnectChanel(m_streamHandle, loginHandle, m_channel))
        result = -100;
    if (window >= 0) {
        if (CDecodeChannel *channel = CDecodeChannelManager::Instance()->GetChannel(window)) {
            ShutChannel(channel, hwnd);
            channel->ReleaseFrameParser();
        }
    }
    Reset();
    return result;
}

bool CRealSession::OpenVideoByLogin(int32_t window, int32_t channelNo, int32_t loginHandle, int32_t stream) {
    m_currentWindow.store(window, std::memory_order_release);
    CPlayWindow *wnd = LookUpLiveWindow(window);
    if (wnd == nullptr) return false;
    if (wnd->GetWndType() == PlayWndType_Live) {
        if (ILiveFront *front = tavro::LiveFrontLink().Instance()) front->StopPreviewByWnd(window, 0);
    }
    const HWND_T hwnd = wnd->GetWndHandle();
    ISocketInterFace *socket = SessionFor(VendorType_Maker);
    CDecodeChannel *channel = CDecodeChannelManager::Instance()->GetChannel(window);
    CDataCenter *dc = CDataCenter::Instance();
    if (socket == nullptr || channel == nullptr || dc == nullptr) return false;
    m_hwnd = hwnd;
    m_stream = stream;

    auto disconnectOld = [&] {
        if (!HasStream()) return;
        socket->DisconnectChanel(m_streamHandle, m_loginHandle, m_channel);
        m_streamHandle = 0;
    };

    if (dc->GetClientType() == TavroClientType_RecordPlan) {
        if (HasStream()) {
            disconnectOld();
            channel->ReleaseFrameParser();
        }
        channel->CreateFrameParser();
        const int32_t result =
            socket->ConnectChanel(loginHandle, channelNo, stream, hwnd, &CRealSession::RealDataCallBack, this);
        qCInfo(lcTavroMedia) << "pSocket->ConnectChanel() result = " << result;
        if (!IsValidHandle(result)) {
            channel->DisplayRegion(hwnd, DecodePoint{0, 0}, DecodePoint{0, 0}, 0, 0, false);
            CDecodeChannelManager::Instance()->ReleaseChannel(window);
            return false;
        }
        m_streamHandle = result;
        m_loginHandle = loginHandle;
        m_channel = channelNo;
        return true;
    }

    channel->SetHwnd(hwnd);
    channel->SetPlayMode(m_playMode != 0 ? 1 : 0);
    if (!channel->open(VendorType_Maker, true)) return false;
    if (!channel->StartPreview()) {
        ShutChannel(channel, hwnd);
        return false;
    }
    disconnectOld();
    channel->SetFluencylevel(dc->GetFluencyLevel());
    const int32_t result =
        socket->ConnectChanel(loginHandle, channelNo, stream, hwnd, &CRealSession::RealDataCallBack, this);
    qCInfo(lcTavroMedia) << "pSocket->ConnectChanel() result = " << result;
    if (!IsValidHandle(result)) {
        ShutChannel(channel, hwnd);
        return false;
    }
    m_streamHandle = result;
    m_loginHandle = loginHandle;
    m_channel = channelNo;
    return true;
}

int32_t CRealSession::CloseVideoByLogin(int32_t loginHandle, int32_t window) {
    IHostLink *hub = tavro::HostLink().Existing();
    CPlayWindow *wnd = hub != nullptr ? hub->GetLiveWindow(window) : nullptr;
    const HWND_T hwnd = wnd != nullptr ? wnd->GetWndHandle() : 0;
    ISocketInterFace *socket = SessionFor(VendorType_Maker);
    if (socket == nullptr && HasStream()) {
        CloseOver(nullptr, 0, window, hwnd);
        return -100;
    }
    return CloseOver(socket, loginHandle, window, hwnd);
}

void CRealSession::Reset() {
    m_streamHandle = 0;
    m_loginHandle = 0;
    m_stream = 0;
    m_manualRecording = false;
    m_playMode = 0;
    m_sounding = false;
    m_lastWidth.store(0);
    m_lastHeight.store(0);
    m_currentWindow.store(-1, std::memory_order_release);
}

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

void CRealSession::NoteClosed(RecordKind kind, const QString &path, int64_t stopTime) {
    const Recording &r = m_records[kind];
    ClosedRecordFile file;
    switch (kind) {
        case kManual: file.recordType = RecordFile_Manual; break;
        case kPlan: file.recordType = PlanFileType(); break;
        case kMotion: file.recordType = RecordFile_Motion; break;
        case kAlarm: file.recordType = RecordFile_Alarm; break;
        default: break;
    }
    file.manual = kind == kManual ? 1 : 0;
    file.startTime = r.startTime;
    file.stopTime = stopTime < 0 ? r.stopTime : stopTime;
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
            r.startTime = tavro::Clock::NowLocal().toSecsSinceEpoch();
            r.startTick = tavro::Clock::TickMs();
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
    r.stopTime = tavro::Clock::NowLocal().toSecsSinceEpoch();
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
    // Noted also when no file is left: the window records no more either way.
    NoteClosed(kManual, path);
    m_closed.back().ended = ended;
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
    const std::vector<std::string> ended = channel->TakeEndedFiles(SlotOf(kind));
    // Journaled before the AVI it follows is noted: the index of that AVI takes the AVI's journal
    // row, and the raw file must not be left out of the journal in between.
    JournalH265Turn(kind, channel);
    if (ended.empty()) return;
    const int64_t now = tavro::Clock::NowLocal().toSecsSinceEpoch();
    for (const std::string &path : ended) NoteClosed(kind, QString::fromLocal8Bit(path.c_str()), now);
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
        CDeviceInfoManager::DeviceLock lock(Store());
        vendor = device->Vendor;
        std::memcpy(name, device->Name, sizeof device->Name);
    }
    QString head = fileFolder + QStringLiteral("/Ch%1_").arg(m_channel + 1);
    while (head.contains(QLatin1String("//"))) head.replace(QLatin1String("//"), QLatin1String("/"));
    // The device name takes what the host's record of a file leaves of the path: every file
    // recorded here can be handed to the host.
    const int room = kLongestRecordFilePath - static_cast<int>(head.toLocal8Bit().size()) - 1 - kLongestRecordFileName;
    // (A record path that leaves no room is refused before it gets here; the caller logs a start
    // that failed.)
    const QString safeName = SafeNamePart(QString::fromLocal8Bit(name));
    const QString namePart = FitNamePart(safeName, room);
    const bool fits = room >= 0 && (!namePart.isEmpty() || safeName.isEmpty());
    const QString target = head + namePart;
    bool ok = false;
    const bool running = SlotRecording(channel, kind);
    if (running) {
        ok = true;
    } else if (!fits) {
        ok = false;
    } else if (channel != nullptr && QDir().mkpath(target)) {
        const QString file =
            NewFileName(target, IsMakerOrOnvif(vendor) ? QStringLiteral(".avi") : QStringLiteral(".h264"));
        const QByteArray path = (target + QLatin1Char('/') + file).toLocal8Bit();
        if (!file.isEmpty()) {
            ok = kind == kPlan     ? channel->StartPlanRecord(path.constData())
                 : kind == kMotion ? channel->StartMotionRecord(path.constData())
                                   : channel->StartAlarmRecord(path.constData());
        }
        if (ok) {
            r.fileName = file;
            r.fileFolder = target;
            r.startTime = tavro::Clock::NowLocal().toSecsSinceEpoch();
            r.startTick = tavro::Clock::TickMs();
            r.h265Journaled = false;
            JournalOpened(kind, target + QLatin1Char('/') + file);
        }
    }
    if (ok != r.on) Raise(EVENT_WINDOW, EVT_WND_RECORD_STATE, m_deviceId, m_channel, Window(), ok ? 1 : 0);
    r.on = ok;
    return ok;
}

bool CRealSession::StopSlotRecord(RecordKind kind) {
    Recording &r = m_records[kind];
    r.on = false;
    r.stopTime = tavro::Clock::NowLocal().toSecsSinceEpoch();
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr) return false;
    int32_t h265 = 0;
    const bool closed = kind == kPlan     ? channel->StopPlanRecord(&h265)
                        : kind == kMotion ? channel->StopMotionRecord(&h265)
                                          : channel->StopAlarmRecord(&h265);
    // Files the slot ended before the stop (the AVI an H.265 switch kept, a file a failed write
    // ended) come first; taken after the stop, none can slip in between.
    const std::vector<std::string> ended = channel->TakeEndedFiles(SlotOf(kind));
    for (const std::string &path : ended) NoteClosed(kind, QString::fromLocal8Bit(path.c_str()));
    if (closed && h265 != 0 && !r.fileName.isEmpty()) {
        // The stream turned out to be H.265: the file that was closed is the raw one of that name.
        r.fileName = r.fileName.left(r.fileName.size() - 3) + QStringLiteral("h265");
    }
    if (closed) NoteClosed(kind, r.fileFolder + QLatin1Char('/') + r.fileName);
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

bool CRealSession::SetHwnd(HWND_T hwnd) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || !channel->IsOpened()) return false;
    m_hwnd = hwnd;
    return channel->SetHwnd(hwnd);
}

bool CRealSession::SetColorInfo(int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || !channel->IsOpened()) return false;
    return channel->SetColorInfo(brightness, contrast, saturation, hue);
}

bool CRealSession::Capture(const char *path) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || path == nullptr) return false;
    const QString text = QString::fromLocal8Bit(path);
    const int cut = std::max(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\')));
    if (cut > 0) QDir().mkpath(text.left(cut));
    return channel->Capture(path);
}

bool CRealSession::OpenSound() {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr) return false;
    m_sounding = channel->OpenSound();
    return m_sounding;
}

bool CRealSession::CloseSound() {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr) return false;
    const bool closed = channel->CloseSound();
    if (closed) m_sounding = false;
    return closed;
}

bool CRealSession::DisplayRegion(HWND_T hwnd, const DecodePoint &first, const DecodePoint &second, int32_t valueA,
                                 int32_t valueB, bool on) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || !channel->IsOpened()) return false;
    return channel->DisplayRegion(hwnd, first, second, valueA, valueB, on);
}

bool CRealSession::SetVolume(int32_t level) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr) return false;
    return channel->SetVolume(static_cast<uint16_t>(level * 0xFFFF / 10));
}

bool CRealSession::GetVolume(int32_t *level) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || level == nullptr) return false;
    int32_t value = channel->GetVolume() * 10 / 0xFFFF;
    // A raw volume that rounds down below the top step reads one step higher (0 reads as 1).
    if (value < 10) ++value;
    *level = value;
    return true;
}

bool CRealSession::SetPlayRenderStatus(bool on) {
    CDecodeChannel *channel = CurrentChannel();
    return channel != nullptr && channel->SetPlayRenderStatus(on);
}

bool CRealSession::SetFluencylevel(int32_t level) {
    CDecodeChannel *channel = CurrentChannel();
    return channel != nullptr && channel->SetFluencylevel(level);
}

int32_t TAVRO_CALL CRealSession::RealDataCallBack(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length,
                                                  void *user) {
    if (user != nullptr) static_cast<CRealSession *>(user)->OnRealData(handle, dataType, data, length);
    return 0;
}

void CRealSession::OnRealData(int32_t, int32_t dataType, const uint8_t *data, int32_t length) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || data == nullptr || length <= 0) return;
    channel->InputData(data, static_cast<uint32_t>(length), dataType, 0, 0, false);
    int32_t width = 0;
    int32_t height = 0;
    if (!channel->GetVideoSize(&width, &height)) return;
    if (width == m_lastWidth.load() && height == m_lastHeight.load()) return;
    m_lastWidth.store(width);
    m_lastHeight.store(height);
    // Raised on the stream thread, which holds no lock of the module.
    if (IHostLink *hub = tavro::HostLink().Existing())
        hub->NotifyHost(EVENT_WINDOW, EVT_WND_PICTURE_SIZE, Window(), width, height);
}
