// The AVI writer's throughput against two references in the same run, over the same 250 video frames:
// real H.264 access units of 704 x 576 (the simulated devices' clip, an I frame every 25), each
// padded to 32 KiB with a filler unit, in the maker's private framing, with a 320-sample A-law audio
// frame after each.
//  - BM_PlainWrite: write(2) of the frame bytes to a file: the disk's own cost.
//  - BM_FfmpegMux: `ffmpeg -c copy -f avi` muxing the same video frames, written once as a raw H.264
//    (Annex B) file, into the same folder; one whole program run per iteration, its start included.
//    It is given no audio.
//  - BM_AviWriterRecording: one recording per iteration (open, every frame, close).
// The writer's counters: `vs_plain` = plain write time / writer time (its throughput as a share of
// the plain write's; target >= 0.8) and `vs_ffmpeg` = ffmpeg time / writer time (above 1: faster
// than ffmpeg's muxer). The targets are reported, not asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/avi_writer.h"
#include "sim/clip.h"

extern char **environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kFrames = 250;
constexpr size_t kVideoBytes = 32 * 1024;
constexpr size_t kAudioSamples = 320;
constexpr int kFrameRate = 25;

struct Frame {
    std::vector<uint8_t> data;  // private header and payload
    size_t header = 0;          // bytes of private header
    AviFrameRecord record;
};

void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The clip's access units, each padded to kVideoBytes with a filler NAL unit (type 12) at its end.
std::vector<Frame> MakeFrames() {
    tavro_sim::VideoProfile profile;
    profile.codec = "h264";
    profile.width = 704;
    profile.height = 576;
    profile.fps = 50;  // a clip of 100 frames with an I frame every 25
    const auto clip = tavro_sim::GetClip(profile);
    std::vector<Frame> frames;
    if (clip->Empty()) return frames;
    for (int i = 0; i < kFrames; ++i) {
        const tavro_sim::EncodedFrame &unit = clip->frames[static_cast<size_t>(i) % clip->frames.size()];
        std::vector<uint8_t> payload = unit.data;
        if (payload.size() + 6 <= kVideoBytes) {
            const uint8_t filler[] = {0, 0, 0, 1, 0x0C};
            payload.insert(payload.end(), filler, filler + sizeof filler);
            payload.resize(kVideoBytes - 1, 0xFF);
            payload.push_back(0x80);
        }
        Frame video;
        video.header = unit.key ? 16 : 8;
        video.data.assign(video.header, 0);
        video.data[2] = 1;
        video.data[3] = unit.key ? 0xFC : 0xFD;
        if (unit.key) {
            video.data[4] = 0x02;
            video.data[5] = kFrameRate;
            video.data[6] = 704 / 8;
            video.data[7] = 576 / 8;
        }
        PutLe32(&video.data[video.header - 4], static_cast<uint32_t>(payload.size()));
        video.data.insert(video.data.end(), payload.begin(), payload.end());
        video.record.kind = 1;
        video.record.subKind = unit.key ? 0 : 1;
        frames.push_back(video);
        Frame audio;
        audio.header = 8;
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

// The frames of this run, made once; null, with the benchmark skipped, when there is no H.264 clip.
const std::vector<Frame> *FramesOrSkip(benchmark::State &state) {
    static const std::vector<Frame> frames = MakeFrames();
    if (!frames.empty()) return &frames;
    state.SkipWithError("no H.264 clip (libx264 missing)");
    return nullptr;
}

size_t TotalBytes(const std::vector<Frame> &frames) {
    size_t n = 0;
    for (const Frame &f : frames) n += f.data.size();
    return n;
}

// The video frames without their private headers: a raw H.264 stream.
std::vector<uint8_t> AnnexB(const std::vector<Frame> &frames) {
    std::vector<uint8_t> out;
    for (const Frame &f : frames) {
        if (f.record.kind == 1) out.insert(out.end(), f.data.begin() + static_cast<long>(f.header), f.data.end());
    }
    return out;
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

// Runs a program found in PATH, without a shell; true when it exited with 0.
bool Run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double g_plainNs = 0;   // the references of this run, measured before the writer
double g_ffmpegNs = 0;  // (benchmarks run in the order they are registered)
double g_writerNs = 0;

double NsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
}

void BM_PlainWrite(benchmark::State &state) {
    QTemporaryDir dir;
    const std::vector<Frame> *all = FramesOrSkip(state);
    if (all == nullptr) return;
    const std::vector<Frame> &frames = *all;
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
        ns += NsSince(start);
        ::unlink(path.c_str());
    }
    g_plainNs = ns / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(frames)));
}
BENCHMARK(BM_PlainWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FfmpegMux(benchmark::State &state) {
    QTemporaryDir dir;
    const std::vector<Frame> *frames = FramesOrSkip(state);
    if (frames == nullptr) return;
    const std::vector<uint8_t> stream = AnnexB(*frames);
    const std::string input = dir.filePath("video.h264").toStdString();
    const std::string output = dir.filePath("ffmpeg.avi").toStdString();
    if (!WriteFile(input, stream)) {
        state.SkipWithError("cannot write the raw H.264 file");
        return;
    }
    const std::vector<std::string> args = {
        "ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f",  "h264", "-framerate", std::to_string(kFrameRate),
        "-i",     input,      "-c", "copy",      "-f",    "avi", output};
    double ns = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        const bool ok = Run(args);
        ns += NsSince(start);
        struct stat st;
        // Every frame must be in the file for the figure to count.
        if (!ok || ::stat(output.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) < stream.size()) {
            state.SkipWithError("ffmpeg did not mux the stream (is it installed?)");
            break;
        }
        ::unlink(output.c_str());
    }
    if (state.iterations() > 0) g_ffmpegNs = ns / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FfmpegMux)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AviWriterRecording(benchmark::State &state) {
    QTemporaryDir dir;
    const std::vector<Frame> *all = FramesOrSkip(state);
    if (all == nullptr) return;
    const std::vector<Frame> &frames = *all;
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
        ns += NsSince(start);
        ::unlink(path.c_str());
    }
    g_writerNs = ns / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(frames)));
    if (g_plainNs > 0) state.counters["vs_plain"] = g_plainNs / g_writerNs;
    if (g_ffmpegNs > 0) state.counters["vs_ffmpeg"] = g_ffmpegNs / g_writerNs;
}
BENCHMARK(BM_AviWriterRecording)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_writerNs > 0 && g_plainNs > 0 && g_ffmpegNs > 0) {
        std::printf(
            "AviWriter: %.2fx the plain write's throughput (target >= 0.8), %.2fx ffmpeg's muxer (target > 1)\n",
            g_plainNs / g_writerNs, g_ffmpegNs / g_writerNs);
    }
    return 0;
}
