#include "sim/stream_pump.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sim/thread_name.h"

namespace tavro_sim {

using Clock = std::chrono::steady_clock;

struct StreamPump::State {
    VideoProfile video;
    Options options;
    VideoSink videoSink;
    AudioSink audioSink;
    EndSink endSink;
    LinkGate gate;

    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool paused = false;
    bool keyRequest = false;
    bool videoChange = false;  // `video` changed: walk its clip from the next frame on
    int64_t seekTo = -1;
    int64_t position = 0;
    std::thread::id threadId;  // while the stream's task runs
};

namespace {

// The stream threads of every stand-in: a stream that ends leaves its thread for the next one.
ThreadPark &StreamThreads() {
    // Released by the stand-ins' cleanups: a login cycle that ends every stream keeps the threads.
    static ThreadPark *const park = new ThreadPark("sim-parked", 64, false);  // outlives every stream
    return *park;
}

}  // namespace

void StreamPump::ReleaseParkedThreads() { StreamThreads().Release(); }

StreamPump::Options StreamPump::Options::Live(const std::string &deviceId, int channel, int streamType) {
    Options options;
    options.source = deviceId + "/" + std::to_string(channel) + "/" + std::to_string(streamType);
    return options;
}

StreamPump::StreamPump(const VideoProfile &video, Options options) : m_state(std::make_shared<State>()) {
    m_state->video = video;
    m_state->options = options;
}

StreamPump::~StreamPump() { Stop(); }

void StreamPump::Start(VideoSink video, AudioSink audio, EndSink end, LinkGate gate) {
    // Under the lock: the stream's first step takes it, so the task is set before any sink runs.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_task != nullptr) return;
    m_state->videoSink = std::move(video);
    m_state->audioSink = std::move(audio);
    m_state->endSink = std::move(end);
    m_state->gate = std::move(gate);
    // A stream keeps to the thread of its source's last stream, else of one of its kind and size.
    const VideoProfile &v = m_state->video;
    const uint64_t affinity = !m_state->options.source.empty()
                                  ? std::hash<std::string>()(m_state->options.source) | 1u << 31
                                  : static_cast<uint64_t>(v.width) << 32 | static_cast<uint64_t>(v.height) << 16 |
                                        (v.codec == "h265" ? 4u : 0u) | (m_state->options.totalFrames < 0 ? 2u : 0u) |
                                        (m_state->options.audio ? 1u : 0u);
    auto run = [state = m_state] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->threadId = std::this_thread::get_id();
        }
        Run(state);
        // The thread goes on with other streams: it is no longer this one's.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->threadId = std::thread::id();
    };
    m_task = StreamThreads().Run(std::move(run), affinity);
}

void StreamPump::Stop() {
    std::shared_ptr<ParkedTask> task;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_task == nullptr) return;
        task = m_task;
        m_state->stop = true;
    }
    m_state->cv.notify_all();
    // From the stream's own thread this returns at once: the loop sees the flag as soon as the
    // current sink returns.
    task->Join();
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_task == task) m_task = nullptr;
}

bool StreamPump::OnPumpThread() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return std::this_thread::get_id() == m_state->threadId;
}

bool StreamPump::Stopping() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->stop;
}

void StreamPump::RequestKeyFrame() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->keyRequest = true;
}

void StreamPump::SetVideo(const VideoProfile &video) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->video = video;
    m_state->videoChange = true;
}

void StreamPump::SetPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->paused = paused;
    }
    m_state->cv.notify_all();
}

void StreamPump::SetSpeed(double speed) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->options.speed = speed;
}

void StreamPump::SeekFrame(int64_t frameNo) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->seekTo = frameNo < 0 ? 0 : frameNo;
    }
    m_state->cv.notify_all();
}

int64_t StreamPump::Position() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->position;
}

