// The maker's private framing as the simulated devices send it (corvex.h, "Stream data"), and what
// one live stream sends: each video frame of its clip framed, the information frames after a key
// frame, the audio regrouped into 40 ms frames, the world's stream controls applied, and the bytes
// handed to the data callback one frame at a time or cut into blocks of a fixed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "sim/clip.h"
#include "sim/device.h"

namespace tavro_corvex {

// A video frame with its private header: a key frame's header carries `rate` as its frame rate
// and `when` (local time) as its time word.
void FrameVideo(std::vector<uint8_t> *out, const tavro_sim::EncodedFrame &frame, const tavro_sim::VideoProfile &video,
                time_t when, int rate);
// An audio frame of `count` A-law samples.
void FrameAudio(std::vector<uint8_t> *out, const uint8_t *alaw, size_t count);
// An information frame of `kind` whose payload is `text`, cut to at most length - 1 bytes on a
// character boundary and padded with zero bytes to `length`.
void FrameInfo(std::vector<uint8_t> *out, uint8_t kind, const std::string &text, size_t length);

// Who sends a live stream, as its information frames tell it.
struct LiveSource {
    std::string name;  // the device's name
    std::string serial;
    std::string model;  // the device text
    std::string firmware;
    int channel = 0;     // 0-based
    int streamType = 0;  // 0 main, 1 sub
};

// One live stream's sending side. Used on the stream's thread only.
class LiveFramer {
public:
    // Hands one block to the stream's data callback.
    using Deliver = std::function<void(int32_t dataType, const uint8_t *data, size_t size)>;

    LiveFramer(LiveSource source, Deliver deliver);

    // Sends one video frame of `video`'s clip (the next frame of the stream), under the controls
    // in force now; a key frame is followed by the two information frames.
    void Video(const tavro_sim::EncodedFrame &frame, const tavro_sim::VideoProfile &video, time_t when,
               const tavro_sim::StreamControls &controls);
    // Sends one information frame of `kind` with the payload as it is (a fisheye lens announcement).
    void Info(uint8_t kind, const std::vector<uint8_t> &payload);
    // Takes the A-law samples that go with the last video frame and sends every whole 40 ms frame.
    void Audio(const uint8_t *alaw, size_t count);
    // Video frames sent so far; the number the next one gets.
    int64_t FramesSent() const { return m_frames; }

private:
    void SendInfoFrames(int64_t frameNo);
    void SendAudioFrame(size_t samples);
    // Takes the block size in force; a change to whole frames first sends what is held.
    void SetBlockSize(size_t blockSize);
    // One frame's bytes (or the part of them that is sent) into the stream.
    void Send(int32_t dataType, const uint8_t *data, size_t size);

    LiveSource m_source;
    Deliver m_deliver;
    tavro_sim::StreamControls m_controls;  // as of the last video frame
    int64_t m_frames = 0;
    int64_t m_zeroRateDoneAt = -1;  // the zero-rate control already applied, by its frame number
    int64_t m_bigAudioDoneAt = -1;  // the oversized-audio control already applied
    std::vector<uint8_t> m_frame;   // the frame being sent
    std::vector<uint8_t> m_audio;   // samples not yet sent in a frame
    size_t m_toneAt = 0;            // where the tone goes on after the samples received so far
    size_t m_blockSize = 0;         // 0: one frame per callback
    std::vector<uint8_t> m_held;    // block mode: bytes not yet sent, from m_heldAt on
    size_t m_heldAt = 0;
};

}  // namespace tavro_corvex
