#include "avi_recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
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

constexpr uint32_t kAudioRate = 8000;  // the private framing's A-law audio, one byte a sample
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

bool IsAviPath(const char *path) {
    if (path == nullptr) return false;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const char *dot = std::strrchr(name, '.');
    return dot != nullptr && dot != name && strcasecmp(dot + 1, "avi") == 0;
}

CAviRecorder::CAviRecorder(size_t maxFrameSize) : m_demuxer(maxFrameSize) {}

CAviRecorder::~CAviRecorder() {
    if (m_file != nullptr && !m_finished) Finish();
    Close();
}

Error CAviRecorder::Create(const char *path) {
    if (path == nullptr || path[0] == '\0') return kErrorBadArgument;
    if (m_file != nullptr || m_finished) return kErrorOrder;
    CAviFile::Format format;
    format.header = &CAviRecorder::StreamList;
    format.user = this;
    format.audioBytesPerSample = 1;
    format.padChunks = true;
    // The file stays empty until the streams are named and its first chunk is written.
    format.placeholderAtCreate = false;
    // Never an existing file: it is not truncated or written into.
    m_file = CAviFile::Create(path, format);
    if (m_file == nullptr) return kErrorFile;
    m_path.assign(path, path + std::strlen(path) + 1);
    return kErrorNone;
}

void CAviRecorder::Feed(const uint8_t *data, size_t size) {
    if (m_file == nullptr || m_finished || size == 0) return;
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
    Put(false, key, data, size);
    ++m_videoFrames;
}

void CAviRecorder::Audio(const uint8_t *data, size_t size) {
    // Audio before the first picture has no place in the recording; after the header it has one
    // only when the header named an audio stream.
    if (m_codec == VideoCodec::Unknown || size == 0) return;
    if (m_headerWritten && !m_audioStream) return;
    m_sawAudio = true;
    Put(true, false, data, size);
}

void CAviRecorder::Put(bool audio, bool key, const uint8_t *data, size_t size) {
    if (m_failed) return;
    if (m_headerWritten) {
        WriteChunk(audio, key, data, size);
        return;
    }
    m_held.push_back(Held{audio, key, std::vector<uint8_t>(data, data + size)});
    const uint64_t secondOfPictures = static_cast<uint64_t>((m_rateNum + m_rateDen - 1) / m_rateDen);
    if (m_sawAudio || m_videoFrames + (audio ? 0 : 1) >= secondOfPictures) Start();
}

bool CAviRecorder::Start() {
    if (m_headerWritten || m_failed) return m_headerWritten;
    m_headerWritten = true;
    m_audioStream = m_sawAudio;
    for (const Held &held : m_held) WriteChunk(held.audio, held.key, held.data.data(), held.data.size());
    m_held.clear();
    m_held.shrink_to_fit();
    return true;
}

