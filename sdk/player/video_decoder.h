// A libavcodec H.264/H.265 decoder that finds the codec from the stream's parameter sets and follows
// it when the stream changes codec. Pictures come out as 8-bit 4:2:0 frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace tavro_player {

enum class VideoCodec { Unknown, H264, H265 };

// The codec of the first parameter set (H.264 SPS, H.265 VPS or SPS) at or after `from`, and the
// offset of its start code; Unknown and `size` when there is none. `skip` names a codec whose
// parameter sets are passed over.
VideoCodec FindParameterSet(const uint8_t *data, size_t size, size_t from, VideoCodec skip, size_t *offset);

class CVideoDecoder {
public:
    // Gets each picture (format AV_PIX_FMT_YUV420P or YUVJ420P); returns false to stop decoding.
    using PictureSink = std::function<bool(const AVFrame &)>;

    CVideoDecoder();
    ~CVideoDecoder();
    CVideoDecoder(const CVideoDecoder &) = delete;
    CVideoDecoder &operator=(const CVideoDecoder &) = delete;

    // One whole picture in Annex-B form (a private frame's payload). False when the sink stopped.
    bool DecodePicture(const uint8_t *data, size_t size, const PictureSink &sink);
    // A run of a plain Annex-B stream; pictures may span runs. False when the sink stopped.
    bool DecodeStream(const uint8_t *data, size_t size, const PictureSink &sink);
    // Hands on the pictures the decoder still holds (the end of a file); the decoder then takes
    // pictures again as before. False when the sink stopped.
    bool Flush(const PictureSink &sink);
    // Forgets the codec and every half-decoded picture.
    void Reset();

    VideoCodec Codec() const { return m_codec; }
    // The frame rate the stream's own timing gives, 0 when it gives none.
    int StreamFrameRate() const;
    // Data that could not be decoded: before the first parameter set, or refused by the decoder.
    uint64_t DroppedUnits() const { return m_dropped; }

private:
    bool Open(VideoCodec codec);
    void Close();
    bool ParseStream(const uint8_t *data, size_t size, const PictureSink &sink);
    bool SendPacket(const uint8_t *data, size_t size, const PictureSink &sink);
    bool Deliver(AVFrame *frame, const PictureSink &sink);

    VideoCodec m_codec = VideoCodec::Unknown;
    AVCodecContext *m_context = nullptr;
    AVCodecParserContext *m_parser = nullptr;
    AVPacket *m_packet = nullptr;
    AVFrame *m_frame = nullptr;
    AVFrame *m_converted = nullptr;
    SwsContext *m_converter = nullptr;
    // Stream data held until a parameter set tells the codec.
    std::vector<uint8_t> m_waiting;
    // Input copied with the zero padding libavcodec reads past the end.
    std::vector<uint8_t> m_padded;
    uint64_t m_dropped = 0;
};

}  // namespace tavro_player
