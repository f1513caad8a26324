// The live-video front's answers: the replies to its requests, which bring the window records in
// line with what the live-video module did, and the notifications that the module and the login
// module send it (open results, device status, closed recording files).
#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/monitor_handle.h"
#include "client/monitor_handle_shared.h"
#include "common/bus_codes.h"
#include "common/bus_msg_device.h"
#include "common/bus_msg_live.h"
#include "common/debug_log.h"
#include "common/play_window.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/record_journal.h"
#include "data/storage_manager.h"
#include "media/alarm_link_process.h"
#include "media/record_notice.h"

namespace {

constexpr qint64 kSmallestIndexedFile = 2048;  // files of this size or less hold no picture

// The end of a closed recording as its file holds it: an AVI file plays for the length of its
// frames (a recording cut short by a failed write, or stopped after its last frame, ends earlier
// than its stop); a raw stream file carries no frame count and ended at its stop.
int64_t RecordedEnd(const QString &path, int64_t start, int64_t stop) {
    if (!path.endsWith(QLatin1String(".avi"), Qt::CaseInsensitive)) return stop;
    const tavro::AviFileLength length = tavro::ReadAviFileLength(path);
    if (!length.readable) return stop;
    return start + std::max<int64_t>(1, (length.milliseconds + 500) / 1000);
}

}  // namespace

using namespace tavro_monitor;

// ---- replies ------------------------------------------------------------------------------

namespace {

// Whether a live session still shows the device channel: the live-video module's channel video
// state in the data centre.
bool ChannelStillShown(int32_t deviceId, int32_t channel) {
    CDataCenter *dc = CDataCenter::Existing();
    ChannelVideoState state;
    return dc != nullptr && dc->GetChannelVideoState(tavro::DeviceChannelKey(deviceId, channel), &state) &&
           state.opened != 0;
}

}  // namespace

void CMonitorHandle::OnReply(const LogicMessage &request, const LogicMessage &reply) {
    CAppCenter *hub = CAppCenter::Existing();
    if (hub == nullptr) return;
    switch (request.code) {
        case LOT_Request_CloseVideoByWndNo: {
            // The poster reset the record already; a reset here could hit the same camera opened again.
            const bus::CloseVideoByWndRequest close = bus::CloseVideoByWndRequest::From(request);
            if (ChannelStillShown(close.deviceId, close.channel)) break;
            if (close.window < kFirstExtraLoginWindow) {
                RaiseHostEvent(EVENT_VIDEO, EVT_VIDEO_CLOSED, close.deviceId, close.channel, close.window);
                RaiseHostEvent(EVENT_WINDOW, EVT_WND_CLOSED, close.deviceId, close.channel, close.window);
            }
            break;
        }
        case LOT_Request_CloseVideoByCamera: {
            const bus::DeviceChannelRequest close = bus::DeviceChannelRequest::From(request);
            const int32_t deviceId = close.deviceId;
            const int32_t channel = close.channel;
            CDataCenter *dc = CDataCenter::Existing();
            if (dc == nullptr || dc->GetDeviceInfo(deviceId) == nullptr || ChannelStillShown(deviceId, channel)) break;
            auto closeRecord = [&](CPlayWindow *wnd) {
                if (!ShowsChannel(wnd, deviceId, channel)) return;
                if (wnd->GetWndNo() < kFirstExtraLoginWindow) {
                    RaiseHostEvent(EVENT_WINDOW, EVT_WND_CLOSED, deviceId, channel, wnd->GetWndNo());
                    RaiseHostEvent(EVENT_VIDEO, EVT_VIDEO_CLOSED, deviceId, channel, wnd->GetWndNo());
                }
                wnd->Reset();
            };
            for (int32_t i = 0; i < CPlayWindowRegistry::kLiveWindowCount; ++i) closeRecord(hub->GetLiveWindow(i));
            for (int32_t i = 0; i < CPlayWindowRegistry::kExtraWindowCount; ++i) closeRecord(hub->GetExtraWindow(i));
            break;
        }
        case LOT_Request_CloseVideoByDevID: {
            // The device removal waits for this logout, whatever the close answered.
            const bus::CloseVideoByDeviceRequest close = bus::CloseVideoByDeviceRequest::From(request);
            if (close.logoutFlag != 0) PostLogout(close.deviceId, 0);
            break;
        }
        case LOT_Request_StartManualRecord:
        case LOT_Request_StopManualRecord: {
            const bus::ManualRecordRequest record = bus::ManualRecordRequest::From(request);
            // The live-video module keeps the outcome as the channel's recording flag.
            if (CPlayWindow *wnd = hub->GetLiveWindow(record.window)) {
                CDataCenter *dc = CDataCenter::Existing();
                wnd->SetRecording(dc != nullptr &&
                                  dc->GetRecordingFlag(tavro::DeviceChannelKey(record.deviceId, record.channel)) != 0);
            }
            // The export answered 1 when it posted the start; a start that did not happen is told.
            if (request.code == LOT_Request_StartManualRecord && reply.result != 0) {
                CWriteLogThread::Log(QStringLiteral("Manual recording of window %1 not started, folder = %2")
                                         .arg(record.window)
                                         .arg(QString::fromLocal8Bit(request.text1)));
                RaiseHostEvent(EVENT_WINDOW, EVT_WND_RECORD_STATE, record.deviceId, record.channel, record.window, 0);
            }
            break;
        }
        case LOT_Request_Capture: {
            // Raised only for a picture that was written.
            const bus::CaptureRequest capture = bus::CaptureRequest::From(request);
            if (reply.result == 0)
                RaiseHostEvent(EVENT_WINDOW, EVT_WND_SNAPSHOT, capture.deviceId, capture.channel, capture.window,
                               reinterpret_cast<intptr_t>(request.text1), 0, capture.value);
            break;
        }
        case LOT_Request_LoginDevice:
            RaiseHostEvent(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, bus::DeviceRequest::From(request).deviceId, 0,
                           reply.result);
            break;
        default: break;  // 164, 352, 353: nothing to bring in line
    }
}

