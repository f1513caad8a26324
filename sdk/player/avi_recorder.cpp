#include "avi_recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

namespace tavro_player {
namespace {

constexpr int kIoBufferSize = 64 * 1024;
constexpr int kAudioRate = 8000;  // the private framing's A-law audio
constexpr int kDefaultFrameRate = 25;
constexpr int kMaxFrameRate = 120;  // a higher rate in a header or the stream's timing is taken for garbage
// Parameter sets that can begin in the last bytes of a run are looked for again with the next run.
constexpr size_t kParameterSetLookBehind = 5;
// A private frame of a converted file larger than this is taken for garbage.
constexpr size_t kMaxConvertFrameSize = 16u << 20;
constexpr size_t kConvertBlockSize = 32 * 1024;
// Non-picture units held for the next picture; more than this is no stream we can cut.
constexpr size_t kMaxUnitPrefix = 1u << 20;

AVCodecID CodecId(VideoCodec codec) { return codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264; }

// The data with the zero padding that libavcodec's parsers may read past the end.
const uint8_t *Padded(std::vector<uint8_t> &buffer, const uint8_t *data, size_t size) {
    buffer.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (size != 0) std::memcpy(buffer.data(), data, size);
    std::memset(buffer.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return buffer.data();
}

// Whether an access unit holds a coded picture (a VCL NAL unit).
bool HasPicture(VideoCodec codec, const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint8_t header = data[i + 3];
        if (codec == VideoCodec::H265) {
            if (((header >> 1) & 0x3F) < 32) return true;
        } else {
            const int type = header & 0x1F;
            if (type >= 1 && type <= 5) return true;
        }
    }
    return false;
}

struct KeyFrameFacts {
    int width = 0;
    int height = 0;
    AVRational rate{0, 1};  // from the stream's own timing; 0 when it gives none
};

// Reads picture size and timing from a key frame's parameter sets with the codec's parser.
KeyFrameFacts Probe(VideoCodec codec, const uint8_t *data, size_t size) {
    KeyFrameFacts facts;
    AVCodecParserContext *parser = av_parser_init(CodecId(codec));
    // A context opened for the codec's decoder: the parser reads the frame rate from the stream's
    // timing through it as the decoder would (field-based ticks for H.264).
    const AVCodec *decoder = avcodec_find_decoder(CodecId(codec));
    AVCodecContext *context = avcodec_alloc_context3(decoder);
    if (context != nullptr) {
        context->thread_count = 1;
        if (decoder == nullptr || avcodec_open2(context, decoder, nullptr) < 0) avcodec_free_context(&context);
    }
    if (parser != nullptr && context != nullptr && size <= static_cast<size_t>(INT_MAX)) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        std::vector<uint8_t> padded;
        uint8_t *out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, context, &out, &outSize, Padded(padded, data, size), static_cast<int>(size),
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        facts.width = parser->width;
        facts.height = parser->height;
        if (context->framerate.num > 0 && context->framerate.den > 0) facts.rate = context->framerate;
    }
    if (parser != nullptr) av_parser_close(parser);
    avcodec_free_context(&context);
    return facts;
}

}  // namespace

// libavformat before 61 declares the write procedure with a non-const buffer.
#if LIBAVFORMAT_VERSION_MAJOR < 61
using OutputBuffer = uint8_t *;
#else
using OutputBuffer = const uint8_t *;
#endif

struct AviOutput {
    static int Write(void *opaque, OutputBuffer data, int size);
    static int64_t Seek(void *opaque, int64_t offset, int whence);
};

bool IsAviPath(const char *path) {
    if (path == nullptr) return false;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const char *dot = std::strrchr(name, '.');
    return dot != nullptr && dot != name && strcasecmp(dot + 1, "avi") == 0;
}

CAviRecorder::CAviRecorder(size_t maxFrameSize) : m_demuxer(maxFrameSize) {}

CAviRecorder::~CAviRecorder() {
    if (m_fd >= 0 && !m_finished) Finish();
    Close();
}

Error CAviRecorder::Create(const char *path) {
    if (path == nullptr || path[0] == '\0') return kErrorBadArgument;
    if (m_fd >= 0 || m_finished) return kErrorOrder;
    // O_EXCL: an existing file is never truncated or written into.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return kErrorFile;
    m_fd = fd;
    m_path.assign(path, path + std::strlen(path) + 1);
    auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
    if (buffer != nullptr) {
        m_io = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &AviOutput::Write, &AviOutput::Seek);
    }
    if (m_io == nullptr) {
        av_free(buffer);
    } else {
        m_io->seekable = AVIO_SEEKABLE_NORMAL;
        avformat_alloc_output_context2(&m_format, nullptr, "avi", nullptr);
    }
    if (m_format == nullptr) {
        Close();
        ::unlink(m_path.data());
        m_finished = true;
        return kErrorResource;
    }
    m_format->pb = m_io;
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    return kErrorNone;
}

