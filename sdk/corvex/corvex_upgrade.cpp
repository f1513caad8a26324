// The Corvex stand-in's firmware upgrades: the file sent to the device in chunks on a thread of the
// upgrade's own, with progress reports, then installed; or the world's scripted reports instead.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvex/corvex.h"
#include "corvex/corvex_state.h"
#include "sim/sdk_call.h"

using namespace tavro_corvex::internal;

namespace {

// ---- Upgrades
// -------------------------------------------------------------------------------------------------------------

constexpr int kUpgradeSteps = 10;    // a file goes out in this many chunks (fewer when smaller)
constexpr int kUpgradeStepMs = 100;  // between two chunks, divided by the world's wait scale

// Waits `ms` (divided by the world's wait scale) unless the upgrade is stopped first; false when
// it was stopped.
bool UpgradePause(Upgrade &u, int64_t ms) {
    const int64_t scaled = TheWorld().ScaledWaitMs(ms);
    std::unique_lock<std::mutex> lock(u.mutex);
    return !u.cv.wait_for(lock, std::chrono::milliseconds(scaled), [&] { return u.stop; });
}

bool UpgradeStopped(Upgrade &u) {
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.stop;
}

// One progress report, unless the upgrade has been closed (its login logged out) meanwhile.
void ReportUpgrade(Upgrade &u, int32_t total, int32_t sent) {
    if (UpgradeStopped(u)) return;
    u.callback.Call([&](CorvexUpgradeCallback fn, void *user) { fn(u.login->handle, u.handle, total, sent, user); });
}

// The world's scripted reports, each after its pause.
void RunScriptedUpgrade(Upgrade &u) {
    for (const tavro_sim::UpgradeReport &r : u.script) {
        if (!UpgradePause(u, r.pauseMs)) return;
        u.state = r.state;
        ReportUpgrade(u, r.total, r.sent);
    }
}

// The firmware file read and sent chunk by chunk, then installed: the device takes the file's
// base name as its version and reboots.
void RunFileUpgrade(Upgrade &u) {
    // Sizes above INT32_MAX are reported in the smallest power-of-two multiple of bytes that fits.
    int shift = 0;
    while ((u.size >> shift) > INT32_MAX) ++shift;
    const int32_t total = static_cast<int32_t>(u.size >> shift);
    const int64_t chunk = std::max<int64_t>(1, (u.size + kUpgradeSteps - 1) / kUpgradeSteps);
    const int64_t steps = (u.size + chunk - 1) / chunk;
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(chunk, 1 << 20)));
    auto fail = [&](int32_t code) {
        u.state = CORVEX_UPGRADE_ENDED;
        ReportUpgrade(u, 0, code);
    };
    int64_t sent = 0;
    for (int64_t step = 1; sent < u.size; ++step) {
        if (!UpgradePause(u, kUpgradeStepMs)) {
            u.state = CORVEX_UPGRADE_ENDED;
            return;
        }
        if (step == std::max<int64_t>(1, steps / 2)) {
            if (const int32_t code =
                    TheWorld().TakeFailure(tavro_sim::SdkCall::CorvexUpgradeTransfer, u.login->deviceId)) {
                return fail(code);
            }
        }
        if (!Sdk::Reachable(*u.login)) return fail(CORVEX_ERR_TIMEOUT);
        // The chunk's bytes are read from the file: one that shrank or turned unreadable fails.
        int64_t left = std::min(chunk, u.size - sent);
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
            const size_t got = std::fread(buffer.data(), 1, want, u.stream.get());
            if (got == 0) return fail(CORVEX_ERR_BAD_ARGUMENT);
            left -= static_cast<int64_t>(got);
            sent += static_cast<int64_t>(got);
        }
        ReportUpgrade(u, total, static_cast<int32_t>(sent >> shift));
    }
    u.stream.reset();
    ReportUpgrade(u, total, -1);  // the device has the whole file
    if (!UpgradePause(u, kUpgradeStepMs)) {
        u.state = CORVEX_UPGRADE_ENDED;
        return;
    }
    std::string version = u.file;
    const size_t slash = version.find_last_of("/\\");
    if (slash != std::string::npos) version = version.substr(slash + 1);
    const size_t dot = version.find_last_of('.');
    if (dot != std::string::npos && dot > 0) version = version.substr(0, dot);
    const std::string deviceId = u.login->deviceId;
    TheWorld().EditDevice(deviceId, [&](DeviceProfile &d) {
        d.firmware = version;
        std::vector<uint8_t> &status = d.config[std::make_pair(275u, -1)];
        status.resize(232, 0);
        std::memset(status.data() + 168, 0, 64);
        std::memcpy(status.data() + 168, version.data(), std::min<size_t>(version.size(), 63));
        AddLog(d, "Upgrade", u.login->user, version);
    });
    u.state = CORVEX_UPGRADE_DONE;
    ReportUpgrade(u, total, total);
    TheWorld().Reboot(deviceId);
}

