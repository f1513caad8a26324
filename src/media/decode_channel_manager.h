// CDecodeChannelManager: the process-wide pool of decode channels, indexed by window number
// (see decode_channel.h for the ranges). Channels 0-447 are created on their first GetChannel and
// live until ReleaseChannel or the end of the pool; the extra channel 490 is created by the first
// Init and lives as long as the pool. The pool also carries the player operations that belong to no
// window: talk audio on the talk port and the H.264-to-AVI conversion.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/mutex.h"
#include "common/window_ranges.h"
#include "device/talk_audio.h"

class CDecodeChannel;

// The conversion's progress: done of total, with done == total last, once the file is complete.
typedef void (*ConvertProgressProc)(int32_t done, int32_t total, void *user);

class CDecodeChannelManager final : public ITalkAudio {
public:
    static constexpr int32_t kMaxChannels = tavro::kDecodeChannelCount;
    static constexpr int32_t kExtraChannelIndex = tavro::kSnapshotChannel;
    static constexpr int32_t kTalkPort = tavro::kTalkPort;
    static constexpr int64_t kStatusRepeatSeconds = 10;  // a repeated status code within this is dropped

    // The pool, created on the first call. It is never deleted: channels outlive every shutdown of
    // the library, and a later start finds the same pool (Shutdown, then Init).
    static CDecodeChannelManager *Instance();

    CDecodeChannelManager(const CDecodeChannelManager &) = delete;
    CDecodeChannelManager &operator=(const CDecodeChannelManager &) = delete;

    // Sets the number of indexes that may be created and creates the extra channel when there is
    // none yet. False (nothing changed) above 448.
    bool Init(int32_t capacity);
    // Releases channels 0-447 and sets the capacity to 0, so that nothing is created until the next
    // Init; the extra channel stays. What a talk left running (LeaveTalk) is stopped too: no talk
    // outlives the library. A part that still will not stop is tried again by the next talk start.
    void Shutdown();

    // The channel of the index: 490 the extra channel (null before the first Init); 0 to capacity - 1
    // the existing channel or a new one; null for any other index.
    CDecodeChannel *GetChannel(int32_t index);
    // Deletes the channel of an index below the capacity, so that the next GetChannel creates a
    // fresh one. The caller guarantees that no other thread still uses that channel.
    void ReleaseChannel(int32_t index);
    // Deletes every channel of indexes 0-447; the extra channel stays.
    void ReleaseAll();

    // The decode-status procedure given to every channel (user: the pool).
    static void ExceptionCallBack(int32_t index, int32_t code, void *user);
    // Reports a status code of a window to the dispatcher as notification 14, unless the same code
    // was reported for the window no more than 10 seconds ago. Indexes outside 0-447 are ignored.
    void OnDecodeException(int32_t index, int32_t code);

    // Talk audio on the maker's player; each serves only the vendor types it names and returns false
    // for the others. Start: types 0, 1, 8, 9, 10 (open, real-time mode, play without a window,
    // sound on; a failed step undoes the earlier ones). Stop: the same types, true once the port is
    // closed (by this stop or an earlier one). Input: 0, 1, 8, 9, 10. A start first stops the talk
    // port that a talk left open (LeaveTalk); when that fails, the start fails.
    bool StartTalkPlay(int32_t port, int32_t vendorType) override;
    bool StopTalkPlay(int32_t port, int32_t vendorType) override;
    bool InputTalkData(int32_t port, int32_t vendorType, const uint8_t *data, uint32_t length) override;
    // The microphone capture for types 0, 8, 9, 10: the procedure gets each block, on the player's
    // capture thread (which runs it as a library thread). A start first stops the capture that a
    // talk left running (LeaveTalk); when that fails, the start fails.
    bool StartTalkCapture(TalkCaptureProc proc, int32_t bitsPerSample, int32_t sampleRate, int32_t blockSize,
                          int32_t unused, void *user, int32_t vendorType) override;
    bool StopTalkCapture(int32_t vendorType) override;
    // For an owner that goes away while the player still captures or plays for it (a stop failed):
    // the capture's route to `user` is cut, so that later blocks are dropped, and what still runs
    // is left to the pool, which stops it at the next start of the same part and at Shutdown.
    // Returns when no block is being handed to `user` any more.
    void LeaveTalk(const void *user, bool playLeft) override;

    // Converts a raw H.264 file of the maker's framing into an AVI file; the progress reaches the
    // procedure on the player's conversion thread (run as a library thread) while the call waits.
    bool ConvertH264ToAvi(const char *source, const char *destination, int32_t unused, ConvertProgressProc proc,
                          void *user);

    int32_t GetCapacity() const;

private:
    CDecodeChannelManager();
    ~CDecodeChannelManager() override;

    struct StatusMemo {
        int32_t code = 0;
        int64_t reportedAt = 0;  // seconds since 1970
    };

    // Guards the table, the extra channel and the capacity.
    mutable tavro::Mutex m_createMutex;
    std::array<CDecodeChannel *, kMaxChannels> m_channels GUARDED_BY(m_createMutex) = {};
    CDecodeChannel *m_extraChannel GUARDED_BY(m_createMutex) = nullptr;
    int32_t m_capacity GUARDED_BY(m_createMutex) = 0;

    tavro::Mutex m_memoMutex;
    std::array<StatusMemo, kMaxChannels> m_statusMemo GUARDED_BY(m_memoMutex) = {};

    // The caller's procedures, handed to the player through the pool's own.
    // A route's mutex is taken under the capture mutex when the route is cut.
    struct CaptureRoute {
        CaptureRoute(TalkCaptureProc routeProc, void *routeUser) : proc(routeProc), user(routeUser) {}
        tavro::Mutex mutex;  // held while a block is handed on, and to cut the route
        TalkCaptureProc proc GUARDED_BY(mutex);
        void *user GUARDED_BY(mutex);
        bool left GUARDED_BY(mutex) = false;  // its owner went away and left the capture running
    };
    struct ConvertRoute {
        ConvertProgressProc proc = nullptr;
        void *user = nullptr;
    };
    static void CaptureCallBack(const char *data, uint32_t length, void *user);
    static void ConvertCallBack(int32_t done, int32_t total, void *user);
    // Stops the capture (true when none runs any more); with `onlyLeft` only one whose owner left it.
    bool StopLeftCaptureLocked(bool onlyLeft) REQUIRES(m_captureMutex);
    // The same for the talk port.
    bool StopLeftPlayLocked(bool onlyLeft) REQUIRES(m_playMutex);
    // The route of the running capture (one at a time); it goes once the player has stopped it.
    tavro::Mutex m_captureMutex;
    std::unique_ptr<CaptureRoute> m_captureRoute GUARDED_BY(m_captureMutex);
    // The talk port that StartTalkPlay opened and no stop has closed yet, and whether its owner left
    // it. A leaf: nothing else is taken under it.
    struct TalkPlay {
        bool open = false;
        bool left = false;
        int32_t port = 0;
        int32_t vendorType = 0;
    };
    tavro::Mutex m_playMutex;
    TalkPlay m_talkPlay GUARDED_BY(m_playMutex);
};
