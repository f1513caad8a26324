// Exports of windows, live video, sound, colour, snapshots and local recording. Almost all forward to
// the live-video front; playback windows (256-319) belong to the playback front.
#include <QString>
#include <cstring>
#include <vector>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/export_guard.h"
#include "client/logic_mdl.h"
#include "client/monitor_handle.h"
#include "client/playback_handle.h"
#include "common/play_window.h"
#include "common/text_utils.h"
#include "common/window_ranges.h"
#include "data/data_center.h"

namespace {

// Each exported function here runs its body as a lambda inside tavro::Guarded, checks its
// pointers, picks the object that serves the window number and turns the outcome into a TAVRO
// code. Window records come from CAppCenter and carry the state that several calls share: the
// sound flag, the window type, and the device and channel on show. Commands go to a front, while
// questions such as whether a window sounds are answered from the record. For opening and closing
// sound and for manual recording, a negative window number means a walk over the live windows.
// Many commands answer TAVRO_SUCCESS whatever the front did, so that code does not prove an
// effect.
enum PlayWindowKind : int32_t { PlayWindowKind_Live = 0, PlayWindowKind_Playback = 1 };

// Live windows 0-255, and 320-447 over a device's extra logins.
bool IsLiveWindowNumber(int32_t wndNo) { return tavro::IsLiveWindow(wndNo) || tavro::IsExtraLoginWindow(wndNo); }

bool IsPlaybackWindowNumber(int32_t wndNo) { return tavro::IsPlaybackWindow(wndNo); }

// May give null, so callers test the pointer; what they answer then differs from export to export.
CMonitorHandle *Front() { return CMonitorHandle::Instance(); }

// Gives null when there is no hub, so callers need one check for both a missing hub and a number
// for which the hub returns no record.
CPlayWindow *LiveWindow(int32_t wndNo) {
    CAppCenter *hub = CAppCenter::Instance();
    return hub != nullptr ? hub->GetLiveWindow(wndNo) : nullptr;
}

CPlayWindow *PlaybackWindow(int32_t wndNo) {
    CAppCenter *hub = CAppCenter::Instance();
    return hub != nullptr ? hub->GetPlaybackWindow(wndNo) : nullptr;
}

// Calls `fn` for every live record in ascending number order, under the registry lock; stops when
// `fn` returns false.
template <class Fn>
void ForEachLiveWindow(Fn fn) {
    CAppCenter *hub = CAppCenter::Instance();
    if (hub == nullptr) return;
    // The lock is held until this function returns, also on the early return, so `fn` and the
    // front calls it makes run under it.
    auto lock = hub->LockWindows();
    // The walk's position is not passed to NextLiveWindow, so it is kept on the hub's side. A
    // callback that began a second walk would disturb this one.
    for (CPlayWindow *wnd = hub->FirstLiveWindow(); wnd != nullptr; wnd = hub->NextLiveWindow())
        if (!fn(wnd)) return;
}

}  // namespace

