// The lens of a simulated fisheye camera and the information frames its live streams announce it
// with (world.h, "Fisheye"; README.md, "Fisheye cameras").
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro_sim {

// World file: "video": {"fisheye": {"lens": 2, "params": [cx, cy, radius, angle, 0],
// "rectangles": [[left, top, right, bottom], ...], "periodMs": 3000}}.
struct FisheyeLens {
    int type = 2;                                 // lens type byte; 0 tells of no fisheye lens
    std::array<int, 5> params = {0, 0, 0, 0, 0};  // the five 16-bit lens values
    std::vector<std::array<int, 4>> rectangles;   // display rectangles, 8192 x 8192 space, up to 7
    int periodMs = 3000;                          // between two announcements (world wait scale applies)
};

constexpr int kInfoKindLens = 4;
constexpr int kInfoKindRectangles = 8;
constexpr size_t kLensBlockSize = 40;
constexpr size_t kRectangleBlockSize = 64;
constexpr size_t kMaxLensRectangles = 7;

struct InfoFramePayload {
    int kind;
    std::vector<uint8_t> data;
};

// The lens block: byte 1 the lens type, the five values little-endian at bytes 2, 4, 6, 8, 10.
std::vector<uint8_t> LensBlock(const FisheyeLens &lens);
// The rectangle block: byte 1 the count, from byte 4 four little-endian 16-bit values each.
std::vector<uint8_t> RectangleBlock(const FisheyeLens &lens);
// Reads the "fisheye" object of a device's "video"; false with `error` when it is malformed.
bool ParseFisheyeLens(const Json::Value &v, FisheyeLens *out, std::string *error);

}  // namespace tavro_sim
