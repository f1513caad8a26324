// The AVI writer's throughput: one recording per iteration (open, 250 video frames of 32 KiB with an
// I frame every 25 and a 320-sample audio frame after each, close) against a plain write(2) of the
// same frame bytes to a file in the same folder in the same run. The writer's counter `ratio` is
// its time per recording divided by the plain write's (1.0: no cost beyond the disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "media/avi_writer.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kFrames = 250;
constexpr size_t kVideoBytes = 32 * 1024;
constexpr size_t kAudioSamples = 320;

struct Frame {
    std::vector<uint8_t> data;
    AviFrameRecord record;
};

std::vector<Frame> MakeFrames() {
    std::vector<Frame> frames;
    for (int i = 0; i < kFrames; ++i) {
        const bool key = i % 25 == 0;
        Frame video;
        const size_t head = key ? 16 : 8;
        video.data.assign(head + kVideoBytes, 0x5A);
        const uint8_t start[] = {0, 0, 1, static_cast<uint8_t>(key ? 0xFC : 0xFD)};
        std::memcpy(video.data.data(), start, 4);
        if (key) {
            video.data[4] = 0x02;
            video.data[5] = 25;
            video.data[6] = 704 / 8;
            video.data[7] = 576 / 8;
        }
        video.record.kind = 1;
        video.record.subKind = key ? 0 : 1;
        frames.push_back(video);
        Frame audio;
        audio.data.assign(8 + kAudioSamples, 0xD5);
        const uint8_t audioHead[] = {0, 0, 1, 0xFA, 0x0E, 0x02, kAudioSamples & 0xFF, kAudioSamples >> 8};
        std::memcpy(audio.data.data(), audioHead, 8);
        audio.record.kind = 2;
        audio.record.audioBits = 16;
        audio.record.audioRate = 8000;
        frames.push_back(audio);
    }
    return frames;
}

size_t TotalBytes(const std::vector<Frame> &frames) {
    size_t n = 0;
    for (const Frame &f : frames) n += f.data.size();
    return n;
}

double g_plainNs = 0;  // the reference of this run, measured first

void BM_PlainWrite(benchmark::State &state) {
    QTemporaryDir dir;
    const std::vector<Frame> frames = MakeFrames();
    const std::string path = dir.filePath("plain.bin").toStdString();
    double ns = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (const Frame &f : frames) {
            if (::write(fd, f.data.data(), f.data.size()) != static_cast<ssize_t>(f.data.size())) {
                state.SkipWithError("write failed");
            }
        }
        ::close(fd);
        ns += std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
        ::unlink(path.c_str());
    }
    g_plainNs = ns / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(frames)));
}
BENCHMARK(BM_PlainWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AviWriterRecording(benchmark::State &state) {
    QTemporaryDir dir;
    const std::vector<Frame> frames = MakeFrames();
    const std::string path = dir.filePath("rec.avi").toStdString();
    double ns = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        AviWriter *w = AviWriterOpen(path.c_str());
        if (w == nullptr) {
            state.SkipWithError("open failed");
            break;
        }
        for (const Frame &f : frames) {
            AviWriterWrite(w, f.data.data(), static_cast<uint32_t>(f.data.size()), &f.record);
        }
        AviWriterClose(w);
        ns += std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
        ::unlink(path.c_str());
    }
    const double perRecording = ns / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(frames)));
    if (g_plainNs > 0) state.counters["ratio"] = perRecording / g_plainNs;
}
BENCHMARK(BM_AviWriterRecording)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
