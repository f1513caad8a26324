// 64 decode channels decoding small H.264 streams at once, as fast as their players take the
// data: decoded frames per second in all and per core actually used (the process's CPU time over
// the wall time of the run, not the cores the machine has). The reference of the same run is one
// channel alone.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "common/lifecycle.h"
#include "media/decode_channel.h"
#include "media/decode_channel_manager.h"
#include "player_engine.h"
#include "sim/clip.h"

namespace {

double g_singleChannelFps = 0;

// Feeds the clip into `channels` channels for `seconds` and returns the decoded frames per second.
double DecodeFor(int channels, double seconds) {
    tavro_sim::VideoProfile video;
    video.codec = "h264";
    video.width = 176;
    video.height = 144;
    video.fps = 25;
    auto clip = tavro_sim::GetClip(video);
    if (clip->Empty()) return 0;

    auto *pool = CDecodeChannelManager::Instance();
    std::vector<CDecodeChannel *> open;
    for (int port = 0; port < channels; ++port) {
        CDecodeChannel *channel = pool->GetChannel(port);
        if (channel != nullptr && channel->open(0, true) && channel->StartPreview()) open.push_back(channel);
    }
    auto &engine = tavro_player::CPlayerEngine::Instance();
    std::vector<uint64_t> before;
    for (CDecodeChannel *c : open) before.push_back(engine.GetCounters(c->GetPort()).decodedFrames);

    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    for (CDecodeChannel *c : open) {
        feeders.emplace_back([&, c] {
            size_t i = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const auto &frame = clip->frames[i % clip->frames.size()];
                if (c->InputData(frame.data.data(), static_cast<uint32_t>(frame.data.size()), 1, 0, 0, false))
                    ++i;
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(200));  // player buffer full
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto &t : feeders) t.join();
    uint64_t decoded = 0;
    for (size_t k = 0; k < open.size(); ++k)
        decoded += engine.GetCounters(open[k]->GetPort()).decodedFrames - before[k];
    for (CDecodeChannel *c : open) {
        c->StopPreview();
        c->close();
    }
    return static_cast<double>(decoded) / seconds;
}

// The CPU time of the whole process so far: every thread's, the players' included.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_DecodeChannels(benchmark::State &state) {
    QTemporaryDir home;
    setenv("TAVRO_HOME", home.path().toLocal8Bit().constData(), 1);
    tavro::Lifecycle::Open();
    CDecodeChannelManager::Instance()->Init(CDecodeChannelManager::kMaxChannels);
    const int channels = static_cast<int>(state.range(0));
    double fps = 0;
    double coresUsed = 0;
    for (auto _ : state) {
        const double cpu0 = ProcessCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        fps = DecodeFor(channels, 1.0);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        coresUsed = wall > 0 ? (ProcessCpuSeconds() - cpu0) / wall : 0;
    }
    if (channels == 1) g_singleChannelFps = fps;
    state.counters["decoded_fps"] = fps;
    state.counters["cores_used"] = coresUsed;
    if (coresUsed > 0) state.counters["decoded_fps_per_core"] = fps / coresUsed;
    if (g_singleChannelFps > 0) state.counters["x_one_channel"] = fps / g_singleChannelFps;
    CDecodeChannelManager::Instance()->Shutdown();
}
BENCHMARK(BM_DecodeChannels)->Arg(1)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