extern "C" {

// ---- windows and live video ---------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_CreatePlayWindow(int32_t window, uintptr_t handle, int32_t type) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CAppCenter *hub = CAppCenter::Instance();
        if (hub == nullptr) return TAVRO_NOTHING;
        // The kind and the number range must agree, otherwise nothing is bound. Kind 0 with window
        // 300 fails the live test, since 300 is a playback number, and then fails the playback
        // kind test; kind 1 with 300 binds. The answer is TAVRO_NOTHING in both cases, so the host
        // cannot tell them apart.
        if (type == PlayWindowKind_Live && IsLiveWindowNumber(window))
            hub->BindLiveWindow(handle, window);
        else if (type == PlayWindowKind_Playback && IsPlaybackWindowNumber(window))
            hub->BindPlaybackWindow(handle, window);
        return TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartPreview(int32_t deviceId, int32_t window, int32_t channel,
                                                       int32_t streamType, int32_t flag) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // The front takes the channel before the window, the reverse of this export's order. Only
        // the low byte of `flag` counts: 0 and 256 both pass true as the last argument, 1 passes
        // false.
        if (CMonitorHandle *front = Front())
            front->StartPreview(deviceId, channel, window, streamType, 1, 1, 0, (flag & 0xFF) == 0);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopPreviewByWnd(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (CMonitorHandle *front = Front()) front->StopPreviewByWnd(window, 0);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopPreview(int32_t deviceId, int32_t channel) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (CMonitorHandle *front = Front()) front->StopPreview(deviceId, channel);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartPreviewAll(int32_t streamType) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        CDataCenter *dc = CDataCenter::Instance();
        // Having nothing to start with counts as success, as does an empty device list further
        // down.
        if (front == nullptr || dc == nullptr) return TAVRO_SUCCESS;
        // A snapshot of the ids in store order: the host's own device walk keeps its cursor.
        const std::vector<int32_t> ids = dc->DeviceIdSnapshot();
        // Devices and live windows are paired off in order, one device to a window. With ids {7,
        // 9, 12} and two live records numbered 0 and 1, device 7 goes to window 0 and 9 to window
        // 1, while 12 is not started. With more windows than ids, the walk ends at the first
        // window left without a device.
        size_t next = 0;
        ForEachLiveWindow([&](CPlayWindow *wnd) {
            if (next >= ids.size()) return false;
            // Each device is started on channel 0, with the same fixed arguments that
            // Tavro_Client_StartPreview passes for a zero flag. The post-increment moves on to the
            // next id whatever the front does with this one.
            front->StartPreview(ids[next++], 0, wnd->GetWndNo(), streamType, 1, 1, 0, true);
            return true;
        });
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_IsWindowPlaying(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CPlayWindow *wnd = LiveWindow(window);
        // Either condition is enough: a window that is bound answers TAVRO_SUCCESS even while its
        // type is still PlayWndType_Free.
        return wnd != nullptr && (wnd->GetWndType() != PlayWndType_Free || wnd->IsBound()) ? TAVRO_SUCCESS
                                                                                           : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetWndChannelInfo(int32_t window, int32_t *deviceId, int32_t *channel) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (deviceId == nullptr || channel == nullptr) return TAVRO_FAILED;
        CPlayWindow *wnd = LiveWindow(window);
        // Here the host's two variables stay untouched. Once a record is found they are filled in,
        // even if the window is stopped, so TAVRO_NOTHING from this export still comes with a
        // device and channel.
        if (wnd == nullptr) return TAVRO_NO_SUCH_WINDOW;
        *deviceId = wnd->GetDeviceId();
        *channel = wnd->GetChannel();
        return wnd->GetPlayState() != PlayWndState_Stopped ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_DisplayRegion(int32_t window, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                                        int32_t first, int32_t second, int32_t flag) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Only numbers in the playback range turn off here; any other number, valid or not,
        // reaches the live front, which decides on it. The playback front gets `flag` reduced to a
        // bool, the live front gets it unchanged.
        if (IsPlaybackWindowNumber(window)) {
            CPlaybackHandle *playback = CPlaybackHandle::Instance();
            return playback != nullptr && playback->DisplayRegion(window, x1, y1, x2, y2, first, second, flag != 0)
                       ? TAVRO_SUCCESS
                       : TAVRO_NOTHING;
        }
        CMonitorHandle *front = Front();
        return front != nullptr && front->DisplayRegion(window, x1, y1, x2, y2, first, second, flag) ? TAVRO_SUCCESS
                                                                                                     : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetVideoSize(int32_t window, int32_t *width, int32_t *height) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Tested ahead of the branch so that neither front is handed a null pointer to write
        // through.
        if (width == nullptr || height == nullptr) return TAVRO_NOTHING;
        if (IsPlaybackWindowNumber(window)) {
            CPlaybackHandle *playback = CPlaybackHandle::Instance();
            return playback != nullptr && playback->GetVideoSize(window, width, height) ? TAVRO_SUCCESS : TAVRO_NOTHING;
        }
        CMonitorHandle *front = Front();
        return front != nullptr && front->GetVideoSize(window, width, height) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetPlayRenderStatus(int32_t window, int32_t value, int32_t flag) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Any nonzero `flag` reaches the front as 1, so -1 and 5 have the same effect.
        if (CMonitorHandle *front = Front()) front->SetPlayRenderStatus(window, value, flag != 0 ? 1 : 0);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetFluencylevel(int32_t level) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (CMonitorHandle *front = Front()) front->SetFluencylevel(level);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_IsSupportOpenGL(void) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        // The front's own value is passed on as it is, not mapped to a TAVRO code; TAVRO_NOTHING
        // stands in when there is no front.
        return front != nullptr ? front->IsSupportOpenGL() : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SendPTZCommand(int32_t window, int32_t command, int32_t value,
                                                         int32_t extra) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (CMonitorHandle *front = Front()) front->SendPTZCommand(window, command, value, extra);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AlarmDraw(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Looking the window's decode channel up would only create an idle channel.
        (void)window;
        return TAVRO_NOTHING;
    });
}

// ---- sound and colour ---------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_OpenSound(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        // This test comes before the window is looked at, so without the live front playback
        // windows are skipped too, still with TAVRO_SUCCESS.
        if (front == nullptr) return TAVRO_SUCCESS;
        if (window < 0) {
            ForEachLiveWindow([&](CPlayWindow *wnd) {
                // Windows that already sound are passed over. The flag takes the front's answer,
                // so a window whose open was refused stays off and is tried again by the next call
                // for all windows.
                if (!wnd->IsSoundOn()) wnd->SetSoundOn(front->OpenSound(wnd->GetWndNo()) != 0);
                return true;
            });
        } else if (IsPlaybackWindowNumber(window)) {
            CPlaybackHandle *playback = CPlaybackHandle::Instance();
            // Without a playback front, or when it refuses, the flag is set to false rather than
            // left alone.
            if (CPlayWindow *wnd = PlaybackWindow(window))
                wnd->SetSoundOn(playback != nullptr && playback->OpenSound(window));
        } else if (CPlayWindow *wnd = LiveWindow(window)) {
            // Unlike the walk over all windows, this asks the front even if the flag is already
            // on, so a refusal clears a flag that was set.
            wnd->SetSoundOn(front->OpenSound(window) != 0);
        }
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_CloseSound(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        if (front == nullptr) return TAVRO_SUCCESS;
        // A close that was not posted (the window does not play) leaves the flag as it was.
        if (window < 0) {
            ForEachLiveWindow([&](CPlayWindow *wnd) {
                // The order of the tests matters: the front is asked to close only where the flag
                // is on, and the flag drops only after a nonzero answer.
                if (wnd->IsSoundOn() && front->CloseSound(wnd->GetWndNo()) != 0) wnd->SetSoundOn(false);
                return true;
            });
        } else if (IsPlaybackWindowNumber(window)) {
            CPlaybackHandle *playback = CPlaybackHandle::Instance();
            CPlayWindow *wnd = PlaybackWindow(window);
            if (wnd != nullptr && playback != nullptr && playback->CloseSound(window)) wnd->SetSoundOn(false);
        } else if (CPlayWindow *wnd = LiveWindow(window)) {
            // The front is asked whatever the flag says, so a single close also reaches a window
            // whose record shows no sound.
            if (front->CloseSound(window) != 0) wnd->SetSoundOn(false);
        }
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_isSounding(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Only the record's flag is read, as left by the open and close calls; no front is asked.
        CPlayWindow *wnd = IsPlaybackWindowNumber(window) ? PlaybackWindow(window) : LiveWindow(window);
        return wnd != nullptr && wnd->IsSoundOn() ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetColorInfo(int32_t window, int32_t *values) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // `values` must have room for four integers. The answer is TAVRO_NOTHING on every path, so
        // a host can detect a read only by presetting the array and comparing afterwards.
        if (values == nullptr) return TAVRO_NOTHING;
        if (CMonitorHandle *front = Front())
            front->GetColorInfo(window, &values[0], &values[1], &values[2], &values[3]);
        return TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetColorInfo(int32_t window, const int32_t *values) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (values == nullptr) return TAVRO_NOTHING;
        // Reads four integers, in the same order in which Tavro_Client_GetColorInfo hands them
        // out.
        if (CMonitorHandle *front = Front()) front->SetColorInfo(window, values[0], values[1], values[2], values[3]);
        return TAVRO_NOTHING;
    });
}

