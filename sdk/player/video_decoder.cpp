/*
 * Turns H.264 or H.265 bytes in Annex-B form into pictures handed to a sink. Whole pictures go
 * straight to the decoder, while a plain stream is first cut into pictures by libavcodec's parser;
 * both paths meet in SendPacket, which passes each finished picture through Deliver. Nothing is
 * decoded until a parameter set names the codec, and one of the other codec replaces decoder and
 * parser. A false from the sink travels back up to the caller, whereas data that cannot be decoded
 * is passed over and decoding goes on.
 */
#include "video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tavro_player {
namespace {

// Plain stream data kept while no parameter set has come; older data is dropped beyond this.
constexpr size_t kMaxWaitingBytes = 8u << 20;

// The codec a NAL header (two bytes after the start code) opens a parameter set of.
VideoCodec ParameterSetCodec(uint8_t first, uint8_t second) {
    // H.265: VPS (type 32) or SPS (33), layer 0, temporal id 1. Checked first: 0x40 and 0x42 are no
    // H.264 parameter sets.
    if ((first == 0x40 || first == 0x42) && second == 0x01) return VideoCodec::H265;
    // H.264: SPS (type 7) with any reference priority.
    if ((first & 0x80) == 0 && (first & 0x1F) == 7) return VideoCodec::H264;
    return VideoCodec::Unknown;
}

// Anything but H265 maps to H.264, so callers pass only a codec that FindParameterSet has found.
AVCodecID CodecId(VideoCodec codec) { return codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264; }

bool IsPlanar420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

}  // namespace

// A match needs five bytes, the three of the start code and two of the header, so shorter data
// gives Unknown.
VideoCodec FindParameterSet(const uint8_t *data, size_t size, size_t from, VideoCodec skip, size_t *offset) {
    for (size_t i = from; i + 4 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const VideoCodec codec = ParameterSetCodec(data[i + 3], data[i + 4]);
        // A zero just before the match belongs to a four-byte start code and is included: in 00 00
        // 00 01 67 the match is at 1 but the offset is 0.
        if (codec == VideoCodec::Unknown || codec == skip) continue;
        *offset = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
        return codec;
    }
    *offset = size;
    return VideoCodec::Unknown;
}

CVideoDecoder::CVideoDecoder() = default;

CVideoDecoder::~CVideoDecoder() { Close(); }

// Also clears up after a half-finished Open, so each pointer may be null here. Waiting stream data
// and the dropped count stay.
void CVideoDecoder::Close() {
    if (m_parser != nullptr) av_parser_close(m_parser);
    m_parser = nullptr;
    avcodec_free_context(&m_context);
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    av_frame_free(&m_converted);
    sws_freeContext(m_converter);
    m_converter = nullptr;
    m_codec = VideoCodec::Unknown;
}

void CVideoDecoder::Reset() {
    Close();
    m_waiting.clear();
}

bool CVideoDecoder::Open(VideoCodec codec) {
    Close();
    const AVCodec *decoder = avcodec_find_decoder(CodecId(codec));
    if (decoder == nullptr) return false;
    m_context = avcodec_alloc_context3(decoder);
    m_parser = av_parser_init(CodecId(codec));
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (m_context == nullptr || m_parser == nullptr || m_packet == nullptr || m_frame == nullptr) {
        Close();
        return false;
    }
    // One thread per port already; frame threads would only hold pictures back.
    m_context->thread_count = 1;
    if (avcodec_open2(m_context, decoder, nullptr) < 0) {
        Close();
        return false;
    }
    // Set last: a known codec means that context, parser, packet and frame all exist, which the
    // decode methods rely on.
    m_codec = codec;
    return true;
}

int CVideoDecoder::StreamFrameRate() const {
    if (m_context == nullptr || m_context->framerate.num <= 0 || m_context->framerate.den <= 0) return 0;
    // Rounds to the nearest whole rate: 30000/1001 gives (30000 + 500) / 1001 = 30.
    return (m_context->framerate.num + m_context->framerate.den / 2) / m_context->framerate.den;
}

bool CVideoDecoder::DecodePicture(const uint8_t *data, size_t size, const PictureSink &sink) {
    size_t offset = 0;
    const VideoCodec found = FindParameterSet(data, size, 0, m_codec, &offset);
    // If this fails the codec is Unknown again, and the picture is counted as dropped just below.
    if (found != VideoCodec::Unknown) Open(found);
    if (m_codec == VideoCodec::Unknown) {
        ++m_dropped;
        return true;
    }
    m_padded.assign(data, data + size);
    m_padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    return SendPacket(m_padded.data(), size, sink);
}

