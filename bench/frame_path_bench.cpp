// The library's own cost per live frame, from the SDK's stream callback through the maker's session's
// stream map and the live session (CRealSession's stream procedure: its current window's channel,
// the player input, the picture-size check) into the decode channel, against a plain memcpy of the
// same frame in the same run. The channel is opened for the maker's player but never played, and its
// input buffer is reset outside the timed region, so no decoding is measured.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/lifecycle.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "device/zarn_connect.h"
#include "media/decode_channel.h"
#include "media/decode_channel_manager.h"
#include "media/real_session.h"

namespace {

constexpr int32_t kFrameBytes = 64 * 1024;
constexpr int32_t kStreamHandle = 777;
constexpr int kResetEvery = 16;  // frames between buffer resets (2 MB player buffer)

using SteadyClock = std::chrono::steady_clock;
double g_memcpyNsPerFrame = 0;  // the reference of this run, measured first

std::vector<uint8_t> MakeFrame() {
    std::vector<uint8_t> frame(kFrameBytes, 0x5A);
    const uint8_t start[] = {0, 0, 0, 1, 0x65};
    std::memcpy(frame.data(), start, sizeof start);
    return frame;
}

void BM_ReferenceMemcpy(benchmark::State &state) {
    std::vector<uint8_t> frame = MakeFrame();
    std::vector<uint8_t> copy(kFrameBytes);
    auto start = SteadyClock::now();
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    double ns = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
    g_memcpyNsPerFrame = ns / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_ReferenceMemcpy);

void BM_SdkCallbackToPlayerInput(benchmark::State &state) {
    QTemporaryDir home;
    setenv("TAVRO_HOME", home.path().toLocal8Bit().constData(), 1);
    tavro::Lifecycle::Open();
    auto *session = static_cast<CZarnConnect *>(GetSocketInterFace(0, VendorType_Maker));
    CDecodeChannelManager::Instance()->Init(CDecodeChannelManager::kMaxChannels);
    CDecodeChannel *channel = CDecodeChannelManager::Instance()->GetChannel(0);
    if (session == nullptr || channel == nullptr || !channel->open(0, true)) {
        state.SkipWithError("no session or channel");
        return;
    }
    // A live session of window 0, as an open video leaves it: the stream procedure is its own.
    CRealSession live(1, 0, 0);
    live.SetCurrentWindowForBenchmarks(0);
    session->AddDataCallBack(kStreamHandle, &CRealSession::RealDataCallBack, &live);
    std::vector<uint8_t> frame = MakeFrame();
    int n = 0;
    double pathNs = 0;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        session->OnRealData(kStreamHandle, 1, frame.data(), kFrameBytes);
        pathNs += std::chrono::duration<double, std::nano>(SteadyClock::now() - t0).count();
        if (++n % kResetEvery == 0) {
            state.PauseTiming();
            channel->ResetBuffer();
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
    double perFrame = pathNs / static_cast<double>(state.iterations());
    state.counters["ns_per_frame"] = perFrame;
    if (g_memcpyNsPerFrame > 0) state.counters["x_memcpy"] = perFrame / g_memcpyNsPerFrame;
    session->RemoveDataCallBack(kStreamHandle);
    channel->close();
    CDecodeChannelManager::Instance()->Shutdown();
    ReleaseSocketInterFace(0, VendorType_Maker);
}
BENCHMARK(BM_SdkCallbackToPlayerInput);

}  // namespace

BENCHMARK_MAIN();