void StreamPump::Run(const std::shared_ptr<State> &state) {
    NameThisThread(state->options.totalFrames < 0 ? "live" : "recording");
    std::shared_ptr<const Clip> clip = GetClip(state->video);
    size_t count = clip->frames.size();
    const std::vector<uint8_t> &tone = AlawTone();
    size_t tonePos = 0;
    int64_t audioFrames = 0;  // video frames that carried their audio so far
    // The tone samples due with the next frame, in one or two pieces (where the tone loops).
    auto sendAudio = [&](int fps) {
        const int64_t from = audioFrames * 8000 / fps;
        const int64_t to = (audioFrames + 1) * 8000 / fps;
        ++audioFrames;
        for (size_t left = static_cast<size_t>(to - from); left > 0 && !tone.empty();) {
            const size_t piece = std::min(left, tone.size() - tonePos);
            state->audioSink(tone.data() + tonePos, piece);
            tonePos = (tonePos + piece) % tone.size();
            left -= piece;
        }
    };

    std::unique_lock<std::mutex> lock(state->mutex);
    if (count == 0) {
        // Nothing to send: a live stream stays silent until stopped, a recording ends at once.
        if (state->options.totalFrames >= 0 && !state->stop) {
            lock.unlock();
            if (state->endSink) state->endSink();
            return;
        }
        state->cv.wait(lock, [&] { return state->stop; });
        return;
    }

    size_t index = 0;
    int64_t frameNo = 0;
    bool needKey = false;
    Clock::time_point next = Clock::now();
    for (;;) {
        if (state->seekTo >= 0) {
            frameNo = state->seekTo;
            const size_t inClip = static_cast<size_t>(frameNo % static_cast<int64_t>(count));
            index = clip->KeyIndexAtOrBefore(inClip);
            frameNo -= static_cast<int64_t>(inClip - index);
            state->seekTo = -1;
            next = Clock::now();
        }
        if (state->videoChange) {
            state->videoChange = false;
            const VideoProfile video = state->video;
            lock.unlock();
            std::shared_ptr<const Clip> next = GetClip(video);
            lock.lock();
            // A clip that failed to encode leaves the stream on the one it has.
            if (!next->Empty()) {
                clip = std::move(next);
                count = clip->frames.size();
                index = 0;
                needKey = false;
            }
            if (state->stop) break;
        }
        if (state->keyRequest) {
            state->keyRequest = false;
            needKey = !clip->frames[index].key;
        }
        state->cv.wait_until(lock, next, [&] { return state->stop || state->seekTo >= 0; });
        if (state->stop) break;
        if (state->seekTo >= 0) continue;
        if (state->paused) {
            state->cv.wait(lock, [&] { return state->stop || !state->paused || state->seekTo >= 0; });
            next = Clock::now();
            continue;
        }
        if (state->options.totalFrames >= 0 && frameNo >= state->options.totalFrames) {
            lock.unlock();
            if (state->endSink) state->endSink();
            return;
        }
        const double speed = state->options.speed;
        const int fps = state->video.fps;
        lock.unlock();

        if (!state->gate || state->gate()) {
            if (needKey && !clip->frames[index].key) {
                const size_t key = clip->NextKeyIndex(index);
                frameNo += static_cast<int64_t>((key + count - index) % count);
                index = key;
            }
            needKey = false;
            state->videoSink(clip->frames[index], frameNo);
            if (state->options.audio && state->audioSink) sendAudio(fps);
        } else {
            needKey = true;  // what the device sends after its link returns starts with a key frame
        }

        lock.lock();
        if (state->stop) break;
        index = (index + 1) % count;
        ++frameNo;
        state->position = frameNo;
        if (speed > 0) {
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / (state->video.fps * speed)));
            next += period;
            const Clock::time_point now = Clock::now();
            if (next < now - std::chrono::seconds(1)) next = now;  // after a stall, no burst of frames
        } else {
            next = Clock::now();
        }
    }
}

}  // namespace tavro_sim
