#include "sim/stand_in.h"

#include <chrono>
#include <thread>
#include <utility>

#include "sim/world.h"

namespace tavro_sim {

void SleepMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void StandInCall::Record(int32_t result, int32_t error) const {
    CallRecord r;
    r.sdk = m_sdk;
    r.call = m_call;
    r.operation = m_operation;
    r.detail = m_detail;
    r.result = result;
    r.error = error;
    r.thread = std::this_thread::get_id();
    World::Instance().RecordCall(m_device, std::move(r));
}

World::Armed StandInCall::TakeArmed() const {
    if (!SdkCallArmable(m_call)) return {};
    return World::Instance().TakeArmed(m_call, m_device);
}

bool WaitOutSearchHold(const std::string &deviceId, int64_t waitMs, const std::function<bool()> &goOn) {
    World &w = World::Instance();
    if (!w.RecordControlsOf(deviceId).holdSearches) return true;
    w.CountHeldSearch(deviceId, 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(w.ScaledWaitMs(waitMs));
    bool lifted = false;
    while (std::chrono::steady_clock::now() < end) {
        if (!w.RecordControlsOf(deviceId).holdSearches) {
            lifted = true;
            break;
        }
        if (!goOn()) break;
        SleepMs(5);
    }
    // The loop ends by a break or the deadline, not by a return, so this takes back the count
    // added above.
    w.CountHeldSearch(deviceId, -1);
    return lifted;
}

}  // namespace tavro_sim