// ---- notifications ------------------------------------------------------------------------

void CMonitorHandle::OnNotify(const LogicMessage &msg) {
    switch (msg.code) {
        case LOT_Notify_DeviceStatus: OnDeviceStatus(msg); break;
        case LOT_Notify_OpenVideoResult: OnOpenVideoResult(msg); break;
        case LOT_Notify_ReleaseLinkRecord: OnReleaseAlarmLink(msg); break;
        case LOT_Notify_RecordFileClosed: OnRecordFileClosed(msg); break;
        case LOT_Notify_UnknownHandleDisconnect: {
            const bus::LostLoginNotice lost = bus::LostLoginNotice::From(msg);
            m_alarmLink->OnDisconnect({lost.vendorType, lost.loginHandle});
            break;
        }
        case LOT_Notify_RecordDiskFull: tavro::OnRecordDiskNotice(msg); break;
        default: break;  // 6, 11
    }
}

void CMonitorHandle::CloseDisplacedWindow(int32_t deviceId, int32_t channel, int32_t wndNo) {
    // The live-video module shows a channel in one window per login: the window it took the
    // channel from draws no more. It is forgotten (its plan no longer records the channel) and the
    // host is told that it was closed.
    CPlayWindow *other = LiveWindow(wndNo);
    if (other == nullptr || other->GetWndType() != PlayWndType_Live || !ShowsChannel(other, deviceId, channel)) return;
    other->Reset();
    if (wndNo < kFirstExtraLoginWindow) RaiseHostEvent(EVENT_WINDOW, EVT_WND_CLOSED, deviceId, channel, wndNo);
}

