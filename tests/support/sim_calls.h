// What the simulated world and the player engine recorded of the stand-in SDKs' calls.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "player_engine.h"
#include "sim/world.h"

namespace tavro_test {

// The last call of an operation in a device's call log ("" for calls that reached no device).
inline std::optional<tavro_sim::CallRecord> LastCall(const std::string &device, const std::string &operation) {
    std::optional<tavro_sim::CallRecord> last;
    for (const tavro_sim::CallRecord &r : tavro_sim::World::Instance().CallLog(device)) {
        if (r.operation == operation) last = r;
    }
    return last;
}

// How often one stand-in SDK saw an operation.
inline int SdkCalls(const std::string &sdk, const std::string &operation) {
    const tavro_sim::SdkCounters c = tavro_sim::World::Instance().Sdk(sdk);
    auto it = c.calls.find(operation);
    return it == c.calls.end() ? 0 : it->second;
}

// Live streams of a simulated maker's device that were started and not stopped.
inline int LiveStreams(const std::string &device) {
    int open = 0;
    for (const tavro_sim::CallRecord &r : tavro_sim::World::Instance().CallLog(device)) {
        if (r.error != 0) continue;
        if (r.operation == "CORVEX_StartRealPlay") ++open;
        if (r.operation == "CORVEX_StopRealPlay") --open;
    }
    return open;
}

// SDK logins of a simulated maker's device that were made and not logged out.
inline int OpenLogins(const std::string &device) {
    int open = 0;
    for (const tavro_sim::CallRecord &r : tavro_sim::World::Instance().CallLog(device)) {
        if (r.error != 0) continue;
        if (r.operation == "CORVEX_Login") ++open;
        if (r.operation == "CORVEX_Logout") --open;
    }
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
