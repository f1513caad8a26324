// A playback or download of recorded video, as the network-SDK stand-ins serve it: the recorded parts
// of a span, walked frame by frame on a stream thread at the device's frame rate times a speed, each
// frame handed over with its recording time, and the position reported in bytes of the vendor's
// framing. The stand-in frames and delivers the frames; this class knows what was recorded when,
// how far the transfer is and the world's record controls (stall, position scale).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "sim/clip.h"
#include "sim/device.h"
#include "sim/stream_pump.h"

namespace tavro_sim {

// Downloads run this many times faster than real time; playbacks start at real time.
constexpr double kDownloadSpeed = 64.0;

// A stretch of recorded time, [begin, end).
struct RecordedSpan {
    time_t begin = 0;
    time_t end = 0;
};

// What the channel's recordings cover of [begin, end), in time order, overlaps merged; empty when
// nothing of the span was recorded.
std::vector<RecordedSpan> RecordedSpans(const std::vector<Recording> &recordings, int channel, time_t begin,
                                        time_t end);

class RecordingStream {
public:
    struct Options {
        VideoProfile video;
        std::vector<RecordedSpan> spans;  // what is sent, in order; frame times lie inside them
        double speed = 1.0;               // times real time (downloads run faster)
        // Bytes the vendor's framing adds to a key frame and to any other frame.
        size_t keyHeaderBytes = 0;
        size_t otherHeaderBytes = 0;
        RecordControls controls;  // the stall and the position scale apply
    };
    // One frame and the recording time it was made at (local clock, whole seconds).
    using FrameSink = std::function<void(const EncodedFrame &frame, time_t when)>;
    // (total, position): after each recorded second, once more where a stall begins (nothing
    // follows it), and -1 once when the last frame has been handed over. Units: bytes times the position scale; a total
    // above INT32_MAX is reported in the smallest power-of-two multiple of that unit that fits.
    using PositionSink = std::function<void(int32_t total, int32_t position)>;

    explicit RecordingStream(Options options);
    ~RecordingStream();  // Stop()
    RecordingStream(const RecordingStream &) = delete;
    RecordingStream &operator=(const RecordingStream &) = delete;

    void Start(FrameSink frames, PositionSink positions, StreamPump::LinkGate gate);
    // As StreamPump::Stop: from another thread it returns when no sink runs or can start; from
    // inside a sink no sink is called after the current one. The stream may be destroyed from
    // inside a sink too.
    void Stop();
    bool Stopping() const;

    void SetPaused(bool paused);
    void SetSpeed(double speed);
    // Goes on at the key frame at or before the first recorded frame at or after `when`; false
    // (nothing changed) when nothing is recorded from `when` to the end.
    bool SeekTo(time_t when);

    time_t Begin() const;  // start of the first span (0 when there is none)
    int64_t TotalFrames() const;
    int64_t TotalBytes() const;
    // The total as the position reports give it.
    int32_t ReportedTotal() const;
    bool Stalled() const;

private:
    // What the stream thread uses; shared with it, so that it outlives a stream destroyed from
    // inside a sink.
    struct Walk;
    std::shared_ptr<Walk> m_walk;
    std::unique_ptr<StreamPump> m_pump;
};

// What a device reports as a recording's size: the world's value, else the KiB that a transfer of it
// sends in the vendor's framing (the header bytes of a key frame and of any other frame).
int32_t RecordingSizeKb(const Recording &r, const VideoProfile &video, size_t keyHeaderBytes = 0,
                        size_t otherHeaderBytes = 0);

}  // namespace tavro_sim
