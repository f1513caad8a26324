#include "talk_capture.h"

#include <pthread.h>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <system_error>
#include <vector>

#include "sim/world.h"

namespace tavro_player {
namespace {

constexpr double kToneHz = 440.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kAmplitude16 = 8000.0;
constexpr double kAmplitude8 = 60.0;

double Tone(uint64_t n, int32_t sampleRate) {
    return std::sin(2.0 * kPi * kToneHz * static_cast<double>(n) / sampleRate);
}

}  // namespace

struct CTalkCapture::Session {
    CaptureCallback callback;
    void *user;
    int bitsPerSample;
    int sampleRate;
    int blockSize;
    bool stop = false;  // guarded by the capture's mutex
};

// Cuts what the audio input writes into blocks of the session's size and hands each to the callback,
// on the input thread.
class BlockSink : public QIODevice {
public:
    explicit BlockSink(CaptureCallback callback, void *user, int blockSize)
        : m_callback(callback), m_user(user), m_blockSize(static_cast<size_t>(blockSize)) {
        m_block.reserve(m_blockSize);
    }

protected:
    qint64 readData(char *, qint64) override { return 0; }
    qint64 writeData(const char *data, qint64 length) override {
        for (qint64 i = 0; i < length; ++i) {
            m_block.push_back(static_cast<uint8_t>(data[i]));
            if (m_block.size() < m_blockSize) continue;
            m_callback(m_block.data(), static_cast<int32_t>(m_block.size()), m_user);
            m_block.clear();
        }
        return length;
    }

private:
    CaptureCallback m_callback;
    void *m_user;
    size_t m_blockSize;
    std::vector<uint8_t> m_block;
};

// The default input, read by a QAudioSource on this thread's event loop.
class CTalkCapture::InputThread : public QThread {
public:
    explicit InputThread(std::shared_ptr<Session> session) : m_session(std::move(session)) {
        setObjectName(QStringLiteral("player-mic"));
    }

    // Starts the thread and waits until the input runs or failed; false on failure (the thread has
    // ended then).
    bool Open() {
        std::future<bool> opened = m_opened.get_future();
        start();
        if (opened.get()) return true;
        wait();
        return false;
    }
    // Ends the event loop; the input stops and the thread ends.
    void Close() { quit(); }

protected:
    void run() override {
        QAudioFormat format;
        format.setSampleRate(m_session->sampleRate);
        format.setChannelCount(1);
        format.setSampleFormat(m_session->bitsPerSample == 16 ? QAudioFormat::Int16 : QAudioFormat::UInt8);
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull() || !device.isFormatSupported(format)) {
            m_opened.set_value(false);
            return;
        }
        BlockSink sink(m_session->callback, m_session->user, m_session->blockSize);
        sink.open(QIODevice::WriteOnly);
        QAudioSource source(device, format);
        source.start(&sink);
        if (source.error() != QAudio::NoError || source.state() == QAudio::StoppedState) {
            m_opened.set_value(false);
            return;
        }
        m_opened.set_value(true);
        exec();
        source.stop();
        sink.close();
    }

private:
    std::shared_ptr<Session> m_session;
    std::promise<bool> m_opened;
};

int16_t CTalkCapture::GeneratedSample(uint64_t n, int32_t sampleRate) {
    return static_cast<int16_t>(std::lround(Tone(n, sampleRate) * kAmplitude16));
}

uint8_t CTalkCapture::GeneratedSample8(uint64_t n, int32_t sampleRate) {
    return static_cast<uint8_t>(128 + std::lround(Tone(n, sampleRate) * kAmplitude8));
}

CTalkCapture::Source CTalkCapture::ChooseSource(bool generatedAsked, bool inputExists) {
    return !generatedAsked && inputExists ? Source::DefaultInput : Source::Generated;
}

CTalkCapture::CTalkCapture() = default;

CTalkCapture::~CTalkCapture() {
    Stop();
    if (m_retired) m_retired->wait();
}

bool CTalkCapture::IsRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session != nullptr;
}

CTalkCapture::Source CTalkCapture::ActiveSource() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_input ? Source::DefaultInput : Source::Generated;
}

std::unique_ptr<CTalkCapture::InputThread> CTalkCapture::OpenInput(const std::shared_ptr<Session> &session) {
    // The audio input needs the application object of Qt; without one, or without an input device,
    // the generated signal is the microphone.
    const bool generatedAsked = tavro_sim::World::Instance().GeneratedMicrophone();
    if (generatedAsked || QCoreApplication::instance() == nullptr) return nullptr;
    if (ChooseSource(generatedAsked, !QMediaDevices::defaultAudioInput().isNull()) != Source::DefaultInput) {
        return nullptr;
    }
    auto input = std::make_unique<InputThread>(session);
    if (!input->Open()) return nullptr;
    return input;
}

Error CTalkCapture::Start(CaptureCallback callback, int32_t bitsPerSample, int32_t sampleRate, int32_t blockSize,
                          void *user) {
    if (callback == nullptr || (bitsPerSample != 8 && bitsPerSample != 16) || sampleRate <= 0 || sampleRate > 192000 ||
        blockSize <= 0 || blockSize % (bitsPerSample / 8) != 0) {
        return kErrorBadArgument;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_session != nullptr) return kErrorOrder;
    if (m_retired) {
        m_retired->wait();
        m_retired.reset();
    }
    auto session = std::make_shared<Session>();
    session->callback = callback;
    session->user = user;
    session->bitsPerSample = bitsPerSample;
    session->sampleRate = sampleRate;
    session->blockSize = blockSize;
    m_input = OpenInput(session);
    if (!m_input) {
        try {
            m_thread = std::thread([this, session] { Run(session); });
        } catch (const std::system_error &) {
            return kErrorResource;
        }
    }
    m_session = session;
    return kErrorNone;
}

Error CTalkCapture::Stop() {
    std::thread thread;
    std::unique_ptr<InputThread> input;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_session == nullptr) return kErrorOrder;
        m_session->stop = true;
        m_session = nullptr;
        thread = std::move(m_thread);
        input = std::move(m_input);
    }
    m_wake.notify_all();
    if (input) {
        input->Close();
        if (QThread::currentThread() == input.get()) {
            // Stopped from its own callback: the loop ends once the callback returns.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_retired = std::move(input);
        } else {
            input->wait();
        }
        return kErrorNone;
    }
    // Stopped from its own callback: the thread ends by itself once the callback returns.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else if (thread.joinable()) {
        thread.join();
    }
    return kErrorNone;
}

void CTalkCapture::Run(const std::shared_ptr<Session> &session) {
    pthread_setname_np(pthread_self(), "player-mic");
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
            if (bytesPerSample == 2) {
                const int16_t s = GeneratedSample(sample, session->sampleRate);
                block[2 * i] = static_cast<uint8_t>(s & 0xFF);
                block[2 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
            } else {
                block[i] = GeneratedSample8(sample, session->sampleRate);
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
