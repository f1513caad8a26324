// The microphone capture of the talk audio: a synthetic tone, cut into blocks and delivered at the
// pace a real microphone fills them, on a thread of its own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "player_engine.h"

namespace tavro_player {

class CTalkCapture {
public:
    CTalkCapture() = default;
    ~CTalkCapture();
    CTalkCapture(const CTalkCapture &) = delete;
    CTalkCapture &operator=(const CTalkCapture &) = delete;

    // kErrorOrder while a capture runs; kErrorBadArgument for a null callback, bits other than 8 or 16,
    // a rate outside 1-192000 or a block that is not a whole number of samples; kErrorResource when
    // the thread cannot start.
    Error Start(CaptureCallback callback, int32_t bitsPerSample, int32_t sampleRate, int32_t blockSize, void *user);
    // Returns after the block in flight was delivered; no block follows. kErrorOrder when none runs.
    Error Stop();
    bool IsRunning();

private:
    struct Session;
    void Run(const std::shared_ptr<Session> &session);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<Session> m_session;
    std::thread m_thread;
};

}  // namespace tavro_player
