/*
 * Cuts a byte stream into units and hands them to the sink in stream order. Feed parses the
 * caller's block in place when nothing is held over, and otherwise appends it to m_carry and
 * parses that; the tail Parse leaves unused is what m_carry holds for the next call. A unit's
 * pointer therefore leads into the caller's block or into m_carry itself, so a sink must not call
 * Feed or Reset on the same demuxer.
 */
#include "stream_demuxer.h"

#include <cstdint>

#include "private_frame.h"

namespace tavro_player {
namespace {

using tavro_private_frame::FindPrivateStart;
using tavro_private_frame::HeaderSize;
using tavro_private_frame::kTypeAudio;
using tavro_private_frame::kTypeIFrame;
using tavro_private_frame::kTypePFrame;
using tavro_private_frame::Le32;
using tavro_private_frame::PayloadLength;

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
        // Bytes before a possible header go out at once, so one run can reach the sink in several
        // pieces; a trailing 00 00 waits until the next block shows whether a header follows.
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
        // Tested before waiting for the payload, since a garbage length would otherwise keep
        // m_carry growing with nothing delivered.
        if (payload > m_maxFrameSize) {
            // Not a header we can use: pass the start code on as stream data and look again after it.
            Unit run{UnitKind::AnnexB, data + pos, 4, false, 0, 0, 0};
            if (!sink(run)) return SIZE_MAX;
            pos += 4;
            continue;
        }
        // A P frame announcing 100 bytes needs 108 here; with 60 left, all 60 are held and its
        // header is read again on the next feed.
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