void RunUpgrade(std::shared_ptr<Upgrade> u) {
    tavro_sim::NameThisThread("upgrade");
    if (u->scripted) {
        RunScriptedUpgrade(*u);
    } else {
        RunFileUpgrade(*u);
    }
}

int32_t StartUpgrade(tavro_sim::SdkCall operation, int32_t login, const char *file, CorvexUpgradeCallback callback,
                     void *user) {
    Call call(operation);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 5000, &l)) return call.FailZero(code);
    const std::string path = TextOf(file, 4096);
    call.Detail(Format("file=%s", path.c_str()));
    // The file must open for reading as a regular file with something in it.
    std::unique_ptr<FILE, FileCloser> stream(path.empty() ? nullptr : std::fopen(path.c_str(), "rb"));
    struct stat st {};
    if (!stream || ::fstat(fileno(stream.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    }
    call.Detail(Format("file=%s size=%lld", path.c_str(), static_cast<long long>(st.st_size)));
    auto u = std::make_shared<Upgrade>();
    u->login = l;
    u->file = path;
    u->size = st.st_size;
    u->stream = std::move(stream);
    u->scripted = TheWorld().TakeUpgradeScript(l->deviceId, &u->script);
    u->callback.Set(callback, user);
    int32_t handle;
    {
        // A close that comes before the thread is stored waits for it here, and then joins it.
        std::lock_guard<std::mutex> lock(u->mutex);
        handle = Sdk::Get().Add(Sdk::Get().Upgrades(), u);
        u->thread = std::thread(RunUpgrade, u);
    }
    return call.Ok(handle);
}

}  // namespace

extern "C" {

// ---- Upgrade

int32_t CORVEX_CALL CORVEX_Upgrade(int32_t login, const char *file, int32_t reserved, CorvexUpgradeCallback callback,
                                   void *user) {
    (void)reserved;
    return StartUpgrade(tavro_sim::SdkCall::CorvexUpgrade, login, file, callback, user);
}

int32_t CORVEX_CALL CORVEX_UpgradeEx(int32_t login, const char *file, int32_t reserved, CorvexUpgradeCallback callback,
                                     void *user) {
    (void)reserved;
    return StartUpgrade(tavro_sim::SdkCall::CorvexUpgradeEx, login, file, callback, user);
}

int32_t CORVEX_CALL CORVEX_GetUpgradeState(int32_t upgrade) {
    Call call(SdkCall::CorvexGetUpgradeState);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailCode(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Upgrade> u = sdk.Find(sdk.Upgrades(), upgrade);
    if (!u) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(u->login->deviceId);
    return call.Ok(u->state.load());
}

int32_t CORVEX_CALL CORVEX_CloseUpgradeHandle(int32_t upgrade) {
    Call call(SdkCall::CorvexCloseUpgradeHandle);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Upgrade> u = sdk.Remove(sdk.Upgrades(), upgrade);
    if (!u) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(u->login->deviceId);
    StopThread(*u);
    return call.Ok(1);
}

}  // extern "C"
