// What the parts of the playback front share: the task store, the record kind they tell apart, the
// values of their window events and the window fields that follow a file entry.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <cstring>

#include "common/play_window.h"
#include "common/records.h"
#include "media/playback_store.h"

namespace tavro_playback {

inline CPlaybackStore *Store() { return CPlaybackStore::Instance(); }

// Record kinds of the index and the record search: 2 is a motion recording.
constexpr int32_t kMotionRecording = 2;

enum PlaybackEventSource : int32_t { kDevicePlayback = 1, kLocalPlayback = 0 };
enum PlaybackWindowState : int32_t { kStarted = 0, kStopped = 1 };

// The window fields that follow the file entry that plays now.
inline void ShowEntry(CPlayWindow *wnd, const LocalRecordInfo &entry) {
    wnd->SetFileWordA(entry.FileSize);
    wnd->SetFileWordB(entry.IsLocalFile);
    wnd->SetSpanStart(static_cast<uint32_t>(entry.StartTime));
    wnd->SetFileStart(static_cast<uint32_t>(entry.StartTime));
    wnd->SetSpanEnd(static_cast<uint32_t>(entry.EndTime));
}

inline QByteArray EntryPath(const LocalRecordInfo &entry) {
    return QByteArray(entry.FilePath, static_cast<int>(strnlen(entry.FilePath, sizeof entry.FilePath)));
}

}  // namespace tavro_playback
