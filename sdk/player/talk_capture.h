// The microphone capture of the talk audio, on a thread of its own: blocks of the requested size,
// delivered as the microphone fills them.
//
// Two sources:
// - the PC's default audio input (Qt Multimedia: QMediaDevices::defaultAudioInput() read through a
//   QAudioSource in the requested format, mono, signed 16-bit or unsigned 8-bit samples), used when
//   the process has a Qt application object, such an input exists, it takes the format and the
//   simulated world does not ask for the generated signal (sim/world.h, "microphone");
// - otherwise the generated signal: a 440 Hz sine, sample n of the capture (counted from 0 at its
//   start, across blocks) being lround(8000 * sin(2 * pi * 440 * n / rate)) for 16 bits and
//   128 + lround(60 * sin(2 * pi * 440 * n / rate)) for 8 bits (GeneratedSample below), one block per
//   block duration, deadlines counted from the start so that they do not drift. If the audio input
//   cannot be opened the capture falls back to this signal.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "player_engine.h"

class QThread;

namespace tavro_player {

class CTalkCapture {
public:
    enum class Source { Generated, DefaultInput };

    CTalkCapture();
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
    // The source of the running capture (Generated when none runs).
    Source ActiveSource();

    // Sample n of the generated signal, as a 16-bit sample or as an 8-bit one (0-255).
    static int16_t GeneratedSample(uint64_t n, int32_t sampleRate);
    static uint8_t GeneratedSample8(uint64_t n, int32_t sampleRate);
    // The source a capture takes: the default input only when it is not refused and exists.
    static Source ChooseSource(bool generatedAsked, bool inputExists);

private:
    struct Session;
    class InputThread;
    void Run(const std::shared_ptr<Session> &session);
    // Opens the default input for the session on a thread of its own; null when it cannot.
    std::unique_ptr<InputThread> OpenInput(const std::shared_ptr<Session> &session);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<Session> m_session;
    std::thread m_thread;
    std::unique_ptr<InputThread> m_input;
    // An input thread stopped from its own callback: it ends by itself and is deleted later.
    std::unique_ptr<InputThread> m_retired;
};

}  // namespace tavro_player
