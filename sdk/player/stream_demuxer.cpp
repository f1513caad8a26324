#include "stream_demuxer.h"

#include <cstdint>

namespace tavro_player {
namespace {

constexpr uint8_t kTypeInfo = 0xF9;
constexpr uint8_t kTypeAudio = 0xFA;
constexpr uint8_t kTypeIFrame = 0xFC;
constexpr uint8_t kTypePFrame = 0xFD;

bool IsPrivateType(uint8_t type) {
    return type == kTypeInfo || type == kTypeAudio || type == kTypeIFrame || type == kTypePFrame;
}

size_t HeaderSize(uint8_t type) { return type == kTypeIFrame ? 16 : 8; }

uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t Le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

// The first position at or after `from` where a private header starts, or where the end of the data
// might be the beginning of one (00, 00 00 or 00 00 01 at the very end); `size` when there is none.
size_t FindPrivateStart(const uint8_t *data, size_t size, size_t from) {
    for (size_t i = from; i < size; ++i) {
        if (data[i] != 0) continue;
        const size_t left = size - i;
        if (left == 1) return i;
        if (data[i + 1] != 0) continue;
        if (left == 2) return i;
        if (data[i + 2] != 1) continue;
        if (left == 3 || IsPrivateType(data[i + 3])) return i;
    }
    return size;
}

// The payload length a private header announces.
uint32_t PayloadLength(const uint8_t *header) {
    switch (header[3]) {
        case kTypeIFrame: return Le32(header + 12);
        case kTypePFrame: return Le32(header + 4);
        default: return Le16(header + 6);
    }
}

}  // namespace

CStreamDemuxer::CStreamDemuxer(size_t maxFrameSize) : m_maxFrameSize(maxFrameSize) {}

void CStreamDemuxer::Reset() { m_carry.clear(); }

bool CStreamDemuxer::Feed(const uint8_t *data, size_t size, const Sink &sink) {
    if (m_carry.empty()) {
        const size_t used = Parse(data, size, sink);
        if (used == SIZE_MAX) return false;
        m_carry.assign(data + used, data + size);
        return true;
    }
    m_carry.insert(m_carry.end(), data, data + size);
    const size_t used = Parse(m_carry.data(), m_carry.size(), sink);
    if (used == SIZE_MAX) {
        m_carry.clear();
        return false;
    }
    m_carry.erase(m_carry.begin(), m_carry.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

size_t CStreamDemuxer::Parse(const uint8_t *data, size_t size, const Sink &sink) {
    size_t pos = 0;
    while (pos < size) {
        const size_t start = FindPrivateStart(data, size, pos);
        if (start > pos) {
            Unit run{UnitKind::AnnexB, data + pos, start - pos, false, 0, 0, 0};
            if (!sink(run)) return SIZE_MAX;
            pos = start;
            continue;
        }
        const size_t left = size - pos;
        if (left < 4) break;
        const uint8_t type = data[pos + 3];
        const size_t headerSize = HeaderSize(type);
        if (left < headerSize) break;
        const uint32_t payload = PayloadLength(data + pos);
        if (payload > m_maxFrameSize) {
            // Not a header we can use: pass the start code on as stream data and look again after it.
            Unit run{UnitKind::AnnexB, data + pos, 4, false, 0, 0, 0};
            if (!sink(run)) return SIZE_MAX;
            pos += 4;
            continue;
        }
        if (left < headerSize + payload) break;
        const uint8_t *header = data + pos;
        Unit unit{UnitKind::VideoFrame, header + headerSize, payload, false, 0, 0, 0};
        switch (type) {
            case kTypeIFrame:
                unit.keyFrame = true;
                unit.frameRate = header[5];
                unit.timeWord = Le32(header + 8);
                break;
            case kTypePFrame: break;
            case kTypeAudio: unit.kind = UnitKind::Audio; break;
            default:
                unit.kind = UnitKind::Info;
                unit.infoKind = header[4];
                break;
        }
        if (!sink(unit)) return SIZE_MAX;
        pos += headerSize + payload;
    }
    return pos;
}

}  // namespace tavro_player
