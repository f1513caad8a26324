#include "talk_capture.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

namespace tavro_player {
namespace {

constexpr double kToneHz = 440.0;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

struct CTalkCapture::Session {
    CaptureCallback callback;
    void *user;
    int bitsPerSample;
    int sampleRate;
    int blockSize;
    bool stop = false;  // guarded by the capture's mutex
};

CTalkCapture::~CTalkCapture() { Stop(); }

bool CTalkCapture::IsRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session != nullptr;
}

Error CTalkCapture::Start(CaptureCallback callback, int32_t bitsPerSample, int32_t sampleRate, int32_t blockSize,
                          void *user) {
    if (callback == nullptr || (bitsPerSample != 8 && bitsPerSample != 16) || sampleRate <= 0 || sampleRate > 192000 ||
        blockSize <= 0 || blockSize % (bitsPerSample / 8) != 0) {
        return kErrorBadArgument;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_session != nullptr) return kErrorOrder;
    auto session = std::make_shared<Session>();
    session->callback = callback;
    session->user = user;
    session->bitsPerSample = bitsPerSample;
    session->sampleRate = sampleRate;
    session->blockSize = blockSize;
    try {
        m_thread = std::thread([this, session] { Run(session); });
    } catch (const std::system_error &) {
        return kErrorResource;
    }
    m_session = session;
    return kErrorNone;
}

Error CTalkCapture::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_session == nullptr) return kErrorOrder;
        m_session->stop = true;
        m_session = nullptr;
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    // Stopped from its own callback: the thread ends by itself once the callback returns.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else if (thread.joinable()) {
        thread.join();
    }
    return kErrorNone;
}

void CTalkCapture::Run(const std::shared_ptr<Session> &session) {
    const int bytesPerSample = session->bitsPerSample / 8;
    const int samplesPerBlock = session->blockSize / bytesPerSample;
    const auto blockTime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(samplesPerBlock) / session->sampleRate));
    std::vector<uint8_t> block(static_cast<size_t>(session->blockSize));
    uint64_t sample = 0;
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        // A block is ready when the microphone has filled it; deadlines do not drift with the callback.
        due += blockTime;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_wake.wait_until(lock, due, [&] { return session->stop; })) return;
        }
        for (int i = 0; i < samplesPerBlock; ++i, ++sample) {
            const double value = std::sin(2.0 * kPi * kToneHz * static_cast<double>(sample) / session->sampleRate);
            if (bytesPerSample == 2) {
                const auto s = static_cast<int16_t>(std::lround(value * 8000.0));
                block[2 * i] = static_cast<uint8_t>(s & 0xFF);
                block[2 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
            } else {
                block[i] = static_cast<uint8_t>(128 + std::lround(value * 60.0));
            }
        }
        // The stop flag is checked under the lock, and Stop waits for this thread: a Stop that has
        // returned sees no more blocks.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (session->stop) return;
        }
        session->callback(block.data(), session->blockSize, session->user);
    }
}

}  // namespace tavro_player
