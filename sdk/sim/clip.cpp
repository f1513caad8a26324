/*
 * Makes the looping picture and sound that simulated devices stream, entirely in memory. A request
 * for a clip goes to a process-wide cache first; on a miss the caller draws a moving pattern frame
 * by frame, runs it through libx264 or libx265 and collects the packets as access units. The key
 * frame positions are recorded with them, so that a stream can start or resume on a decodable
 * picture. Failures travel inside the clip, as an error text and no frames. Finished clips are
 * shared between threads as const and stay unchanged.
 */
#include "sim/clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>

namespace tavro_sim {

// Scans the ascending list and wraps past its end. With keys at 0, 12, 24, 36 and 48, index 13
// gives 24 and index 49 gives 0. An empty clip also gives 0, which is no valid frame there, so
// check Empty() first.
size_t Clip::NextKeyIndex(size_t index) const {
    for (size_t k : keyIndexes) {
        if (k >= index) return k;
    }
    return keyIndexes.empty() ? 0 : keyIndexes.front();
}

size_t Clip::KeyIndexAtOrBefore(size_t index) const {
    size_t found = 0;
    // The break relies on keyIndexes being ascending: with keys 0, 12 and 24, index 23 stops at 24
    // and returns 12.
    for (size_t k : keyIndexes) {
        if (k > index) break;
        found = k;
    }
    return found;
}

// The lower bounds matter at small rates: 1 fps gives 2 frames, and half of 1 rounds down to 0,
// which the GOP length raises to 1. At 25 fps the clip has 50 frames and a GOP of 12.
int ClipFrameCount(const VideoProfile &video) { return std::max(2, video.fps * 2); }
int ClipGopLength(const VideoProfile &video) { return std::max(1, video.fps / 2); }

namespace {

struct CodecDeleter {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// A diagonal gradient that scrolls, a bright box that crosses the picture and chroma that drifts,
// so that every frame differs from the one before.
void DrawPattern(AVFrame *frame, int index, int count) {
    const int w = frame->width;
    const int h = frame->height;
    const int shift = index * 4;
    for (int y = 0; y < h; ++y) {
        // linesize can be wider than the picture because of padding, so rows are found by it and
        // not by width. The gradient stays within 16 to 215, below the box's 235.
        uint8_t *row = frame->data[0] + y * frame->linesize[0];
        for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(16 + ((x + y + shift) % 200));
    }
    const int box = std::max(8, std::min(w, h) / 6);
    // Dividing by count - 1 brings the box to the right edge in the last frame: at width 352 with
    // a 48-pixel box, frame 49 of 50 gives 304 * 49 / 49 = 304.
    const int bx = (w - box) * index / std::max(1, count - 1);
    const int by = (h - box) / 2;
    for (int y = by; y < by + box && y < h; ++y) {
        uint8_t *row = frame->data[0] + y * frame->linesize[0];
        std::fill(row + bx, row + std::min(w, bx + box), static_cast<uint8_t>(235));
    }
    for (int y = 0; y < h / 2; ++y) {
        uint8_t *u = frame->data[1] + y * frame->linesize[1];
        uint8_t *v = frame->data[2] + y * frame->linesize[2];
        for (int x = 0; x < w / 2; ++x) {
            u[x] = static_cast<uint8_t>(128 + ((x + index) % 64) - 32);
            v[x] = static_cast<uint8_t>(128 + ((y + index * 2) % 64) - 32);
        }
    }
}

bool Drain(AVCodecContext *ctx, AVPacket *pkt, Clip *clip) {
    for (;;) {
        const int r = avcodec_receive_packet(ctx, pkt);
        // EAGAIN means the encoder wants another frame, EOF that it is flushed; neither is an
        // error.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        EncodedFrame f;
        f.data.assign(pkt->data, pkt->data + pkt->size);
        f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        clip->frames.push_back(std::move(f));
        av_packet_unref(pkt);
    }
}

std::shared_ptr<const Clip> Encode(const VideoProfile &video) {
    auto clip = std::make_shared<Clip>();
    clip->video = video;
    const bool hevc = video.codec == "h265";
    const AVCodec *codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) {
        clip->error = hevc ? "no libx265 encoder" : "no libx264 encoder";
        return clip;
    }
    std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(codec));
    const int gop = ClipGopLength(video);
    ctx->width = video.width;
    ctx->height = video.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, video.fps};
    ctx->framerate = AVRational{video.fps, 1};
    ctx->gop_size = gop;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // No B frames (frames arrive in display order, as a live device sends them), closed GOPs
    // starting with IDR pictures at a fixed distance, parameter sets in every key frame.
    const std::string params =
        "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) + ":scenecut=0:bframes=0";
    if (hevc) {
        av_opt_set(ctx->priv_data, "x265-params",
                   (params + ":open-gop=0:frame-threads=1:pools=none:log-level=error").c_str(), 0);
    } else {
        av_opt_set(ctx->priv_data, "x264-params", (params + ":log=-1").c_str(), 0);
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        clip->error = "encoder did not open";
        return clip;
    }
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = video.width;
    frame->height = video.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        clip->error = "no frame buffer";
        return clip;
    }
    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    const int count = ClipFrameCount(video);
    for (int i = 0; i < count; ++i) {
        // The encoder may still hold a reference to the last picture; this gives the frame a
        // buffer of its own before the next drawing overwrites it.
        if (av_frame_make_writable(frame.get()) < 0) break;
        DrawPattern(frame.get(), i, count);
        frame->pts = i;
        if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || !Drain(ctx.get(), pkt.get(), clip.get())) {
            clip->error = "encoding failed";
            clip->frames.clear();
            return clip;
        }
    }
    // A null frame starts the flush, so the Drain after it can run to EOF and pick up packets
    // still held back.
    avcodec_send_frame(ctx.get(), nullptr);
    Drain(ctx.get(), pkt.get(), clip.get());
    if (clip->frames.empty() || !clip->frames.front().key) {
        clip->error = "the encoder gave no key frame first";
        clip->frames.clear();
        return clip;
    }
    for (size_t i = 0; i < clip->frames.size(); ++i) {
        if (clip->frames[i].key) clip->keyIndexes.push_back(i);
    }
    return clip;
}