void CMonitorHandle::OnOpenVideoResult(const LogicMessage &msg) {
    const bus::OpenVideoResultNotice open = bus::OpenVideoResultNotice::From(msg);
    const int32_t result = open.result;
    const int32_t streamType = open.stream;
    const int32_t wndNo = open.window;
    const int32_t channel = open.channel;
    const int32_t deviceId = open.deviceId;
    qCDebug(lcTavroClient).noquote() << QStringLiteral("OnOpenVideoResult %1:%2").arg(wndNo).arg(result);
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr) return;
    // A stop or another open since the request reset or re-marked the record and queued its close
    // behind this open: the late success must not mark the window playing again.
    const bool current = ShowsChannel(wnd, deviceId, channel);
    if (result != 0) {
        if (current) wnd->Reset();
    } else if (current) {
        wnd->SetNeedReopen(false);
        wnd->SetPlayState(PlayWndState_Playing);
        wnd->SetWndType(PlayWndType_Live);
        wnd->SetDeviceId(deviceId);
        wnd->SetChannel(channel);
    }
    if (open.displaced >= 0 && open.displaced != wndNo) CloseDisplacedWindow(deviceId, channel, open.displaced);
    // Windows on a second or third login raise nothing.
    if (wnd->GetWndNo() >= kFirstExtraLoginWindow || wndNo >= kFirstExtraLoginWindow) return;
    RaiseHostEvent(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, deviceId, channel, streamType, 0, 0, result);
    if (result < 0)
        RaiseHostEvent(EVENT_WINDOW, EVT_WND_CLOSED, deviceId, channel, wndNo, 0, 0, result);
    else if (current)
        RaiseHostEvent(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, wnd->GetDeviceId(), wnd->GetChannel(), wnd->GetWndNo(), 0, 0,
                       result);
}

void CMonitorHandle::OnDeviceStatus(const LogicMessage &msg) {
    const bus::DeviceValueNotice status = bus::DeviceValueNotice::From(msg);
    const int32_t deviceId = status.deviceId;
    // 0 after a login or logout, the lost login's handle after a disconnect.
    const int32_t value = static_cast<int32_t>(status.value);
    CAppCenter *hub = CAppCenter::Existing();
    CDataCenter *dc = CDataCenter::Existing();
    if (hub == nullptr || dc == nullptr) return;
    const int32_t state = dc->GetDeviceState(deviceId);
    DeviceInfo *dev = dc->GetDeviceInfo(deviceId);
    const bool recordPlanClient = dc->GetClientType() == TavroClientType_RecordPlan;

    if (state == DeviceState_Online) {
        // The monitoring client's host reopens its windows after the login events; the record-plan
        // client opens every planned channel on the window of its plan slot by itself.
        DeviceInfo copy;
        if (recordPlanClient && dc->CopyDevice(deviceId, &copy))
            OpenPlannedChannels(deviceId, copy.AnalogChan + copy.DigitalChan);
        return;
    }
    if (state == DeviceState_LoggedOut) {
        RaiseHostEvent(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, deviceId, 0, 0);
        return;
    }
    if (dev == nullptr || value == 0) return;
    for (int32_t i = 0; i < CPlayWindowRegistry::kLiveWindowCount; ++i) {
        CPlayWindow *wnd = hub->GetLiveWindow(i);
        if (wnd == nullptr || !wnd->IsBound() || wnd->GetDeviceId() != deviceId) continue;
        wnd->SetNeedReopen(true);
        if (recordPlanClient) continue;
        RaiseHostEvent(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, deviceId, wnd->GetChannel(), i, 0, 0,
                       wnd->GetStreamType());
        RaiseHostEvent(EVENT_WINDOW, EVT_WND_CLOSED, deviceId, wnd->GetChannel(), i);
    }
    // The offline request below closes the streams of the windows on the lost login's second and
    // third logins too; their records are freed here.
    ResetExtraLoginWindowsOf(hub, deviceId);
    if (!recordPlanClient) RaiseHostEvent(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, deviceId, 0, 0);
    PostLogout(deviceId, value);
    PostDeviceOffline(deviceId);
}

