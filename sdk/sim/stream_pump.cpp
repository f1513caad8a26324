#include "sim/stream_pump.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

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
    int64_t seekTo = -1;
    int64_t position = 0;
    std::thread::id threadId;
};

StreamPump::StreamPump(const VideoProfile &video, Options options) : m_state(std::make_shared<State>()) {
    m_state->video = video;
    m_state->options = options;
}

StreamPump::~StreamPump() { Stop(); }

void StreamPump::Start(VideoSink video, AudioSink audio, EndSink end, LinkGate gate) {
    if (m_thread.joinable()) return;
    m_state->videoSink = std::move(video);
    m_state->audioSink = std::move(audio);
    m_state->endSink = std::move(end);
    m_state->gate = std::move(gate);
    m_thread = std::thread(&StreamPump::Run, m_state);
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->threadId = m_thread.get_id();
}

void StreamPump::Stop() {
    if (!m_thread.joinable()) return;
    bool self;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stop = true;
        self = std::this_thread::get_id() == m_state->threadId;
    }
    m_state->cv.notify_all();
    if (self) {
        m_thread.detach();  // the loop sees the flag as soon as the current sink returns
    } else {
        m_thread.join();
    }
}

bool StreamPump::OnPumpThread() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return std::this_thread::get_id() == m_state->threadId;
}

void StreamPump::RequestKeyFrame() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->keyRequest = true;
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

void StreamPump::Run(std::shared_ptr<State> state) {
    std::shared_ptr<const Clip> clip = GetClip(state->video);
    const size_t count = clip->frames.size();
    const std::vector<uint8_t> &tone = AlawTone();
    const size_t audioPerFrame = static_cast<size_t>(8000 / state->video.fps);
    size_t tonePos = 0;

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
        lock.unlock();

        if (!state->gate || state->gate()) {
            if (needKey && !clip->frames[index].key) {
                const size_t key = clip->NextKeyIndex(index);
                frameNo += static_cast<int64_t>((key + count - index) % count);
                index = key;
            }
            needKey = false;
            state->videoSink(clip->frames[index], frameNo);
            if (state->options.audio && state->audioSink) {
                if (tonePos + audioPerFrame > tone.size()) tonePos = 0;
                state->audioSink(tone.data() + tonePos, audioPerFrame);
                tonePos += audioPerFrame;
            }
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
