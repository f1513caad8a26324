/*
 * Turns a channel's recordings into merged spans and plays them as one run of numbered frames,
 * looping a clip for the pictures. The constructor works out frame and byte totals, so sizes can
 * be asked for before Start. Start then hands the pump callbacks into a shared Walk, which
 * converts each frame number to a recording time and a byte position for the sinks. Stop, seek,
 * pause and speed act on the same pump.
 */
#include "sim/recording_stream.h"

#include <algorithm>
#include <climits>

namespace tavro_sim {

std::vector<RecordedSpan> RecordedSpans(const std::vector<Recording> &recordings, int channel, time_t begin,
                                        time_t end) {
    std::vector<RecordedSpan> spans;
    for (const Recording &r : recordings) {
        // Spans are half-open, so a recording that ends exactly at `begin` or starts exactly at
        // `end` contributes nothing.
        if (r.channel != channel || r.end <= begin || r.begin >= end) continue;
        spans.push_back({std::max(r.begin, begin), std::min(r.end, end)});
    }
    // Merging compares each span with the last merged one only, which works because they are
    // sorted by start. [10,20), [15,30) and [30,40) become [10,40).
    std::sort(spans.begin(), spans.end(),
              [](const RecordedSpan &a, const RecordedSpan &b) { return a.begin < b.begin; });
    std::vector<RecordedSpan> merged;
    for (const RecordedSpan &s : spans) {
        if (!merged.empty() && s.begin <= merged.back().end) {
            // The maximum matters when a span lies inside the previous one: [15,20) after [10,40)
            // must not shorten it.
            merged.back().end = std::max(merged.back().end, s.end);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

struct RecordingStream::Walk {
    Options options;
    std::shared_ptr<const Clip> clip;
    std::vector<int64_t> spanFirstFrame;  // frame number of each span's first frame
    // Has one entry more than the clip has frames: framed sizes 100 and 40 give 0, 100, 140, and
    // the last entry is a whole loop.
    std::vector<int64_t> loopBytes;       // framed bytes of clip frames [0, i), i = 0..clip size
    int64_t totalFrames = 0;
    int64_t totalBytes = 0;
    int64_t divisor = 1;  // reported = bytes x scale / divisor
    FrameSink frames;
    PositionSink positions;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stalled{false};

    // Framed bytes of frames [0, frameNo): the pump walks the clip so that frame n is clip frame
    // n modulo the clip's length.
    int64_t BytesBefore(int64_t frameNo) const {
        const int64_t count = static_cast<int64_t>(clip->frames.size());
        if (count == 0 || frameNo <= 0) return 0;
        // Whole loops plus the part of the current one. With loopBytes 0, 100, 140, frame 5 is two
        // loops and one frame in: 2 x 140 + 100 = 380.
        return (frameNo / count) * loopBytes.back() + loopBytes[static_cast<size_t>(frameNo % count)];
    }
    time_t TimeOf(int64_t frameNo) const {
        if (options.spans.empty()) return 0;
        // Finds the last span that starts at or before the frame. With spans starting at frames 0
        // and 250 and 25 frames a second, frame 300 falls in the second, (300 - 250) / 25 = 2
        // seconds after its begin.
        const auto it = std::upper_bound(spanFirstFrame.begin(), spanFirstFrame.end(), frameNo);
        const size_t span = static_cast<size_t>(std::max<std::ptrdiff_t>(0, it - spanFirstFrame.begin() - 1));
        return options.spans[span].begin + static_cast<time_t>((frameNo - spanFirstFrame[span]) / options.video.fps);
    }
    int32_t Reported(int64_t bytes) const {
        // Fits 32 bits as long as `bytes` is no more than totalBytes, for which the divisor was
        // chosen.
        return static_cast<int32_t>(bytes * std::max(1, options.controls.positionScale) / divisor);
    }

    // A stalled stream goes on ticking without a word, so that nothing but a stop ends it.
    void OnFrame(const EncodedFrame &frame, int64_t frameNo) {
        if (stalled || stopping) return;
        const int64_t before = BytesBefore(frameNo);
        const int stall = options.controls.stallPerMille;
        // A negative setting means no stall. At 500 the first frame with at least half of all
        // bytes before it is withheld; at 0 that is the very first frame.
        if (stall >= 0 && totalBytes > 0 && before * 1000 / totalBytes >= stall) {
            stalled = true;
            if (positions) positions(Reported(totalBytes), Reported(before));
            return;
        }
        if (frames) frames(frame, TimeOf(frameNo));
        // The frame sink may itself have called Stop, after which no position may follow.
        if (stopping) return;
        // Counts the frame just delivered: at 25 frames a second, frame 24 reports the bytes of
        // frames 0 to 24.
        if (positions && (frameNo + 1) % options.video.fps == 0) {
            positions(Reported(totalBytes), Reported(BytesBefore(frameNo + 1)));
        }
    }
    void OnEnd() {
        if (!stalled && !stopping && positions) positions(Reported(totalBytes), -1);
    }
};

RecordingStream::RecordingStream(Options options) : m_walk(std::make_shared<Walk>()) {
    Walk &w = *m_walk;
    w.options = std::move(options);
    w.clip = GetClip(w.options.video);
    const int64_t fps = w.options.video.fps;
    for (const RecordedSpan &s : w.options.spans) {
        w.spanFirstFrame.push_back(w.totalFrames);
        w.totalFrames += static_cast<int64_t>(s.end - s.begin) * fps;
    }
    w.loopBytes.push_back(0);
    for (const EncodedFrame &f : w.clip->frames) {
        const size_t header = f.key ? w.options.keyHeaderBytes : w.options.otherHeaderBytes;
        w.loopBytes.push_back(w.loopBytes.back() + static_cast<int64_t>(f.data.size() + header));
    }
    // Without clip frames there is nothing to send, however long the spans are.
    if (w.clip->Empty()) w.totalFrames = 0;
    w.totalBytes = w.BytesBefore(w.totalFrames);
    // Doubles the divisor until the scaled total fits: 5,000,000,000 needs 4, giving
    // 1,250,000,000.
    const int64_t scaled = w.totalBytes * std::max(1, w.options.controls.positionScale);
    while (scaled / w.divisor > INT32_MAX) w.divisor *= 2;

    StreamPump::Options pump;
    pump.totalFrames = w.totalFrames;
    pump.speed = w.options.speed;
    m_pump = std::make_unique<StreamPump>(w.options.video, pump);
}

RecordingStream::~RecordingStream() { Stop(); }

void RecordingStream::Start(FrameSink frames, PositionSink positions, StreamPump::LinkGate gate) {
    m_walk->frames = std::move(frames);
    m_walk->positions = std::move(positions);
    // The callbacks capture this local pointer, not `this`, so they never touch the stream object
    // itself.
    std::shared_ptr<Walk> walk = m_walk;
    m_pump->Start([walk](const EncodedFrame &frame, int64_t frameNo) { walk->OnFrame(frame, frameNo); }, nullptr,
                  [walk] { walk->OnEnd(); }, std::move(gate));
}

void RecordingStream::Stop() {
    // Set before the pump is stopped, so that a frame callback already running sees it and goes
    // quiet.
    m_walk->stopping = true;
    m_pump->Stop();
}

bool RecordingStream::Stopping() const { return m_walk->stopping; }

void RecordingStream::SetPaused(bool paused) { m_pump->SetPaused(paused); }

void RecordingStream::SetSpeed(double speed) { m_pump->SetSpeed(speed); }

bool RecordingStream::SeekTo(time_t when) {
    const Walk &w = *m_walk;
    const int64_t fps = w.options.video.fps;
    for (size_t i = 0; i < w.options.spans.size(); ++i) {
        const RecordedSpan &s = w.options.spans[i];
        // Takes the first span that ends after `when`. With [100,110) and [200,210) at 25 frames a
        // second, 105 gives frame 125, 150 falls in the gap and gives frame 250, and 210 returns
        // false.
        if (s.end <= when) continue;
        const int64_t offset = when > s.begin ? static_cast<int64_t>(when - s.begin) * fps : 0;
        m_pump->SeekFrame(w.spanFirstFrame[i] + offset);
        return true;
    }
    return false;
}

time_t RecordingStream::Begin() const {
    return m_walk->options.spans.empty() ? 0 : m_walk->options.spans.front().begin;
}
int64_t RecordingStream::TotalFrames() const { return m_walk->totalFrames; }
int64_t RecordingStream::TotalBytes() const { return m_walk->totalBytes; }
int32_t RecordingStream::ReportedTotal() const { return m_walk->Reported(m_walk->totalBytes); }
bool RecordingStream::Stalled() const { return m_walk->stalled; }

int32_t RecordingSizeKb(const Recording &r, const VideoProfile &video, size_t keyHeaderBytes, size_t otherHeaderBytes) {
    if (r.sizeKb > 0) return r.sizeKb;
    RecordingStream::Options options;
    options.video = video;
    options.spans = {{r.begin, r.end}};
    options.keyHeaderBytes = keyHeaderBytes;
    options.otherHeaderBytes = otherHeaderBytes;
    // This stream is never started; it is built only for the byte count its constructor works out.
    const int64_t bytes = RecordingStream(options).TotalBytes();
    // Rounds up, so 1025 bytes count as 2 KiB, and caps at INT32_MAX.
    return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, (bytes + 1023) / 1024));
}

}  // namespace tavro_sim
