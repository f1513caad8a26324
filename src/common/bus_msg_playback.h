// Views of the playback module's codes: the record search, device playback and download, their
// controls, and the notifications that report files found and playback progress.
#pragma once

#include <cstdint>

#include "common/bus_codes.h"
#include "common/bus_view.h"
#include "platform/win_types.h"

namespace bus {

// 402 as a request: search a device channel's recordings.
struct SearchRecordRequest : Message<SearchRecordRequest> {
    static constexpr int32_t kCode = LOT_Request_SearchRecordFiles;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t recordType = 0;
    int32_t queryId = 0;
    int32_t startTime = 0;  // seconds since 1970, local clock
    int32_t endTime = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(2, recordType);
        TAVRO_WORD(3, queryId);
        TAVRO_WORD(8, startTime);
        TAVRO_WORD(9, endTime);
    }
};

// 402 as a notification: one file found (its LocalRecordFile in text 1, result 0 or above), or the
// end of a search (a negative result, with the channel). `value` is the host event's third value,
// which the module leaves 0.
struct RecordFileFoundNotice : Message<RecordFileFoundNotice> {
    static constexpr int32_t kCode = LOT_Notify_RecordFileFound;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t value = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(7, channel);
        TAVRO_WORD(0, value);
    }
};

// 403: start the playback or download of a task (its PlaybackMode). Text 1 holds the target folder
// of a download, text 2 the name of a download by time; the tag tells one start of a window from
// the next.
struct StartPlaybackRequest : Message<StartPlaybackRequest> {
    static constexpr int32_t kCode = LOT_Request_StartPlayOrDownload;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t taskId = 0;
    int32_t mode = 0;
    int32_t flag = 0;
    int32_t byTime = 0;
    uint32_t start = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, taskId);
        TAVRO_WORD(1, mode);
        TAVRO_WORD(2, flag);
        TAVRO_WORD(6, byTime);
        TAVRO_WORD(kTagSlot, start);
    }
};

// 404: stop the playback or download of a task. A stop of a playback by file names its device
// channel; `stop` ends the window's playback instead of moving on to the next file.
struct StopPlaybackRequest : Message<StopPlaybackRequest> {
    static constexpr int32_t kCode = LOT_Request_StopDownload;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t taskId = 0;
    int32_t mode = 0;
    int32_t flag = 0;
    int32_t channel = 0;
    int32_t stop = 0;
    int32_t value = 0;
    int32_t window = 0;
    int32_t deviceId = 0;
    uint32_t start = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, taskId);
        TAVRO_WORD(1, mode);
        TAVRO_WORD(2, flag);
        TAVRO_WORD(3, channel);
        TAVRO_WORD(6, stop);
        TAVRO_WORD(7, value);
        TAVRO_WORD(8, window);
        TAVRO_WORD(9, deviceId);
        TAVRO_WORD(kTagSlot, start);
    }
};

// 406: toggle the pause of a device playback. The session toggles by itself; the front sends
// what it wants (`pause`, `leaveSteps` after frame steps) and -1 in `unused`.
struct PausePlaybackRequest : Message<PausePlaybackRequest> {
    static constexpr int32_t kCode = LOT_Request_PausePlayback;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t taskId = 0;
    int32_t mode = 0;
    int32_t unused = 0;
    int32_t pause = 0;
    int32_t leaveSteps = 0;
    int32_t window = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, taskId);
        TAVRO_WORD(1, mode);
        TAVRO_WORD(3, unused);
        TAVRO_WORD(6, pause);
        TAVRO_WORD(7, leaveSteps);
        TAVRO_WORD(8, window);
    }
};

// 407: move a device playback to a position per mille.
struct SeekPlaybackRequest : Message<SeekPlaybackRequest> {
    static constexpr int32_t kCode = LOT_Request_SeekPlayback;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t taskId = 0;
    int32_t mode = 0;
    int32_t unused = 0;
    int32_t restart = 0;
    int32_t position = 0;
    int32_t window = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, taskId);
        TAVRO_WORD(1, mode);
        TAVRO_WORD(3, unused);
        TAVRO_WORD(6, restart);
        TAVRO_WORD(7, position);
        TAVRO_WORD(8, window);
    }
};

// 408 and 409 (faster, slower: `speed` the new speed), 410 and 411 (a frame step).
struct SpeedOrStepRequest : Message<SpeedOrStepRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_FastPlayback, LOT_Request_SlowPlayback, LOT_Request_NextFrame,
                                         LOT_Request_PrevFrame};
    int32_t taskId = 0;
    int32_t speed = 0;
    int32_t mode = 0;
    int32_t window = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, taskId);
        TAVRO_WORD(0, speed);
        TAVRO_WORD(1, mode);
        TAVRO_WORD(8, window);
    }
};

// 412: show a region of a device playback enlarged; the corners travel as two 32-bit words at
// the start of text 1 and of text 2.
struct PlaybackRegionNotice : Message<PlaybackRegionNotice> {
    static constexpr int32_t kCode = LOT_Notify_PlaybackRegion;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t channel = 0;
    HWND_T hwnd = 0;
    int32_t first = 0;
    int32_t second = 0;
    int32_t on = 0;
    int32_t mode = 0;  // 0 by file, 1 by time
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(4, hwnd);
        TAVRO_WORD(1, first);
        TAVRO_WORD(2, second);
        TAVRO_WORD(3, on);
        TAVRO_WORD(7, mode);
    }
};

// 413 and 414: a device playback's sound on or off (413 also sends the window type).
struct PlaybackSoundNotice : Message<PlaybackSoundNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_PlaybackSoundOn, LOT_Notify_PlaybackSoundOff};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t windowType = 0;
    int32_t mode = 0;  // 0 by file, 1 by time
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, windowType);
        TAVRO_WORD(7, mode);
    }
};

// 416: a device's login is gone; the module ends what its sessions still had open on it.
struct PlaybackLoginGoneNotice : Message<PlaybackLoginGoneNotice> {
    static constexpr int32_t kCode = LOT_Notify_PlaybackLoginGone;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
    }
};

// 7: an event of a playback session (its position, its end, a download's progress). A download's
// event also names its device channel, with the source in text 1 and the target in text 2.
struct PlaybackEventNotice : Message<PlaybackEventNotice> {
    static constexpr int32_t kCode = LOT_Notify_PlaybackEvent;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t event = 0;
    int32_t mode = 0;
    int32_t channel = 0;
    int32_t taskId = 0;
    int32_t value = 0;
    int32_t deviceId = 0;
    uint32_t start = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, event);
        TAVRO_WORD(1, mode);
        TAVRO_WORD(2, channel);
        TAVRO_WORD(6, taskId);
        TAVRO_WORD(7, value);
        TAVRO_WORD(8, deviceId);
        TAVRO_WORD(kTagSlot, start);
    }
};

}  // namespace bus
