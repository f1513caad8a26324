// The simulated devices' encoded clips for tests that feed players and channels themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/clip.h"

namespace tavro_test {

// The clip of that codec ("h264" or "h265"), size and rate; encoded on first use.
inline std::shared_ptr<const tavro_sim::Clip> SimClip(const std::string &codec, int width, int height, int fps = 25) {
    tavro_sim::VideoProfile profile;
    profile.codec = codec;
    profile.width = width;
    profile.height = height;
    profile.fps = fps;
    return tavro_sim::GetClip(profile);
}

// The same, kept for the rest of the test program, so that a reference to it stays valid.
inline const tavro_sim::Clip &KeptClip(const std::string &codec, int width, int height, int fps = 25) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const tavro_sim::Clip>> keep;
    std::shared_ptr<const tavro_sim::Clip> clip = SimClip(codec, width, height, fps);
    std::lock_guard<std::mutex> lock(mutex);
    keep.push_back(clip);
    return *clip;
}

}  // namespace tavro_test
