// What the simulated world and the player engine recorded of the stand-in SDKs' calls.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "player_engine.h"
#include "sim/world.h"

namespace tavro_test {

// The last call of an SDK function in a device's call log ("" for calls that reached no device).
inline std::optional<tavro_sim::CallRecord> LastCall(const std::string &device, tavro_sim::SdkCall call) {
    std::optional<tavro_sim::CallRecord> last;
    for (const tavro_sim::CallRecord &r : tavro_sim::World::Instance().CallLog(device)) {
        if (r.call == call) last = r;
    }
    return last;
}

// How often its stand-in SDK saw a call, on every device and on none.
inline int SdkCalls(tavro_sim::SdkCall call) { return tavro_sim::World::Instance().SdkCallCount(call); }

// Live streams of a simulated device that its stand-in SDK runs now, whichever vendor's it is.
inline int LiveStreams(const std::string &device) { return tavro_sim::World::Instance().OpenLiveStreams(device); }

// Whether a call is a login (1) or a logout (-1) of any of the stand-ins, or neither (0).
inline int LoginStep(tavro_sim::SdkCall call) {
    using tavro_sim::SdkCall;
    switch (call) {
        case SdkCall::CorvexLogin:
        case SdkCall::OndrelLogin:
        case SdkCall::NetDvrLoginV30:
        case SdkCall::DhnetLogin: return 1;
        case SdkCall::CorvexLogout:
        case SdkCall::OndrelLogout:
        case SdkCall::NetDvrLogout:
        case SdkCall::DhnetLogout: return -1;
        default: return 0;
    }
}

// SDK logins of a simulated device that succeeded, whichever stand-in it answers.
inline int LoginsMade(const std::string &device) {
    int made = 0;
    for (const tavro_sim::CallRecord &r : tavro_sim::World::Instance().CallLog(device))
        made += r.error == 0 && LoginStep(r.call) == 1;
    return made;
}

// SDK logins of a simulated device that were made and not logged out.
inline int OpenLogins(const std::string &device) {
    int open = 0;
    for (const tavro_sim::CallRecord &r : tavro_sim::World::Instance().CallLog(device))
        if (r.error == 0) open += LoginStep(r.call);
    return open;
}

// Successful player stream opens minus closes of a port: 1 while the port holds a stream.
inline int OpenPlayerStreams(int32_t port) {
    int open = 0;
    for (const auto &r : tavro_player::CPlayerEngine::Instance().GetCallLog(port)) {
        if (!r.ok) continue;
        if (r.call == tavro_player::Call::OpenStream) ++open;
        if (r.call == tavro_player::Call::CloseStream) --open;
    }
    return open;
}

// Writes a text into a fixed field byte for byte, cut to the field and zero-terminated, as a test
// fills records (no character-boundary care: the tests choose plain texts or want the raw cut).
template <size_t N>
void Put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace tavro_test