// avih, one video stream "H264" or "HEVC" at the recording's rate and, when the stream carries
// audio, one G.711 A-law stream (format tag 6) of 8000 one-byte samples a second; the same places
// in the header block as the library's own AVI files.
uint32_t CAviRecorder::StreamList(const void *user, const CAviFile::Counts &counts, uint8_t *h) {
    const auto *self = static_cast<const CAviRecorder *>(user);
    const bool audio = self->m_audioStream;
    const char *fourcc = self->m_codec == VideoCodec::H265 ? "HEVC" : "H264";
    const auto width = static_cast<uint32_t>(self->m_width);
    const auto height = static_cast<uint32_t>(self->m_height);
    const auto rate = static_cast<uint32_t>(std::max(self->m_rateNum, 1));
    const auto scale = static_cast<uint32_t>(std::max(self->m_rateDen, 1));
    CAviFile::PutId(h + 12, "LIST");
    CAviFile::Put32(h + 16, audio ? 292 : 192);
    CAviFile::PutId(h + 20, "hdrl");
    CAviFile::PutId(h + 24, "avih");
    CAviFile::Put32(h + 28, 56);
    uint8_t *a = h + 32;
    CAviFile::Put32(a + 0, static_cast<uint32_t>(uint64_t{1000000} * scale / rate));
    CAviFile::Put32(a + 12, 0x910);  // has an index, interleaved, chunk types to be trusted
    CAviFile::Put32(a + 16, counts.videoFrames);
    CAviFile::Put32(a + 24, audio ? 2 : 1);
    CAviFile::Put32(a + 28, 0x100000);
    CAviFile::Put32(a + 32, width);
    CAviFile::Put32(a + 36, height);
    CAviFile::PutId(h + 88, "LIST");
    CAviFile::Put32(h + 92, 116);
    CAviFile::PutId(h + 96, "strl");
    CAviFile::PutId(h + 100, "strh");
    CAviFile::Put32(h + 104, 56);
    uint8_t *s = h + 108;
    CAviFile::PutId(s + 0, "vids");
    CAviFile::PutId(s + 4, fourcc);
    CAviFile::Put32(s + 20, scale);
    CAviFile::Put32(s + 24, rate);
    CAviFile::Put32(s + 32, counts.videoFrames);
    CAviFile::Put32(s + 36, 0x100000);
    CAviFile::Put32(s + 40, 0xFFFFFFFFu);
    CAviFile::Put16(s + 52, width);
    CAviFile::Put16(s + 54, height);
    CAviFile::PutId(h + 164, "strf");
    CAviFile::Put32(h + 168, 40);
    uint8_t *b = h + 172;
    CAviFile::Put32(b + 0, 40);
    CAviFile::Put32(b + 4, width);
    CAviFile::Put32(b + 8, height);
    CAviFile::Put16(b + 12, 1);
    CAviFile::Put16(b + 14, 24);
    CAviFile::PutId(b + 16, fourcc);
    CAviFile::Put32(b + 20, width * height * 3);
    if (!audio) return 212;
    CAviFile::PutId(h + 212, "LIST");
    CAviFile::Put32(h + 216, 92);
    CAviFile::PutId(h + 220, "strl");
    CAviFile::PutId(h + 224, "strh");
    CAviFile::Put32(h + 228, 56);
    uint8_t *t = h + 232;
    CAviFile::PutId(t + 0, "auds");
    CAviFile::Put32(t + 20, 1);
    CAviFile::Put32(t + 24, kAudioRate);
    CAviFile::Put32(t + 32, static_cast<uint32_t>(counts.audioSamples));
    CAviFile::Put32(t + 36, kAudioRate);
    CAviFile::Put32(t + 40, 0xFFFFFFFFu);
    CAviFile::Put32(t + 44, 1);
    CAviFile::PutId(h + 288, "strf");
    CAviFile::Put32(h + 292, 16);
    uint8_t *f = h + 296;
    CAviFile::Put16(f + 0, 6);
    CAviFile::Put16(f + 2, 1);
    CAviFile::Put32(f + 4, kAudioRate);
    CAviFile::Put32(f + 8, kAudioRate);
    CAviFile::Put16(f + 12, 1);
    CAviFile::Put16(f + 14, 8);
    return 312;
}

void CAviRecorder::WriteChunk(bool audio, bool key, const uint8_t *data, size_t size) {
    if (m_failed || m_file == nullptr) return;
    const CAviFile::Piece piece{data, size};
    const CAviFile::ChunkResult result =
        m_file->WriteChunk(audio ? "01wb" : "00dc", key ? CAviFile::kKeyFrameFlag : 0, &piece, 1);
    // A chunk that did not land ends the recording: the file keeps what came before it.
    if (result != CAviFile::ChunkResult::Written) m_failed = true;
}

Error CAviRecorder::Finish() {
    if (m_finished) return kErrorOrder;
    m_finished = true;
    if (m_file == nullptr) return kErrorFile;
    // The last access unit of plain Annex-B ends with the stream.
    DrainSplitter(nullptr, 0);
    if (m_codec != VideoCodec::Unknown) Start();
    const bool whole = m_file->Finish();
    const bool ok = whole && m_headerWritten && !m_failed;
    Close();
    // No picture came: an empty file is no recording.
    if (m_codec == VideoCodec::Unknown) Discard();
    return ok ? kErrorNone : kErrorFile;
}

void CAviRecorder::Discard() {
    if (m_file != nullptr || m_path.empty()) return;
    ::unlink(m_path.data());
    m_path.clear();
}

void CAviRecorder::Close() {
    CloseSplitter();
    m_file.reset();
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
