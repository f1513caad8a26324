// Fisheye cameras: the lens of a device, the information frames its live streams announce it with,
// and the world's controls for it.
#include "sim/fisheye.h"

#include <algorithm>

#include "sim/world.h"

namespace tavro_sim {

namespace {

// Values outside 0..65535 are clamped first, so they saturate instead of wrapping: 70000 is stored
// as FF FF and -5 as 00 00. The low byte goes first, so 4096 (0x1000) becomes 00 10. There is no
// bounds check: the caller must leave room for `at` and `at + 1`.
void PutLe16(std::vector<uint8_t> *block, size_t at, int value) {
    const auto v = static_cast<uint16_t>(std::clamp(value, 0, 0xFFFF));
    (*block)[at] = static_cast<uint8_t>(v & 0xFF);
    (*block)[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Returns false so that a parser can report and leave in one statement; a null `error` just drops
// the text.
bool Fail(std::string *error, const std::string &why) {
    if (error != nullptr) *error = "fisheye: " + why;
    return false;
}

// The type test has to come first, because asInt throws on a value that cannot be converted, such
// as an array.
bool Word(const Json::Value &v) { return v.isInt() && v.asInt() >= 0 && v.asInt() <= 0xFFFF; }

}  // namespace

std::vector<uint8_t> LensBlock(const FisheyeLens &lens) {
    std::vector<uint8_t> block(kLensBlockSize, 0);
    // The type is a signed byte, so -1 goes out as FF and 200 is held at 127.
    block[1] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(lens.type, -128, 127)));
    for (size_t i = 0; i < lens.params.size(); ++i) PutLe16(&block, 2 + 2 * i, lens.params[i]);
    return block;
}

std::vector<uint8_t> RectangleBlock(const FisheyeLens &lens) {
    std::vector<uint8_t> block(kRectangleBlockSize, 0);
    // The cap keeps the writes inside the block: the seventh rectangle ends at byte 59 of 64,
    // while an eighth would run from 60 to 67.
    const size_t count = std::min(lens.rectangles.size(), kMaxLensRectangles);
    block[1] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < 4; ++j) PutLe16(&block, 4 + 8 * i + 2 * j, lens.rectangles[i][j]);
    }
    return block;
}

// Fills a local lens and copies it to `out` only after the last check, so a refused object leaves
// `out` as it was. Absent members keep the defaults of FisheyeLens.
bool ParseFisheyeLens(const Json::Value &v, FisheyeLens *out, std::string *error) {
    if (!v.isObject()) return Fail(error, "not an object");
    FisheyeLens lens;
    if (v.isMember("lens")) {
        if (!v["lens"].isInt() || v["lens"].asInt() < -128 || v["lens"].asInt() > 127) {
            return Fail(error, "\"lens\" must be a byte");
        }
        lens.type = v["lens"].asInt();
    }
    if (v.isMember("params")) {
        const Json::Value &p = v["params"];
        if (!p.isArray() || p.size() != lens.params.size()) return Fail(error, "\"params\" needs five values");
        for (Json::ArrayIndex i = 0; i < p.size(); ++i) {
            if (!Word(p[i])) return Fail(error, "\"params\" are 16-bit values");
            lens.params[i] = p[i].asInt();
        }
    }
    // An absent "rectangles" reads as a null value, over which the loop makes no pass.
    for (const Json::Value &r : v["rectangles"]) {
        if (!r.isArray() || r.size() != 4) return Fail(error, "a rectangle has four values");
        std::array<int, 4> rect{};
        for (Json::ArrayIndex i = 0; i < 4; ++i) {
            if (!Word(r[i])) return Fail(error, "rectangle values are 16-bit values");
            rect[i] = r[i].asInt();
        }
        lens.rectangles.push_back(rect);
    }
    if (lens.rectangles.size() > kMaxLensRectangles) return Fail(error, "at most seven rectangles");
    if (v.isMember("periodMs")) {
        if (!v["periodMs"].isInt() || v["periodMs"].asInt() < 100) return Fail(error, "\"periodMs\" at least 100");
        lens.periodMs = v["periodMs"].asInt();
    }
    *out = lens;
    return true;
}

bool World::SetFisheyeLensType(const std::string &deviceId, int type) {
    bool hasLens = false;
    // The edit sets `hasLens` by reference, and a camera without a lens is left without one.
    EditDevice(deviceId, [&](DeviceProfile &d) {
        if (!d.lens) return;
        d.lens->type = std::clamp(type, -128, 127);
        hasLens = true;
    });
    return hasLens;
}

// Both read the device under the world's lock without copying its profile: the streams ask often.
std::vector<InfoFramePayload> World::FisheyeInfoFrames(const std::string &deviceId) const {
    std::optional<FisheyeLens> lens;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(deviceId);
        if (it != m_devices.end()) lens = it->second.profile.lens;
    }
    // From here on the copied lens is used, so the blocks are built without holding the lock.
    if (!lens) return {};
    return {InfoFramePayload{kInfoKindLens, LensBlock(*lens)},
            InfoFramePayload{kInfoKindRectangles, RectangleBlock(*lens)}};
}

int64_t World::FisheyeInfoPeriodMs(const std::string &deviceId) const {
    int64_t period = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(deviceId);
        if (it != m_devices.end() && it->second.profile.lens) period = it->second.profile.lens->periodMs;
    }
    // 0 stands for a device that is unknown or has no lens.
    return period > 0 ? ScaledWaitMs(period) : 0;
}

}  // namespace tavro_sim
