// The stream thread of a simulated stream: walks a device's clip at the stream's frame rate and
// hands each frame to the SDK stand-in, which frames it the way its vendor does and calls the
// user's callback from this thread. Live streams loop for ever; a recording ends after its frames.
// The stream threads are kept for the next stream when one ends ("sim-parked", thread_park.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim/clip.h"
#include "sim/thread_park.h"

namespace tavro_sim {

class StreamPump {
public:
    struct Options {
        bool audio = false;        // also deliver A-law audio after each video frame: 8000 samples per
                                   // second of video, 8000 / fps a frame with the remainders carried
        int64_t totalFrames = -1;  // -1: endless (live); else the stream ends after this many frames
        double speed = 1.0;        // playback speed factor; <= 0 means as fast as the sink takes it
        // Who sends the stream (a device channel's live stream): a stream keeps to the thread that
        // sent its source's last one, since what the receiver does on that thread (decoding,
        // recording) stays alike; without a source, to one that sent a stream of its kind and size.
        std::string source;

        // A device channel's live stream of the stream type (0 main, 1 sub).
        static Options Live(const std::string &deviceId, int channel, int streamType);
    };
    // frameNo counts from 0 over the whole stream (not the clip's index).
    using VideoSink = std::function<void(const EncodedFrame &frame, int64_t frameNo)>;
    // A frame's audio comes in one call, or in two where the tone loops back to its start.
    using AudioSink = std::function<void(const uint8_t *alaw, size_t count)>;
    using EndSink = std::function<void()>;
    // Asked before each frame: false while the device's link carries nothing (the frame time passes
    // without delivery, and the stream resumes at a key frame).
    using LinkGate = std::function<bool()>;

    // Ends the stream threads that wait for a next stream (an SDK's cleanup, after its streams ended).
    static void ReleaseParkedThreads();

    StreamPump(const VideoProfile &video, Options options);
    ~StreamPump();  // Stop()
    StreamPump(const StreamPump &) = delete;
    StreamPump &operator=(const StreamPump &) = delete;

    void Start(VideoSink video, AudioSink audio, EndSink end, LinkGate gate);
    // Ends the thread. From another thread it returns when the thread has ended; from the pump's
    // own thread (inside a sink) it returns at once and no sink is called after the current one.
    void Stop();
    bool OnPumpThread() const;
    // True once Stop was called: a sink that hands out several pieces checks it between them.
    bool Stopping() const;

    void RequestKeyFrame();  // the next frame is a key frame
    // From the next frame on the stream walks the clip of `video`, from its first key frame (a
    // sink may call this for the frame after its own).
    void SetVideo(const VideoProfile &video);
    void SetPaused(bool paused);
    void SetSpeed(double speed);
    void SeekFrame(int64_t frameNo);  // continue at the key frame at or before frameNo
    int64_t Position() const;         // frames delivered or skipped so far

private:
    struct State;
    static void Run(const std::shared_ptr<State> &state);
    std::shared_ptr<State> m_state;
    std::shared_ptr<ParkedTask> m_task;  // the stream's thread, one of the parked stream threads
};

}  // namespace tavro_sim