struct ClipCache {
    std::mutex mutex;
    std::map<VideoProfile, std::shared_future<std::shared_ptr<const Clip>>> clips;
};

ClipCache &Cache() {
    static ClipCache cache;
    return cache;
}

// G.711 A-law compression of one 16-bit sample.
uint8_t LinearToAlaw(int16_t sample) {
    int pcm = sample >> 3;
    uint8_t mask;
    if (pcm >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // Folds -1..-4096 onto 0..4095, so that -32768 fits the last segment too; -1 gets 0x55
        // where 0 gets 0xD5.
        pcm = -pcm - 1;
    }
    static const int kSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int seg = 0;
    while (seg < 8 && pcm > kSegEnd[seg]) ++seg;
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    uint8_t aval = static_cast<uint8_t>(seg << 4);
    // The first two segments share a step of 2. For sample 8000, pcm is 1000 and seg 5; 1000 >> 5
    // = 31 is masked to 15, and 0x5F ^ 0xD5 gives 0x8A.
    aval |= (seg < 2) ? ((pcm >> 1) & 0x0F) : ((pcm >> seg) & 0x0F);
    return static_cast<uint8_t>(aval ^ mask);
}

}  // namespace

std::shared_ptr<const Clip> GetClip(const VideoProfile &video) {
    ClipCache &cache = Cache();
    std::promise<std::shared_ptr<const Clip>> promise;
    std::shared_future<std::shared_ptr<const Clip>> future;
    bool encodeHere = false;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.clips.find(video);
        if (it == cache.clips.end()) {
            future = promise.get_future().share();
            cache.clips.emplace(video, future);
            encodeHere = true;
        } else {
            future = it->second;
        }
    }
    // Encoding runs outside the lock, so requests for other profiles go on meanwhile. A failed
    // clip is cached as well: it is reported once and not tried again.
    if (encodeHere) {
        std::shared_ptr<const Clip> clip = Encode(video);
        if (clip->Empty()) {
            std::fprintf(stderr, "tavro_sim: no %s clip %dx%d@%d: %s\n", video.codec.c_str(), video.width, video.height,
                         video.fps, clip->error.c_str());
        }
        // Has to come before future.get() below, which would otherwise wait for this same thread.
        promise.set_value(clip);
    }
    return future.get();
}

const std::vector<uint8_t> &AlawTone() {
    // One period takes 8 samples, so 8000 samples hold 1000 whole periods and the tone repeats
    // without a jump.
    static const std::vector<uint8_t> tone = [] {
        std::vector<uint8_t> t(8000);
        for (size_t i = 0; i < t.size(); ++i) {
            const double s = std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 8000.0);
            t[i] = LinearToAlaw(static_cast<int16_t>(s * 8000.0));
        }
        return t;
    }();
    return tone;
}

}  // namespace tavro_sim