// ---- snapshots ----------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_CaptureByWnd(int32_t window, int32_t reserved, const char *path) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)reserved;
        CMonitorHandle *front = Front();
        // The result is the front's own code, with TAVRO_NOTHING when there is no front.
        return front != nullptr ? front->CaptureByWnd(window, path) : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_CaptureByChannel(int32_t deviceId, int32_t channel, int32_t reserved,
                                                           const char *path, int32_t value) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)reserved;
        CMonitorHandle *front = Front();
        return front != nullptr ? front->CaptureByChannel(deviceId, channel, path, value) : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetCapturePath(const char *path) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (path == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = CDataCenter::Instance();
        if (dc == nullptr) return TAVRO_FAILED;
        // The path is taken in the system's local 8-bit encoding. SavePathSettings has no
        // parameter, so the new folder must be in the data centre before it is called. An empty
        // path is not refused here; only null is.
        dc->SetCapturePath(QString::fromLocal8Bit(path));
        dc->SavePathSettings();
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetCapturePath(char *buffer, int32_t length) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // `length` is the size of the whole buffer, terminator included, so zero or less leaves no
        // room even for an empty string.
        if (buffer == nullptr || length <= 0) return TAVRO_FAILED;
        // A missing data centre is not a failure here: the host gets an empty string and
        // TAVRO_SUCCESS.
        CDataCenter *dc = CDataCenter::Instance();
        // Always terminated: a cut folder name must not run on into the host's memory.
        QStringToLocalField(dc != nullptr ? dc->GetCapturePath() : QString(), buffer, static_cast<size_t>(length));
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SaveCaptureInfo(int32_t value) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)value;
        return TAVRO_NOT_SUPPORTED;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_QueryCaptureInfo(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return TAVRO_NOT_SUPPORTED; });
}