bool CVideoDecoder::DecodeStream(const uint8_t *data, size_t size, const PictureSink &sink) {
    if (m_codec == VideoCodec::Unknown) {
        // The last four bytes held could not be tested as a start before, for want of five bytes.
        // With 10 held, starts 0 to 5 were tested and the scan resumes at 6.
        const size_t scanFrom = m_waiting.size() >= 4 ? m_waiting.size() - 4 : 0;
        m_waiting.insert(m_waiting.end(), data, data + size);
        size_t offset = 0;
        const VideoCodec found =
            FindParameterSet(m_waiting.data(), m_waiting.size(), scanFrom, VideoCodec::Unknown, &offset);
        if (found == VideoCodec::Unknown) {
            if (m_waiting.size() > kMaxWaitingBytes) {
                // The last four bytes stay because a parameter set's start may be split between
                // this run and the next.
                m_waiting.erase(m_waiting.begin(), m_waiting.end() - 4);
                ++m_dropped;
            }
            return true;
        }
        std::vector<uint8_t> held;
        held.swap(m_waiting);
        if (!Open(found)) return true;
        return ParseStream(held.data() + offset, held.size() - offset, sink);
    }
    // A parameter set of the other codec: the device switched codec; the rest goes to a new decoder.
    size_t offset = 0;
    const VideoCodec other = FindParameterSet(data, size, 0, m_codec, &offset);
    if (other == VideoCodec::Unknown) return ParseStream(data, size, sink);
    // What precedes the new parameter set still belongs to the old codec, so it must be parsed
    // before Open replaces the parser.
    if (!ParseStream(data, offset, sink)) return false;
    if (!Open(other)) return true;
    return ParseStream(data + offset, size - offset, sink);
}

bool CVideoDecoder::ParseStream(const uint8_t *data, size_t size, const PictureSink &sink) {
    if (size == 0) return true;
    m_padded.assign(data, data + size);
    m_padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t *in = m_padded.data();
    int left = static_cast<int>(size);
    while (left > 0) {
        uint8_t *out = nullptr;
        int outSize = 0;
        // The parser keeps an unfinished picture itself and reports size 0 until it is complete,
        // which lets pictures span calls.
        const int used =
            av_parser_parse2(m_parser, m_context, &out, &outSize, in, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) {
            ++m_dropped;
            return true;
        }
        in += used;
        left -= used;
        if (outSize > 0 && !SendPacket(out, static_cast<size_t>(outSize), sink)) return false;
    }
    return true;
}

bool CVideoDecoder::SendPacket(const uint8_t *data, size_t size, const PictureSink &sink) {
    m_packet->data = const_cast<uint8_t *>(data);
    m_packet->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(m_context, m_packet);
    // The packet only borrows the caller's bytes, so the pointer is cleared before they can go
    // away.
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (sent < 0) ++m_dropped;
    // One packet may yield no picture or several; taking all that are ready makes room for the
    // next packet.
    while (avcodec_receive_frame(m_context, m_frame) == 0) {
        const bool goOn = Deliver(m_frame, sink);
        av_frame_unref(m_frame);
        if (!goOn) return false;
    }
    return true;
}

bool CVideoDecoder::Flush(const PictureSink &sink) {
    if (m_context == nullptr) return true;
    // A null packet starts draining: the decoder gives out the pictures it held back.
    avcodec_send_packet(m_context, nullptr);
    bool goOn = true;
    while (goOn && avcodec_receive_frame(m_context, m_frame) == 0) {
        goOn = Deliver(m_frame, sink);
        av_frame_unref(m_frame);
    }
    // Out of its drained state, so that the next picture decodes again.
    avcodec_flush_buffers(m_context);
    return goOn;
}

bool CVideoDecoder::Deliver(AVFrame *frame, const PictureSink &sink) {
    if (IsPlanar420(frame->format)) return sink(*frame);
    // Other layouts (10-bit, 4:2:2, ...) become 8-bit 4:2:0 first.
    if (m_converted == nullptr || m_converted->width != frame->width || m_converted->height != frame->height) {
        av_frame_free(&m_converted);
        m_converted = av_frame_alloc();
        if (m_converted == nullptr) return true;
        m_converted->format = AV_PIX_FMT_YUV420P;
        m_converted->width = frame->width;
        m_converted->height = frame->height;
        if (av_frame_get_buffer(m_converted, 0) < 0) {
            // Freed so that the next picture tries again instead of matching the size of a frame
            // without buffers.
            av_frame_free(&m_converted);
            return true;
        }
    }
    // Returns the same context while size and format are unchanged; otherwise it frees the old
    // one, so the result must replace the member.
    m_converter =
        sws_getCachedContext(m_converter, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                             frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (m_converter == nullptr) {
        ++m_dropped;
        return true;
    }
    sws_scale(m_converter, frame->data, frame->linesize, 0, frame->height, m_converted->data, m_converted->linesize);
    // The next converted picture overwrites this frame, so the sink must be done with its pixels
    // when it returns.
    return sink(*m_converted);
}

}  // namespace tavro_player
