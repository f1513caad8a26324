// One port of the player engine: its stream buffer, settings and callbacks, and the thread that
// decodes and draws while the port plays. The engine (player_engine.h) validates the port number,
// keeps the call log and the last error, and calls these operations; each returns the reason it
// refused, or kErrorNone.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "avi_recorder.h"
#include "file_source.h"
#include "player_engine.h"
#include "stream_demuxer.h"

namespace tavro_sim {
class ParkedTask;
}

struct AVFrame;

namespace tavro_player {

class CPlayerPort {
public:
    explicit CPlayerPort(int32_t port);
    ~CPlayerPort();
    CPlayerPort(const CPlayerPort &) = delete;
    CPlayerPort &operator=(const CPlayerPort &) = delete;

    Error OpenStream(const uint8_t *header, uint32_t headerLength, uint32_t bufferSize);
    Error SetStreamMode(StreamMode mode);
    Error SetDecodeCallback(DecodeCallback callback, void *user);
    Error SetDrawCallback(DrawCallback callback, void *user);
    Error SetInfoFrameCallback(InfoFrameCallback callback, void *user);
    Error SetFileEndCallback(FileEndCallback callback, void *user);
    Error SetPrePlay(int32_t value);
    Error Play(uintptr_t window);
    Error InputData(const uint8_t *data, uint32_t length);
    Error Stop();
    Error Close();

    // A recorded file played on the port (file_source.h): open, close, position, a step back.
    Error OpenFile(const char *path);
    Error CloseFile();
    Error SetPlayPos(float fraction);
    float PlayPos();
    Error PrevFrame();

    Error Pause(bool pause);
    Error ChangeSpeed(int step);
    Error NextFrame();
    Error ResetBuffer(int32_t kind);
    Error PrepareSeek();

    Error SetPlayMode(int32_t mode);
    int32_t PlayMode();
    Error SetParameter(int32_t kind, int32_t value);
    Error GetParameter(int32_t kind, int32_t *value);
    Error SetFluency(int32_t level);
    int32_t Fluency();
    Error SetDisplayRegion(int32_t region, const DisplayRect *rect, bool on);
    Error GetDisplayRegion(int32_t region, DisplayRect *rect, bool *on);
    Error SetColour(int32_t region, const int32_t values[4]);
    Error GetColour(int32_t region, int32_t values[4]);
    Error SetVolume(uint16_t volume);
    uint16_t Volume();
    Error SetSound(bool on);
    bool SoundIsOn();

    Error PictureSize(int32_t *width, int32_t *height);
    Error Snapshot(const char *path, int32_t format);
    uint32_t CurrentFrameTime();

    Error StartRecord(const char *path, int32_t mode);
    Error StopRecord();
    RecordState GetRecordState();

    Error InjectInfoFrame(int32_t kind, const uint8_t *data, int32_t length);
    PortCounters Counters();
    std::vector<uint8_t> ReceivedAudio();
    bool IsOpen();

    // Call bookkeeping, guarded apart from the stream so that it never waits for the decoder.
    bool TakeFailure(Call call, uint32_t *error);
    void ArmFailure(Call call, uint32_t error);
    void Finish(Call call, std::string text, uint32_t error, bool log);
    uint32_t LastError();
    std::vector<CallRecord> CallLog();
    void ClearBookkeeping(bool clearLog);

private:
    struct Session;
    struct Settings {
        int32_t playMode = 1;
        int32_t streamParameter = 0;
        bool render = true;
        int32_t fluency = 4;
        int32_t prePlay = 0;
        bool regionOn = false;
        DisplayRect region{0, 0, 8192, 8192};
        int32_t colour[4] = {64, 64, 64, 64};
        uint16_t volume = 0x7FFF;
        bool sound = false;
    };