void CAviRecorder::Feed(const uint8_t *data, size_t size) {
    if (m_format == nullptr || m_finished || size == 0) return;
    m_demuxer.Feed(data, size, [this](const CStreamDemuxer::Unit &unit) { return HandleUnit(unit); });
}

bool CAviRecorder::HandleUnit(const CStreamDemuxer::Unit &unit) {
    switch (unit.kind) {
        case CStreamDemuxer::UnitKind::VideoFrame: Video(unit.data, unit.size, unit.keyFrame, unit.frameRate); break;
        case CStreamDemuxer::UnitKind::AnnexB: HandleAnnexB(unit.data, unit.size); break;
        case CStreamDemuxer::UnitKind::Audio: Audio(unit.data, unit.size); break;
        case CStreamDemuxer::UnitKind::Info: break;
    }
    return true;
}

void CAviRecorder::HandleAnnexB(const uint8_t *data, size_t size) {
    std::vector<uint8_t> joined;
    size_t offset = size;
    if (m_annexBCodec == VideoCodec::Unknown) {
        // Until a parameter set names the codec nothing can be cut; keep only the bytes in which
        // one may begin.
        joined.swap(m_annexBWaiting);
        joined.insert(joined.end(), data, data + size);
        const VideoCodec codec = FindParameterSet(joined.data(), joined.size(), 0, VideoCodec::Unknown, &offset);
        if (codec == VideoCodec::Unknown) {
            const size_t keep = std::min(joined.size(), kParameterSetLookBehind);
            m_annexBWaiting.assign(joined.end() - static_cast<std::ptrdiff_t>(keep), joined.end());
            return;
        }
        if (!OpenSplitter(codec)) return;
        DrainSplitter(joined.data() + offset, joined.size() - offset);
        return;
    }
    // The stream changed codec: finish the last unit of the old one and cut on with the new.
    const VideoCodec other = FindParameterSet(data, size, 0, m_annexBCodec, &offset);
    if (other == VideoCodec::Unknown) {
        DrainSplitter(data, size);
        return;
    }
    DrainSplitter(data, offset);
    DrainSplitter(nullptr, 0);
    if (OpenSplitter(other)) DrainSplitter(data + offset, size - offset);
}

bool CAviRecorder::OpenSplitter(VideoCodec codec) {
    CloseSplitter();
    m_splitter = av_parser_init(CodecId(codec));
    m_splitterContext = avcodec_alloc_context3(nullptr);
    if (m_splitter == nullptr || m_splitterContext == nullptr) {
        CloseSplitter();
        return false;
    }
    // The parser only cuts the stream; what it finds odd (a unit without a picture at the end, say)
    // is for the decoder to report, so its complaints go to the verbose level.
    m_splitterContext->log_level_offset = AV_LOG_VERBOSE - AV_LOG_ERROR;
    m_annexBCodec = codec;
    m_unitPrefix.clear();
    return true;
}

void CAviRecorder::CloseSplitter() {
    if (m_splitter != nullptr) av_parser_close(m_splitter);
    m_splitter = nullptr;
    avcodec_free_context(&m_splitterContext);
    m_annexBCodec = VideoCodec::Unknown;
}

