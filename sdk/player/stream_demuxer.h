// Splits a port's byte stream, fed in blocks of any size, into the maker's private frames and runs of
// plain Annex-B data (see player_engine.h for the framing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavro_player {

class CStreamDemuxer {
public:
    enum class UnitKind { VideoFrame, AnnexB, Audio, Info };

    struct Unit {
        UnitKind kind;
        const uint8_t *data;  // the payload (for AnnexB the run itself); valid only during the sink call
        size_t size;
        bool keyFrame;      // an I frame of the private framing
        int frameRate;      // I frame: the header's frame rate, else 0
        uint32_t timeWord;  // I frame: the header's time word, else 0
        int infoKind;       // Info: the kind byte
    };
    // Returns false to stop the feed; the rest of the fed data is then dropped.
    using Sink = std::function<bool(const Unit &)>;

    // A frame whose payload claims more than maxFrameSize bytes is taken for garbage: its start code
    // is skipped and the parser looks for the next one.
    explicit CStreamDemuxer(size_t maxFrameSize);

    // False when the sink stopped the feed.
    bool Feed(const uint8_t *data, size_t size, const Sink &sink);
    // Forgets a frame that was not complete yet.
    void Reset();

    // The bytes held back: an incomplete frame, or the end of a run that may begin a private header.
    size_t HeldBytes() const { return m_carry.size(); }

private:
    // Parses as much of the buffer as it can; returns how many bytes were used, or SIZE_MAX when the
    // sink stopped.
    size_t Parse(const uint8_t *data, size_t size, const Sink &sink);

    size_t m_maxFrameSize;
    std::vector<uint8_t> m_carry;
};

}  // namespace tavro_player