    // Opens the port for a stream or file of that mode: settings kept, everything else fresh.
    void OpenLocked(StreamMode mode, uint32_t bufferSize);
    // Ends the worker; called with m_mutex held, joined after it is released.
    std::shared_ptr<tavro_sim::ParkedTask> EndSessionLocked();
    static void Join(const std::shared_ptr<tavro_sim::ParkedTask> &worker);
    // Appends to the stream buffer, within its size.
    Error AppendLocked(const uint8_t *data, size_t length);
    void KeepAudioLocked(const uint8_t *data, size_t length);
    // Writes a block to the recording, if one runs.
    void Record(const uint8_t *data, size_t length);
    // Drops the data not yet decoded and has the worker start its decoder afresh.
    Error Restart();
    // Waits until the callback that may be running ended, unless it is this thread's own.
    void AwaitCallbacks();
    // Replaces a callback and its user value together, then waits until no call of the old one
    // runs any more.
    template <class Fn>
    Error ReplaceCallback(Fn *slot, void **userSlot, Fn callback, void *user) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            *slot = callback;
            *userSlot = user;
        }
        AwaitCallbacks();
        return kErrorNone;
    }

    void Worker(std::shared_ptr<Session> session);
    // The worker's loop for a file: reads the frames from the cursor on; at the end it shows what
    // the decoder still holds, and reports the end once per opened file, to the callback set then
    // or, when there was none, to the first one set afterwards.
    void FileWorker(Session &session);
    void EndOfFile(Session &session);
    void ReportFileEnd(Session &session);
    // Moves a file's cursor so that `picture` is the next one shown: decoding starts at the key
    // picture before it, and the pictures in between are decoded but not shown.
    void SeekFileLocked(uint32_t picture);
    // Before a file's picture is paced and shown: false when it is one of those passed over.
    bool TakeFilePicture(Session &session);
    bool HandleUnit(Session &session, const CStreamDemuxer::Unit &unit);
    // Runs a decoder call and counts its CPU time, less the time spent handing its pictures on.
    template <class Body>
    bool Decode(Session &session, Body &&body);
    // Adds CPU time to a counter of the session's stream (not once the session went stale).
    void AddCpu(const Session &session, uint64_t PortCounters::*field, uint64_t ns);
    // The stream's frame rate: the maker's I-frame header, else the stream's own timing, else 25.
    static int FrameRate(const Session &session);
    bool WaitTurn(Session &session);
    bool DeliverPicture(Session &session, const AVFrame &frame);
    bool ShowPicture(Session &session, const AVFrame &frame);
    bool DeliverInfo(Session &session, int kind, const uint8_t *data, size_t size);
    bool IsStale(const Session &session) const;
    // Under m_mutex, for the worker: when the buffer was reset since the session last looked, the session
    // drops what its demuxer and decoder hold and its picture pacing and takes the new generation; true
    // when it did.
    bool CatchUpReset(Session &session);
    // Under m_mutex: counts a picture shown or passed over towards the picture time; the first picture
    // of a key frame takes that frame's time and starts the count again.
    void CountPicture(Session &session);

    const int32_t m_port;

    // The stream and its worker. The worker holds m_callbackMutex while it calls a callback and takes
    // m_mutex only briefly inside it; nothing takes m_callbackMutex while holding m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_wake;  // the worker: data, pause, step, speed, reset, stop
    std::condition_variable m_room;  // file-mode input: the worker took the buffer, or the port ended
    std::recursive_mutex m_callbackMutex;

    bool m_open = false;
    StreamMode m_mode = StreamMode::RealTime;
    uint32_t m_bufferSize = 0;
    std::vector<uint8_t> m_header;
    std::vector<uint8_t> m_pending;
    bool m_playing = false;
    bool m_paused = false;
    int m_steps = 0;
    int m_speedLevel = 0;       // speed 2^level
    uint64_t m_generation = 0;  // bumped by ResetBuffer: the worker drops what it holds
    uintptr_t m_window = 0;
    std::shared_ptr<Session> m_session;
    // The session's worker, on one of the port threads that are kept for the next session when one
    // ends ("player-parked"), so that ports that come and go start no new thread each.
    std::shared_ptr<tavro_sim::ParkedTask> m_worker;

    // The file the port plays, if it plays one: the cursor is the next frame the worker reads; the
    // picture count is the number of pictures before the next one shown (the position).
    std::shared_ptr<const CFileSource> m_file;
    size_t m_fileCursor = 0;
    uint32_t m_filePicture = 0;
    uint32_t m_fileSkip = 0;   // pictures still to be decoded but not shown after a seek
    bool m_fileEnded = false;  // every picture up to the end was shown
    bool m_fileEndReported = false;

    DecodeCallback m_decodeCallback = nullptr;
    void *m_decodeUser = nullptr;
    DrawCallback m_drawCallback = nullptr;
    void *m_drawUser = nullptr;
    InfoFrameCallback m_infoCallback = nullptr;
    void *m_infoUser = nullptr;
    FileEndCallback m_fileEndCallback = nullptr;
    void *m_fileEndUser = nullptr;

    Settings m_settings;
    PortCounters m_counters;
    std::shared_ptr<std::vector<uint8_t>> m_lastPicture;
    int32_t m_pictureWidth = 0;
    int32_t m_pictureHeight = 0;
    int64_t m_keyTime = 0;  // seconds since 1970 of the last I frame with a time, 0 when none
    uint64_t m_picturesSinceKey = 0;
    int m_frameRate = 25;
    std::vector<uint8_t> m_audio;

    // The recording: raw bytes, or an AVI file. Written on the thread that feeds the port.
    std::mutex m_recordMutex;
    FILE *m_record = nullptr;
    bool m_recordStarted = false;  // the first key frame has been written
    bool m_recordFailed = false;   // a raw write failed: nothing more is written
    std::unique_ptr<CAviRecorder> m_aviRecord;

    std::mutex m_bookMutex;
    uint32_t m_lastError = kErrorNone;
    std::vector<CallRecord> m_log;
    std::vector<std::pair<Call, uint32_t>> m_failures;
};

}  // namespace tavro_player