void CAviRecorder::DrainSplitter(const uint8_t *data, size_t size) {
    if (m_splitter == nullptr) return;
    const bool flush = data == nullptr;
    if (!flush && size == 0) return;
    const uint8_t *input = Padded(m_padded, data, size);
    do {
        const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
        uint8_t *out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(m_splitter, m_splitterContext, &out, &outSize, input, chunk, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (used < 0) return;
        input += used;
        size -= static_cast<size_t>(used);
        if (outSize > 0) SplitUnit(out, static_cast<size_t>(outSize), m_splitter->key_frame == 1);
        if (used == 0 && outSize == 0) break;
    } while (size > 0);
}

void CAviRecorder::SplitUnit(const uint8_t *data, size_t size, bool key) {
    // A unit without a picture (parameter sets alone, a trailing delimiter) is no chunk of its own:
    // it goes in front of the next picture.
    if (!HasPicture(m_annexBCodec, data, size)) {
        if (m_unitPrefix.size() + size <= kMaxUnitPrefix) m_unitPrefix.insert(m_unitPrefix.end(), data, data + size);
        return;
    }
    if (m_unitPrefix.empty()) {
        Video(data, size, key, 0);
        return;
    }
    m_unitPrefix.insert(m_unitPrefix.end(), data, data + size);
    std::vector<uint8_t> unit;
    unit.swap(m_unitPrefix);
    Video(unit.data(), unit.size(), key, 0);
}

void CAviRecorder::Video(const uint8_t *data, size_t size, bool key, int headerFrameRate) {
    size_t offset = size;
    const VideoCodec codec = key ? FindParameterSet(data, size, 0, VideoCodec::Unknown, &offset) : VideoCodec::Unknown;
    if (m_codec == VideoCodec::Unknown) {
        // The first picture must decode on its own: a key frame with its parameter sets.
        if (codec == VideoCodec::Unknown) return;
        const KeyFrameFacts facts = Probe(codec, data, size);
        if (facts.width <= 0 || facts.height <= 0) return;
        m_codec = codec;
        m_width = facts.width;
        m_height = facts.height;
        if (headerFrameRate > 0 && headerFrameRate <= kMaxFrameRate) {
            m_rateNum = headerFrameRate;
            m_rateDen = 1;
        } else if (facts.rate.num > 0 && av_q2d(facts.rate) >= 1.0 && av_q2d(facts.rate) <= kMaxFrameRate) {
            m_rateNum = facts.rate.num;
            m_rateDen = facts.rate.den;
        } else {
            m_rateNum = kDefaultFrameRate;
            m_rateDen = 1;
        }
    } else if (codec != VideoCodec::Unknown) {
        m_skipping = codec != m_codec;
    }
    if (m_skipping) return;
    Put(false, key, data, size, static_cast<int64_t>(m_videoFrames));
    ++m_videoFrames;
}

void CAviRecorder::Audio(const uint8_t *data, size_t size) {
    // Audio before the first picture has no place in the recording; after the header it has one
    // only when the header named an audio stream.
    if (m_codec == VideoCodec::Unknown || size == 0) return;
    if (m_headerWritten && m_audioStream < 0) return;
    m_sawAudio = true;
    Put(true, false, data, size, m_audioSamples);
    m_audioSamples += static_cast<int64_t>(size);
}

void CAviRecorder::Put(bool audio, bool key, const uint8_t *data, size_t size, int64_t pts) {
    if (m_failed) return;
    if (m_headerWritten) {
        WritePacket(audio, key, data, size, pts);
        return;
    }
    m_held.push_back(Held{audio, key, pts, std::vector<uint8_t>(data, data + size)});
    const uint64_t secondOfPictures = static_cast<uint64_t>((m_rateNum + m_rateDen - 1) / m_rateDen);
    if (m_sawAudio || m_videoFrames + (audio ? 0 : 1) >= secondOfPictures) Start();
}

bool CAviRecorder::Start() {
    if (m_headerWritten || m_failed) return m_headerWritten;
    AVStream *video = avformat_new_stream(m_format, nullptr);
    if (video == nullptr) {
        m_failed = true;
        return false;
    }
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = CodecId(m_codec);
    // Named explicitly: the muxer has no default tag for H.265, which readers know as "HEVC".
    video->codecpar->codec_tag = m_codec == VideoCodec::H265 ? MKTAG('H', 'E', 'V', 'C') : MKTAG('H', '2', '6', '4');
    video->codecpar->width = m_width;
    video->codecpar->height = m_height;
    video->time_base = AVRational{m_rateDen, m_rateNum};
    video->avg_frame_rate = AVRational{m_rateNum, m_rateDen};
    video->r_frame_rate = video->avg_frame_rate;
    m_videoStream = video->index;
    if (m_sawAudio) {
        AVStream *audio = avformat_new_stream(m_format, nullptr);
        if (audio == nullptr) {
            m_failed = true;
            return false;
        }
        AVCodecParameters *par = audio->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_PCM_ALAW;
        par->sample_rate = kAudioRate;
        av_channel_layout_default(&par->ch_layout, 1);
        par->bits_per_coded_sample = 8;
        par->block_align = 1;
        par->bit_rate = kAudioRate * 8;
        audio->time_base = AVRational{1, kAudioRate};
        m_audioStream = audio->index;
    }
    if (avformat_write_header(m_format, nullptr) < 0) {
        m_failed = true;
        return false;
    }
    m_headerWritten = true;
    for (const Held &held : m_held) WritePacket(held.audio, held.key, held.data.data(), held.data.size(), held.pts);
    m_held.clear();
    m_held.shrink_to_fit();
    return true;
}

void CAviRecorder::WritePacket(bool audio, bool key, const uint8_t *data, size_t size, int64_t pts) {
    if (m_failed || size > static_cast<size_t>(INT_MAX)) return;
    AVPacket *packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, static_cast<int>(size)) < 0) {
        av_packet_free(&packet);
        m_failed = true;
        return;
    }
    std::memcpy(packet->data, data, size);
    const int index = audio ? m_audioStream : m_videoStream;
    const AVRational from = audio ? AVRational{1, kAudioRate} : AVRational{m_rateDen, m_rateNum};
    packet->stream_index = index;
    packet->pts = av_rescale_q(pts, from, m_format->streams[index]->time_base);
    packet->dts = packet->pts;
    if (key) packet->flags |= AV_PKT_FLAG_KEY;
    if (av_write_frame(m_format, packet) < 0) m_failed = true;
    av_packet_free(&packet);
}

