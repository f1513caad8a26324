// Writes a port's byte stream (the maker's private framing or plain Annex-B, fed in blocks of any
// cut) into an AVI file, through the library's AVI file container (CAviFile, src/avi/avi_file.h),
// so that a recording on a disk that fills up still ends as a finished AVI of what fitted.
//
// What goes into the file:
// - from the first key frame on (a private I frame, or an Annex-B access unit that the codec's parser
//   marks as key, that carries its parameter sets), one video chunk per picture, H.264 or H.265 as
//   the first key frame is; the picture size comes from that frame's parameter sets, the frame rate
//   from the private I-frame header, else the stream's own timing, else 25;
// - the audio frames of the private framing after the first key frame, as they come: G.711 A-law,
//   8000 Hz mono, stored as A-law ("pcm_alaw", format tag 6) without conversion;
// - pictures of another codec than the first key frame's are dropped, and so is what follows them,
//   until a key frame of the recording's codec comes again.
// The AVI header names its streams from the first chunk on, so the frames from the first key frame
// on are held until the stream shows whether it carries audio: until its first audio frame, a
// second's worth of pictures, or the end. Audio that starts later than that is left out.
//
// A chunk that cannot be written ends the recording: nothing more is written, and Finish makes
// the file a valid AVI of the chunks that landed (cutting chunks off its end when the disk has no
// room for the index) and answers kErrorFile.
//
// Plain Annex-B data is cut into access units by libavcodec's parser of the codec that its first
// parameter set names; the last access unit is complete only at the end (Finish).
//
// The file is created by Create and never replaces an existing file. The class is not thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "avi/avi_file.h"
#include "player_engine.h"
#include "stream_demuxer.h"
#include "video_decoder.h"

struct AVCodecContext;
struct AVCodecParserContext;

namespace tavro_player {

// True when the last path component ends in ".avi" (any case) and that "." is not the component's
// first character: "a/b.AVI" yes; "a/.avi", "a.avi/b", "a.avi2" no.
bool IsAviPath(const char *path);

class CAviRecorder {
public:
    // Private frames larger than maxFrameSize are taken for garbage (see CStreamDemuxer).
    explicit CAviRecorder(size_t maxFrameSize);
    // Finishes the file when Finish was not called.
    ~CAviRecorder();
    CAviRecorder(const CAviRecorder &) = delete;
    CAviRecorder &operator=(const CAviRecorder &) = delete;

    // Creates the file: kErrorFile when the path exists or cannot be created.
    Error Create(const char *path);
    // Takes the next block of the stream.
    void Feed(const uint8_t *data, size_t size);
    // Writes what is held, the index and the final header, and closes the file. kErrorFile when the
    // file could not be written completely (it holds the chunks that landed, as a finished AVI where
    // the disk left room for one), or when no key frame came (the empty file is removed: there is
    // nothing to play).
    Error Finish();
    // Removes the finished file: the output of a conversion that failed.
    void Discard();

    // A chunk could not be written: the recording wrote its last chunk and waits for Finish.
    bool Ended() const { return m_failed; }
    // Video chunks written or held so far.
    uint64_t VideoFrames() const { return m_videoFrames; }

private:
    struct Held {
        bool audio;
        bool key;
        std::vector<uint8_t> data;
    };

    bool HandleUnit(const CStreamDemuxer::Unit &unit);
    void HandleAnnexB(const uint8_t *data, size_t size);
    bool OpenSplitter(VideoCodec codec);
    void CloseSplitter();
    // Cuts access units out of plain Annex-B; null data flushes the last one.
    void DrainSplitter(const uint8_t *data, size_t size);
    void SplitUnit(const uint8_t *data, size_t size, bool key);
    void Video(const uint8_t *data, size_t size, bool key, int headerFrameRate);
    void Audio(const uint8_t *data, size_t size);
    // Holds a frame until the header is written, else writes it.
    void Put(bool audio, bool key, const uint8_t *data, size_t size);
    // Names the streams, then writes the frames held for the header.
    bool Start();
    void WriteChunk(bool audio, bool key, const uint8_t *data, size_t size);
    void Close();
    // The stream list of the file's header (CAviFile::HeaderProc).
    static uint32_t StreamList(const void *user, const CAviFile::Counts &counts, uint8_t *block);

    CStreamDemuxer m_demuxer;
    std::vector<char> m_path;
    std::unique_ptr<CAviFile> m_file;
    bool m_failed = false;  // a chunk could not be written: the recording ends there
    bool m_finished = false;

    // Plain Annex-B: the splitter of the codec named by the stream's first parameter set.
    VideoCodec m_annexBCodec = VideoCodec::Unknown;
    AVCodecParserContext *m_splitter = nullptr;
    AVCodecContext *m_splitterContext = nullptr;
    std::vector<uint8_t> m_annexBWaiting;  // before the first parameter set: the bytes it may begin in
    std::vector<uint8_t> m_padded;
    std::vector<uint8_t> m_unitPrefix;  // cut units without a picture, for the next picture

    // The recording's video: set by the first key frame.
    VideoCodec m_codec = VideoCodec::Unknown;
    bool m_skipping = false;  // pictures of another codec came: dropped until a key frame of ours
    int m_width = 0;
    int m_height = 0;
    int m_rateNum = 0;  // frames per second, as a fraction
    int m_rateDen = 1;
    uint64_t m_videoFrames = 0;
    bool m_sawAudio = false;

    // Until the streams are named: the frames from the first key frame on.
    std::vector<Held> m_held;

    bool m_headerWritten = false;  // the streams are named; chunks go to the file
    bool m_audioStream = false;    // the file has an audio stream
};

// Converts a raw stream file (the maker's private framing, or plain Annex-B) into a new AVI file,
// on a thread of the player that the call waits for (see CPlayerEngine::ConvertToAvi).
Error ConvertFileToAvi(const char *source, const char *destination, int32_t mode, ConvertCallback progress, void *user);

}  // namespace tavro_player
