// The CPU of one fisheye window: idle (rendering started, no new pictures, so nothing to draw) and
// playing a 25 frames/s stream through the renderer, as cores used (CPU time over the
// wall time): the whole process, the window's render thread alone, and Mesa's software rasterizer
// threads, which do on the CPU what a GPU does in hardware. The reference of the same run is the
// same stream drawn by the player itself into the same kind of window. Needs an X display (run
// under xvfb-run).
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "common/lifecycle.h"
#include "data/data_center.h"
#include "media/decode_soft_channel.h"
#include "media/opengl_thread.h"
#include "pivane/pivane.h"
#include "player_engine.h"
#include "sim/clip.h"
#include "thread_cpu.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>

namespace {

constexpr int32_t kPort = 9;
constexpr double kSeconds = 2.0;
double g_playerDrawingCores = 0;

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU time of the process's threads by kind, in seconds: the window's fisheye render thread
// (the library's "tavro-gl-<port>") and Mesa's software rasterizer threads (the work a GPU does in
// hardware), which are neither the library's nor the simulated world's.
struct ThreadCpu {
    double render = 0;
    double rasterizer = 0;
};

ThreadCpu ThreadCpuSeconds() {
    ThreadCpu cpu;
    const std::string render = "tavro-gl-" + std::to_string(kPort);
    for (const tavro_bench::ThreadCpu &thread : tavro_bench::ThreadCpuTimes()) {
        if (thread.name == render) cpu.render += thread.seconds;
        if (thread.name.rfind("llvmpipe", 0) == 0) cpu.rasterizer += thread.seconds;
    }
    return cpu;
}

struct CoresUsed {
    double process = 0;
    double render = 0;
    double rasterizer = 0;
};

// The cores the process, its render thread and the rasterizer use while `seconds` pass.
CoresUsed CoresUsedFor(double seconds) {
    const double cpu0 = ProcessCpuSeconds();
    const ThreadCpu threads0 = ThreadCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const ThreadCpu threads1 = ThreadCpuSeconds();
    CoresUsed used;
    if (wall <= 0) return used;
    used.process = (ProcessCpuSeconds() - cpu0) / wall;
    used.render = (threads1.render - threads0.render) / wall;
    used.rasterizer = (threads1.rasterizer - threads0.rasterizer) / wall;
    return used;
}

template <typename Pred>
bool WaitFor(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

enum Mode { kIdleFisheye = 0, kPlayingFisheye = 1, kPlayerDrawing = 2 };

void BM_FisheyeWindow(benchmark::State &state) {
    const Mode mode = static_cast<Mode>(state.range(0));
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        state.SkipWithError("needs an X display (run under xvfb-run)");
        return;
    }
    QTemporaryDir home;
    setenv("TAVRO_HOME", home.path().toLocal8Bit().constData(), 1);
    tavro::Lifecycle::Open();
    CDataCenter::Instance()->SetOpenGlSupport(1);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 240, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);

    tavro_sim::VideoProfile video;
    video.width = 320;
    video.height = 240;
    video.fps = 25;
    auto clip = tavro_sim::GetClip(video);
    auto channel = std::make_unique<CDecodeSoftChannel>(kPort);
    channel->SetHwnd(window);
    channel->open(0, true);
    channel->StartPreview();
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        size_t i = 0;
        while (feeding.load() && !clip->Empty()) {
            const auto &frame = clip->frames[i++ % clip->frames.size()].data;
            channel->InputData(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 0, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    bool ready = true;
    if (mode != kPlayerDrawing) {
        WaitFor([&] { return channel->GetOpenGLThread() != nullptr; });
        const uint8_t lens[40] = {0, 2};
        tavro_player::CPlayerEngine::Instance().InjectInfoFrame(kPort, PIVANE_INFO_LENS, lens, sizeof lens);
        ready = WaitFor([&] {
            COpenGLThread *thread = channel->GetOpenGLThread();
            return thread != nullptr && thread->Renderer() != nullptr;
        });
    }
    if (mode == kIdleFisheye) {
        feeding.store(false);
        feeder.join();
    }
    CoresUsed used;
    for (auto _ : state) used = CoresUsedFor(kSeconds);
    const double cores = used.process;
    if (feeder.joinable()) {
        feeding.store(false);
        feeder.join();
    }
    channel->StopPreview();
    channel->close();
    channel.reset();
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    if (!ready) {
        state.SkipWithError("fisheye rendering did not start");
        return;
    }
    if (mode == kPlayerDrawing) g_playerDrawingCores = cores;
    state.counters["cores_used"] = cores;
    if (mode != kPlayerDrawing) {
        // The window's own share: its render thread (with the GL driver's work on it) and the
        // software rasterizer's threads.
        state.counters["render_thread"] = used.render;
        state.counters["rasterizer"] = used.rasterizer;
    }
    if (mode != kPlayerDrawing && g_playerDrawingCores > 0)
        state.counters["x_player_drawing"] = cores / g_playerDrawingCores;
}
// The reference first, so that the fisheye runs can report against it.
BENCHMARK(BM_FisheyeWindow)
    ->ArgName("mode")
    ->Arg(kPlayerDrawing)
    ->Arg(kIdleFisheye)
    ->Arg(kPlayingFisheye)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