Error CAviRecorder::Finish() {
    if (m_finished) return kErrorOrder;
    m_finished = true;
    if (m_format == nullptr) return kErrorFile;
    // The last access unit of plain Annex-B ends with the stream.
    DrainSplitter(nullptr, 0);
    if (m_codec != VideoCodec::Unknown) Start();
    bool ok = m_headerWritten && !m_failed;
    if (m_headerWritten && av_write_trailer(m_format) < 0) ok = false;
    avio_flush(m_io);
    if (m_io->error < 0 || m_failed) ok = false;
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    Close();
    // No picture came: an empty file is no recording.
    if (m_codec == VideoCodec::Unknown) Discard();
    return ok && closed ? kErrorNone : kErrorFile;
}

void CAviRecorder::Discard() {
    if (m_fd >= 0 || m_path.empty()) return;
    ::unlink(m_path.data());
    m_path.clear();
}

void CAviRecorder::Close() {
    CloseSplitter();
    if (m_format != nullptr) avformat_free_context(m_format);
    m_format = nullptr;
    if (m_io != nullptr) av_freep(&m_io->buffer);
    avio_context_free(&m_io);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int AviOutput::Write(void *opaque, OutputBuffer data, int size) {
    auto *self = static_cast<CAviRecorder *>(opaque);
    size_t left = static_cast<size_t>(size);
    while (left > 0) {
        const ssize_t written = ::write(self->m_fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            self->m_failed = true;
            return AVERROR(written < 0 ? errno : EIO);
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return size;
}

int64_t AviOutput::Seek(void *opaque, int64_t offset, int whence) {
    auto *self = static_cast<CAviRecorder *>(opaque);
    if ((whence & AVSEEK_SIZE) != 0) {
        struct stat info {};
        return ::fstat(self->m_fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(self->m_fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// --- Conversion ----------------------------------------------------------------------------------

Error ConvertFileToAvi(const char *source, const char *destination, int32_t mode, ConvertCallback progress,
                       void *user) {
    if (source == nullptr || destination == nullptr || source[0] == '\0' || destination[0] == '\0' ||
        mode != kConvertModeAvi) {
        return kErrorBadArgument;
    }
    const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kErrorFile;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        ::close(fd);
        return kErrorFile;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    CAviRecorder recorder(kMaxConvertFrameSize);
    const Error created = recorder.Create(destination);
    if (created != kErrorNone) {
        ::close(fd);
        return created;
    }
    // Progress counts the source's bytes, scaled down by a power of two when it is too large for the
    // callback's 32-bit values.
    int shift = 0;
    while ((size >> shift) > static_cast<uint64_t>(INT32_MAX)) ++shift;
    const auto total = static_cast<int32_t>(size >> shift);

    Error result = kErrorNone;
    const auto work = [&] {
        pthread_setname_np(pthread_self(), "player-convert");
        if (progress != nullptr) progress(0, total, user);
        std::vector<uint8_t> block(kConvertBlockSize);
        uint64_t done = 0;
        bool read = true;
        while (done < size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
            const ssize_t got = ::read(fd, block.data(), want);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                read = false;
                break;
            }
            recorder.Feed(block.data(), static_cast<size_t>(got));
            done += static_cast<uint64_t>(got);
            // done == total is the end's report: it waits until the file is finished.
            if (progress != nullptr && done < size) {
                progress(std::min(static_cast<int32_t>(done >> shift), total - 1), total, user);
            }
        }
        const Error finished = recorder.Finish();
        if (!read || finished != kErrorNone) {
            recorder.Discard();
            result = kErrorFile;
            return;
        }
        if (progress != nullptr) progress(total, total, user);
    };
    std::thread thread;
    try {
        thread = std::thread(work);
    } catch (const std::system_error &) {
        recorder.Finish();
        recorder.Discard();
        ::close(fd);
        return kErrorResource;
    }
    thread.join();
    ::close(fd);
    return result;
}

}  // namespace tavro_player
