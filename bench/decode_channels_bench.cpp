// 64 decode channels decoding small H.264 streams at once, as fast as their players take the
// data: decoded frames per second in all and per core. The reference of the same run is one
// channel alone.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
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

void BM_DecodeChannels(benchmark::State &state) {
    QTemporaryDir home;
    setenv("TAVRO_HOME", home.path().toLocal8Bit().constData(), 1);
    tavro::Lifecycle::Open();
    CDecodeChannelManager::Instance()->Init(CDecodeChannelManager::kMaxChannels);
    const int channels = static_cast<int>(state.range(0));
    double fps = 0;
    for (auto _ : state) fps = DecodeFor(channels, 1.0);
    if (channels == 1) g_singleChannelFps = fps;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    state.counters["decoded_fps"] = fps;
    state.counters["decoded_fps_per_core"] = fps / cores;
    if (g_singleChannelFps > 0) state.counters["x_one_channel"] = fps / g_singleChannelFps;
    CDecodeChannelManager::Instance()->Shutdown();
}
BENCHMARK(BM_DecodeChannels)->Arg(1)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
