// The video the simulated devices send: a short looping clip of a moving test pattern, encoded once
// per (codec, size, frame rate) with libavcodec and kept for the rest of the run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"

namespace tavro_sim {

// One encoded access unit (Annex B start codes; parameter sets repeated before each key frame).
struct EncodedFrame {
    std::vector<uint8_t> data;
    bool key = false;
};

struct Clip {
    VideoProfile video;
    std::vector<EncodedFrame> frames;  // frames[0] is a key frame; the clip loops back to it
    std::vector<size_t> keyIndexes;    // indexes of the key frames, ascending
    std::string error;                 // why the clip is empty

    bool Empty() const { return frames.empty(); }
    // The first key frame at or after `index` (wrapping to 0).
    size_t NextKeyIndex(size_t index) const;
    // The last key frame at or before `index`.
    size_t KeyIndexAtOrBefore(size_t index) const;
};

// Frames per clip: two seconds; a key frame every half second (a short GOP, so that a stream
// started or resumed anywhere shows a picture soon).
int ClipFrameCount(const VideoProfile &video);
int ClipGopLength(const VideoProfile &video);

// The clip for `video`; the first call per key encodes it (concurrent first calls wait for the one
// encode), later calls return the cached clip. Never null; an encoder failure gives an empty clip.
std::shared_ptr<const Clip> GetClip(const VideoProfile &video);

// One second of a 1 kHz tone as 8000 G.711 A-law samples, for the devices' audio.
const std::vector<uint8_t> &AlawTone();

}  // namespace tavro_sim
