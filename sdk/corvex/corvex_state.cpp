// The Corvex stand-in's shared helpers: texts, times and logs, and the common start of an
// operation on a login.
#include "corvex/corvex_state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tavro_corvex::internal {

thread_local int32_t t_lastError = 0;
thread_local int t_searchThreads = 0;  // 1 on the thread of a LAN search that calls back

World &TheWorld() { return World::Instance(); }

void WaitUnlessCleanedUp(int64_t ms) { TheWorld().WaitInSdk(kSdkName, ms); }

void CopyText(char *dst, size_t size, const std::string &text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, size - n);
}

std::string TextOf(const char *text, size_t max) {
    if (!text) return {};
    return std::string(text, strnlen(text, max));
}

bool ParseIpv4(const std::string &text, uint8_t out[4]) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    std::memcpy(out, &a.s_addr, 4);
    return true;
}

// ---- Times and logs as the device keeps them -------------------------------------------------------------------

void PutTime8(int32_t out[8], time_t t) {
    const tavro_sim::LocalTime l = tavro_sim::FromTime(t);
    const int32_t v[8] = {l.year, l.month, l.day, tavro_sim::Weekday(t), l.hour, l.minute, l.second, 0};
    std::memcpy(out, v, sizeof v);
}

time_t TimeOf6(const int32_t in[6]) {
    tavro_sim::LocalTime l;
    l.year = in[0];
    l.month = in[1];
    l.day = in[2];
    l.hour = in[3];
    l.minute = in[4];
    l.second = in[5];
    return tavro_sim::ToTime(l);
}

void AddLog(DeviceProfile &d, const std::string &type, const std::string &user, const std::string &data) {
    // The device keeps its newest entries, as a device's log memory does: one logged in and out for
    // months would otherwise grow without end. A full log drops its oldest quarter at once.
    constexpr size_t kMaxLogEntries = 1024;
    if (d.logs.size() >= kMaxLogEntries)
        d.logs.erase(d.logs.begin(), d.logs.begin() + static_cast<ptrdiff_t>(d.logs.size() - kMaxLogEntries * 3 / 4));
    tavro_sim::LogEntry e;
    e.type = type;
    e.user = user;
    e.data = data;
    e.time = time(nullptr);
    d.logs.push_back(e);
}

int32_t Enter(Call &call, int32_t handle, int32_t waitMs, std::shared_ptr<Login> *out) {
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return CORVEX_ERR_NOT_INIT;
    std::shared_ptr<Login> login = sdk.FindLogin(handle);
    if (!login) return CORVEX_ERR_BAD_ARGUMENT;
    call.SetDevice(login->deviceId);
    if (const int32_t armed = call.Armed()) return armed;
    if (!Sdk::Reachable(*login)) {
        WaitUnlessCleanedUp(TheWorld().ScaledWaitMs(waitMs == kLoginConnectWait ? login->connectWaitMs : waitMs));
        return CORVEX_ERR_TIMEOUT;
    }
    *out = std::move(login);
    return 0;
}

std::optional<DeviceProfile> DeviceOf(const Login &login) { return TheWorld().Device(login.deviceId); }

}  // namespace tavro_corvex::internal
