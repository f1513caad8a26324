// The simulated world as the device tests set it up: the default world afresh, the day its
// recordings are made on, and world-file texts of devices with recordings of the test's own.
#pragma once

#include <json/json.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "device/icmp_ping.h"
#include "sim/world.h"

namespace tavro_test {

// The default world afresh (not a world file that the environment names), with a new timeline and
// its SDK time-outs divided by `waitScale` (1: real time).
inline tavro_sim::World &FreshWorld(int waitScale = 1) {
    unsetenv("TAVRO_SIM_WORLD");
    tavro_sim::World &world = tavro_sim::World::Instance();
    world.Reset();
    world.SetWaitScale(waitScale);
    return world;
}

// A reachability outcome for tests: a simulated device answers pings at its address; no other
// address does (so nothing is ever checked on the real network).
inline std::optional<PingResult> ReplyWhereADeviceIs(const std::string &address) {
    for (const std::string &id : tavro_sim::World::Instance().DeviceIds()) {
        const std::optional<tavro_sim::DeviceProfile> d = tavro_sim::World::Instance().Device(id);
        if (d && d->address == address) return PingResult::Reply;
    }
    return PingResult::NoReply;
}

// Midnight (local) of the day before `t`, also across the start of a month or a year.
inline time_t DayBefore(time_t t) {
    tavro_sim::LocalTime l = tavro_sim::FromTime(t);
    l.day -= 1;
    l.hour = l.minute = l.second = 0;
    return tavro_sim::ToTime(l);
}

// Midnight of the day before now: the day the default world's recordings are made on.
inline time_t Yesterday() { return DayBefore(time(nullptr)); }

// A maker's device for record tests: `id` at `address`, password "pw", two channels of 176 x 144
// H.264 at 10 frames a second, and no recordings until the test appends them to "recordings".
inline Json::Value RecordTestDevice(const std::string &id, const std::string &address) {
    Json::Value device(Json::objectValue);
    device["id"] = id;
    device["address"] = address;
    device["password"] = "pw";
    device["channels"] = 2;
    device["video"]["codec"] = "h264";
    device["video"]["width"] = 176;
    device["video"]["height"] = 144;
    device["video"]["fps"] = 10;
    device["recordings"] = Json::Value(Json::arrayValue);
    return device;
}

// A recording of channel 0 from `begin` for `seconds`, as the world file gives it; the test adds its
// tag or kind.
inline Json::Value RecordingJson(time_t begin, int seconds) {
    Json::Value r(Json::objectValue);
    r["channel"] = 0;
    r["begin"] = tavro_sim::FormatLocalTime(begin);
    r["end"] = tavro_sim::FormatLocalTime(begin + seconds);
    return r;
}

// The text of a world file with these devices.
inline std::string WorldText(const std::vector<Json::Value> &devices) {
    Json::Value root(Json::objectValue);
    for (const Json::Value &d : devices) root["devices"].append(d);
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

}  // namespace tavro_test