void CMonitorHandle::OpenPlannedChannels(int32_t deviceId, int32_t channelCount) {
    CDataCenter *dc = CDataCenter::Existing();
    if (dc == nullptr) return;
    for (int32_t channel = 0; channel < channelCount; ++channel) {
        const int32_t slot = dc->GetRecordPlanSlot(deviceId, channel, 1);
        if (slot <= 0) continue;
        StartPreview(deviceId, channel, slot - 1, dc->GetRecordPlanStream(deviceId, channel), 1, 1, 0, true);
        qCDebug(lcTavroClient).noquote()
            << QStringLiteral("Record Plan %1 %2 %3").arg(deviceId).arg(channel).arg(slot - 1);
    }
}

void CMonitorHandle::OnRecordFileClosed(const LogicMessage &msg) {
    const bus::RecordFileClosedNotice file = bus::RecordFileClosedNotice::From(msg);
    const int32_t deviceId = file.deviceId;
    const int32_t channel = file.channel;
    CAppCenter *hub = CAppCenter::Existing();
    CDataCenter *dc = CDataCenter::Existing();
    if (hub == nullptr || dc == nullptr || dc->GetDeviceInfo(deviceId) == nullptr) return;
    // Only a manual recording's file says whether the window still records manually.
    if (file.manual == 1) {
        const int32_t state = file.rotated;
        const bool recording = state != 0 && state != 2;
        dc->SetRecordingFlag(tavro::DeviceChannelKey(deviceId, channel), recording ? 1 : 0);
        if (CPlayWindow *wnd = hub->FindLiveWindow(deviceId, channel)) wnd->SetRecording(recording);
        // A recording that ended by itself: the host hears that the window stopped recording, once
        // the window takes a new start.
        if (state == bus::RecordFileClosedNotice::kEnded && file.window < kFirstExtraLoginWindow) {
            RaiseHostEvent(EVENT_WINDOW, EVT_WND_RECORD_STOPPED, deviceId, channel, file.window, 1);
            RaiseHostEvent(EVENT_WINDOW, EVT_WND_RECORD_STATE, deviceId, channel, file.window, 0);
        }
    }
    // Text 1 is the full path of the file the session wrote (manual files lie in a folder of their
    // window, which a path rebuilt from the folder and the channel would miss).
    const QByteArray local(msg.text1, static_cast<int>(strnlen(msg.text1, sizeof msg.text1)));
    const QString path = QString::fromLocal8Bit(local);
    const QFileInfo info(path);
    if (path.isEmpty()) return;
    if (!info.exists() || !info.isFile()) {
        tavro::RecordJournal::Closed(path);
        return;
    }
    if (info.size() <= kSmallestIndexedFile) {
        QFile::remove(path);
        tavro::RecordJournal::Closed(path);
        return;
    }
    DeviceInfo device;
    CStorageManager *index = CStorageManager::Existing();
    if (index == nullptr || !dc->CopyDevice(deviceId, &device)) return;
    LocalRecordInfo record{};
    record.DevID = static_cast<uint32_t>(deviceId);
    record.Channel = static_cast<uint16_t>(channel);
    record.Wnd = static_cast<uint16_t>(file.window);
    record.Type = static_cast<uint8_t>(file.recordType);
    record.StartTime = static_cast<int64_t>(file.startTime);
    record.EndTime = RecordedEnd(path, record.StartTime, static_cast<int64_t>(file.stopTime));
    std::memcpy(record.FilePath, local.constData(), std::min<size_t>(local.size(), sizeof record.FilePath - 1));
    record.FileSize = static_cast<uint32_t>(info.size() / 1024);
    std::memcpy(record.DeviceAddress, device.Address, std::min(sizeof record.DeviceAddress, sizeof device.Address));
    record.DeviceAddress[sizeof record.DeviceAddress - 1] = '\0';
    record.Provider = device.Vendor;
    // The row and the file's leaving the journal are written together; a row that cannot be
    // written now waits in the store until it can.
    tavro::RecordJournal::Indexed(record);
}

void CMonitorHandle::OnReleaseAlarmLink(const LogicMessage &msg) {
    if (CAppCenter *hub = CAppCenter::Existing())
        hub->TakeLinkRecord(bus::ReleaseLinkRecordNotice::From(msg).record, nullptr);
}
