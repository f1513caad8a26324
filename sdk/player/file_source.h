// A recorded file opened for playback on a port. The whole file is indexed when it is opened, so
// that positions, seeks and frame steps can name pictures; the port's thread then reads it one
// frame at a time and feeds every frame to its demuxer in the maker's private framing.
//
// Files played:
// - raw files in the maker's private framing (what the raw recorder and a device download write):
//   every frame as it is; the time of a picture is its I frame's time word plus the pictures since
//   at the stream's frame rate;
// - raw plain Annex-B files (H.264 or H.265): cut into access units at the start of each picture;
// - AVI files (RIFF "AVI ", also with "AVIX" extensions): the chunks of the first video stream,
//   each one picture in Annex-B form. A chunk that begins with the 8 bytes 00 00 00 FD and a time
//   word carries its I frame's time (the library's own AVI writer puts it there); information
//   frames (00 00 01 F9) in front of a picture are handed on as such. Audio chunks are left out.
// Pictures of Annex-B and AVI files without a time word of their own are timed from the file's
// start time: the local date and time of the first 14 characters of the file name when they read
// as "yyyyMMddhhmmss" (the recordings' names), else none.
//
// A picture is a key picture when it carries a parameter set or an IDR (H.264) or IRAP (H.265)
// picture; positions and steps start decoding at the key picture at or before the one wanted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "player_engine.h"
#include "video_decoder.h"

namespace tavro_player {

class CFileSource {
public:
    // One frame of the file, in file order.
    struct Frame {
        uint64_t offset = 0;   // where its bytes start
        uint32_t size = 0;     // how many there are
        uint32_t picture = 0;  // a picture's number (0-based); for other frames the next picture's
        bool video = false;
        bool key = false;
        bool framed = false;    // the bytes carry their private header; else they are a picture's payload
        uint32_t timeWord = 0;  // a payload's I-frame time word for the header made for it; 0 none
    };

    // Opens and indexes the file: kErrorBadArgument for a null or empty path, kErrorFile when it
    // cannot be read or holds no picture that starts with a key picture.
    static Error Open(const char *path, std::shared_ptr<const CFileSource> *out);
    ~CFileSource();
    CFileSource(const CFileSource &) = delete;
    CFileSource &operator=(const CFileSource &) = delete;

    size_t FrameCount() const { return m_frames.size(); }
    uint32_t PictureCount() const { return static_cast<uint32_t>(m_pictureFrame.size()); }
    const Frame &At(size_t index) const { return m_frames[index]; }
    // The frame index of a picture; FrameCount() for a picture past the end.
    size_t FrameOfPicture(uint32_t picture) const;
    // The key picture at or before `picture` (the first picture is always a key picture).
    uint32_t KeyPictureAtOrBefore(uint32_t picture) const;
    // The frame's bytes in the private framing: framed frames as they are, payloads behind a header
    // made for them. False when the file could not be read.
    bool Read(size_t index, std::vector<uint8_t> *out) const;

    int FrameRate() const { return m_frameRate; }
    VideoCodec Codec() const { return m_codec; }

private:
    CFileSource() = default;
    bool IndexPrivate(uint64_t size);
    bool IndexAnnexB(uint64_t size);
    bool IndexAvi(uint64_t size);
    void AddPicture(Frame frame);
    // Times the pictures that have no time word from the start time, at the frame rate.
    void TimeFromStart(int64_t start);
    bool ReadAt(uint64_t offset, void *data, size_t size) const;

    int m_fd = -1;
    VideoCodec m_codec = VideoCodec::Unknown;
    int m_frameRate = 25;
    std::vector<Frame> m_frames;
    std::vector<size_t> m_pictureFrame;   // the frame index of each picture
    std::vector<uint32_t> m_keyPictures;  // the key pictures, rising
};

}  // namespace tavro_player