// ---- local recording ----------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartManualRecord(int32_t window, int32_t reserved, const char *path) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)reserved;
        CMonitorHandle *front = Front();
        // A start without a front is a failure, whereas the matching stop answers TAVRO_SUCCESS,
        // as there is nothing to stop.
        if (front == nullptr) return TAVRO_FAILED;
        if (window >= 0) {
            CPlayWindow *wnd = LiveWindow(window);
            // A window that shows no live video has no device channel to record.
            if (wnd == nullptr || wnd->GetWndType() != PlayWndType_Live || wnd->IsRecording()) return TAVRO_FAILED;
            return front->StartManualRecord(wnd, path) ? TAVRO_SUCCESS : TAVRO_FAILED;
        }
        // Stays 1 if the walk meets no window of type PlayWndType_Live, so having nothing to
        // record is not reported as a failure.
        int32_t result = 1;
        ForEachLiveWindow([&](CPlayWindow *wnd) {
            if (wnd->GetWndType() != PlayWndType_Live) return true;
            // The first window that already records or cannot start ends the walk, and the
            // recordings begun before it go on. With live windows 0, 1 and 2 and window 1 already
            // recording, 0 starts, 1 turns the answer into TAVRO_FAILED and 2 is not reached.
            if (wnd->IsRecording() || !front->StartManualRecord(wnd, path)) {
                result = TAVRO_FAILED;
                return false;
            }
            return true;
        });
        return result;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopManualRecord(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CMonitorHandle *front = Front();
        if (front == nullptr) return TAVRO_SUCCESS;
        if (window >= 0) {
            // A single window is handed over without looking at its recording state; the walk
            // below tests IsRecording first.
            if (CPlayWindow *wnd = LiveWindow(window)) front->StopManualRecord(wnd);
            return TAVRO_SUCCESS;
        }
        ForEachLiveWindow([&](CPlayWindow *wnd) {
            if (wnd->IsRecording()) front->StopManualRecord(wnd);
            return true;
        });
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_isRecording(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CPlayWindow *wnd = LiveWindow(window);
        if (wnd == nullptr) return TAVRO_NOTHING;
        CAppCenter *hub = CAppCenter::Existing();
        // Taken through the Existing calls, so a query that finds no bus answers TAVRO_NOTHING.
        CLogicMdl *bus = hub != nullptr ? hub->ExistingLogicMdl() : nullptr;
        // The bus is asked by device and channel, not by window, so two windows showing the same
        // channel get the same answer. This is a different source from the record's own
        // IsRecording, which the manual recording calls use.
        return bus != nullptr && bus->IsRecording(wnd->GetDeviceId(), wnd->GetChannel()) ? TAVRO_SUCCESS
                                                                                         : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RecordPath(char *buffer, int32_t set) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // `buffer` serves both directions, and no length is passed: the host must provide
        // TAVRO_RECORD_PATH_SIZE bytes, because the read branch is told it may fill that many.
        if (buffer == nullptr) return TAVRO_NOTHING;
        CDataCenter *dc = CDataCenter::Instance();
        if (dc == nullptr) return TAVRO_NOTHING;
        if (set != 0) {
            // A result equal to the limit means that no terminator was found in the range, so the
            // longest accepted path has TAVRO_RECORD_PATH_SIZE - 1 bytes. An empty path is refused
            // too, and the stored folder then stays as it was.
            const size_t len = strnlen(buffer, TAVRO_RECORD_PATH_SIZE);
            // A cut folder name would name another folder.
            if (len == 0 || len >= TAVRO_RECORD_PATH_SIZE) return TAVRO_NOTHING;
            dc->SetRecordPath(QString::fromLocal8Bit(buffer, static_cast<int>(len)));
            return TAVRO_SUCCESS;
        }
        QStringToLocalField(dc->GetRecordPath(), buffer, TAVRO_RECORD_PATH_SIZE);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartAlarmRecord(int32_t deviceId, int32_t channel, int32_t kind,
                                                           int32_t value, int32_t time) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // The front's outcome is not looked at, so TAVRO_SUCCESS says only that the request was
        // handed over or that there was no front to take it.
        if (CMonitorHandle *front = Front()) front->StartAlarmRecord(deviceId, channel, kind, value, time);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopAlarmRecord(int32_t deviceId, int32_t channel, int32_t kind,
                                                          int32_t value, int32_t time) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (CMonitorHandle *front = Front()) front->StopAlarmRecord(deviceId, channel, kind, value, time);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopAllRecord(void) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (CMonitorHandle *front = Front()) front->StopAllRecord();
        return TAVRO_SUCCESS;
    });
}

}  // extern "C"
