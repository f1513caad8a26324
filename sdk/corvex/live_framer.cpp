/*
 * Builds the byte frames of a live stream and hands them to the deliver function. Each Frame
 * function overwrites the buffer it is given with one complete frame, and the LiveFramer methods
 * reuse one such buffer and pass it through Send before building the next. Send delivers a frame
 * whole, or in block mode appends it to the held bytes and cuts blocks from them. Video stores the
 * controls and moves the frame count on, and Audio reads both, so the sound that goes with a
 * picture has to come after it. Nothing here locks.
 */
#include "corvex/live_framer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "corvex/corvex.h"
#include "format_text.h"

namespace tavro_corvex {

namespace {

using tavro_sim::EncodedFrame;
using tavro_sim::StreamControls;
using tavro_sim::VideoProfile;

// Writes the low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void PutLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Packs the time into bit fields: second from bit 0, minute from 6, hour from 12, day from 17,
// month from 22 and years since 2000 from 26. The year has six bits left, hence the clamp to 2063;
// 2024 is stored as 24.
uint32_t FrameTime(time_t when) {
    const tavro_sim::LocalTime t = tavro_sim::FromTime(when);
    const uint32_t year = static_cast<uint32_t>(std::clamp(t.year, 2000, 2063) - 2000);
    return static_cast<uint32_t>(t.second) | static_cast<uint32_t>(t.minute) << 6 |
           static_cast<uint32_t>(t.hour) << 12 | static_cast<uint32_t>(t.day) << 17 |
           static_cast<uint32_t>(t.month) << 22 | year << 26;
}

// The longest start of `text` of at most `max` bytes that does not end inside a UTF-8 character.
std::string CutText(const std::string &text, size_t max) {
    if (text.size() <= max) return text;
    // text[n] is the first byte dropped. While it is a continuation byte the cut is inside a
    // character and moves back: "aé" (61 C3 A9) cut to 2 bytes first looks at A9, then at C3, and
    // keeps "a".
    size_t n = max;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

using tavro_sdk::Format;

}  // namespace

// ---- Frame headers ------------------------------------------------------------------------------------

void FrameVideo(std::vector<uint8_t> *out, const EncodedFrame &frame, const VideoProfile &video, time_t when,
                int rate) {
    const size_t payload = frame.data.size();
    if (frame.key) {
        uint8_t h[16] = {0, 0, 1, 0xFC};
        const uint32_t w8 = static_cast<uint32_t>(video.width / 8);
        const uint32_t h8 = static_cast<uint32_t>(video.height / 8);
        const uint32_t codec = video.codec == "h265" ? CORVEX_CODEC_H265 : CORVEX_CODEC_H264;
        // Width and height travel in units of 8 pixels with ten bits each, the top two of them
        // here above the codec. 2560 wide is 320, or 0x140: the 1 goes to bit 4 and 0x40 to h[6].
        h[4] = static_cast<uint8_t>(codec | ((w8 >> 8) & 3) << 4 | ((h8 >> 8) & 3) << 6);
        h[5] = static_cast<uint8_t>(rate & 0x1F);
        h[6] = static_cast<uint8_t>(w8 & 0xFF);
        h[7] = static_cast<uint8_t>(h8 & 0xFF);
        PutLe32(h + 8, FrameTime(when));
        // The length counts the payload alone, without the 16 header bytes.
        PutLe32(h + 12, static_cast<uint32_t>(payload));
        out->assign(h, h + 16);
    } else {
        // Other frames carry just a length, so codec, picture size, rate and time are known from
        // the key frame before them.
        uint8_t h[8] = {0, 0, 1, 0xFD};
        PutLe32(h + 4, static_cast<uint32_t>(payload));
        out->assign(h, h + 8);
    }
    out->insert(out->end(), frame.data.begin(), frame.data.end());
}

void FrameAudio(std::vector<uint8_t> *out, const uint8_t *alaw, size_t count) {
    // The sample count is 16 bits, low byte first: 320 samples give 0x40, 0x01.
    const uint8_t h[8] = {0, 0, 1, 0xFA, 0x0E, 0x02, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    out->assign(h, h + 8);
    out->insert(out->end(), alaw, alaw + count);
}

void FrameInfo(std::vector<uint8_t> *out, uint8_t kind, const std::string &text, size_t length) {
    const uint8_t h[8] = {0, 0, 1, 0xF9, kind, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    out->assign(h, h + 8);
    // One byte is kept back so that the padding leaves at least one zero after the text. A length
    // of 0 is handled apart because length - 1 would wrap round.
    const std::string cut = length > 0 ? CutText(text, length - 1) : std::string();
    out->insert(out->end(), cut.begin(), cut.end());
    out->resize(8 + length, 0);
}

// ---- One live stream ------------------------------------------------------------------------------------

LiveFramer::LiveFramer(LiveSource source, Deliver deliver)
    : m_source(std::move(source)), m_deliver(std::move(deliver)) {}

void LiveFramer::Video(const EncodedFrame &frame, const VideoProfile &video, time_t when,
                       const StreamControls &controls) {
    // Kept for Audio, which is given no controls of its own.
    m_controls = controls;
    SetBlockSize(controls.blockSize);
    const int64_t frameNo = m_frames++;
    int rate = video.fps;
    // Fires once per control value, on the first key frame at or after it: with key frames at 0,
    // 50 and 100 and zeroRateAt 60, frame 100 says rate 0 and later ones the real rate again.
    if (frame.key && controls.zeroRateAt >= 0 && frameNo >= controls.zeroRateAt &&
        m_zeroRateDoneAt != controls.zeroRateAt) {
        rate = 0;
        m_zeroRateDoneAt = controls.zeroRateAt;
    }
    FrameVideo(&m_frame, frame, video, when, rate);
    // A lost frame sends its first half while its header still states the full payload length.
    const size_t size = frameNo == controls.loseFrameAt ? m_frame.size() / 2 : m_frame.size();
    Send(CORVEX_DATA_VIDEO, m_frame.data(), size);
    if (frame.key) SendInfoFrames(frameNo);
}

// The long one goes first: a recorder that holds information frames up to 127 bytes until the next
// picture drops what would not fit and keeps the short one that follows.
void LiveFramer::SendInfoFrames(int64_t frameNo) {
    const std::string device =
        Format("serial=%s;model=%s;firmware=%s;channel=%d;stream=%d;frame=%" PRId64, m_source.serial.c_str(),
               m_source.model.c_str(), m_source.firmware.c_str(), m_source.channel, m_source.streamType, frameNo);
    FrameInfo(&m_frame, CORVEX_INFO_DEVICE, device, CORVEX_INFO_DEVICE_SIZE);
    Send(CORVEX_DATA_INFO, m_frame.data(), m_frame.size());
    const std::string title = Format("%s CH%02d", m_source.name.c_str(), m_source.channel + 1);
    FrameInfo(&m_frame, CORVEX_INFO_TITLE, title, CORVEX_INFO_TITLE_SIZE);
    Send(CORVEX_DATA_INFO, m_frame.data(), m_frame.size());
}

void LiveFramer::Info(uint8_t kind, const std::vector<uint8_t> &payload) {
    // The header's length field has 16 bits, so a longer payload is cut to 65535 bytes.
    const size_t length = std::min<size_t>(payload.size(), 0xFFFF);
    const uint8_t h[8] = {0, 0, 1, 0xF9, kind, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    m_frame.assign(h, h + 8);
    m_frame.insert(m_frame.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    Send(CORVEX_DATA_INFO, m_frame.data(), m_frame.size());
}

void LiveFramer::Audio(const uint8_t *alaw, size_t count) {
    const std::vector<uint8_t> &tone = tavro_sim::AlawTone();
    m_audio.insert(m_audio.end(), alaw, alaw + count);
    // Moves on by the samples received, not by those sent, so it marks where the tone continues
    // after the last sample held.
    if (!tone.empty()) m_toneAt = (m_toneAt + count) % tone.size();
    const int64_t lastFrame = m_frames - 1;
    for (;;) {
        const StreamControls &c = m_controls;
        // An oversized frame starts once a normal frame's worth is held, or its own size if that
        // is smaller. It is marked done before sending, or the loop would send it again.
        if (c.bigAudioAt >= 0 && lastFrame >= c.bigAudioAt && m_bigAudioDoneAt != c.bigAudioAt &&
            m_audio.size() >= std::min<size_t>(CORVEX_AUDIO_FRAME_SAMPLES, static_cast<size_t>(c.bigAudioSamples))) {
            m_bigAudioDoneAt = c.bigAudioAt;
            SendAudioFrame(static_cast<size_t>(c.bigAudioSamples));
            continue;
        }
        if (m_audio.size() < CORVEX_AUDIO_FRAME_SAMPLES) return;
        SendAudioFrame(CORVEX_AUDIO_FRAME_SAMPLES);
    }
}

// Sends `samples` samples: those held first, and where they do not reach, the tone as it goes on.
void LiveFramer::SendAudioFrame(size_t samples) {
    const size_t held = std::min(samples, m_audio.size());
    std::vector<uint8_t> payload(m_audio.begin(), m_audio.begin() + static_cast<std::ptrdiff_t>(held));
    m_audio.erase(m_audio.begin(), m_audio.begin() + static_cast<std::ptrdiff_t>(held));
    const std::vector<uint8_t> &tone = tavro_sim::AlawTone();
    // Fills up from a local position and leaves m_toneAt alone. Without a tone the frame is just
    // shorter, and its header counts what is really there.
    for (size_t i = held, at = m_toneAt; i < samples && !tone.empty(); ++i, at = (at + 1) % tone.size()) {
        payload.push_back(tone[at]);
    }
    FrameAudio(&m_frame, payload.data(), payload.size());
    Send(CORVEX_DATA_AUDIO, m_frame.data(), m_frame.size());
}

void LiveFramer::SetBlockSize(size_t blockSize) {
    if (blockSize == m_blockSize) return;
    // Leaving block mode sends the remainder as one short block, ahead of the next whole frame. A
    // change between two block sizes keeps the held bytes for the new size.
    if (blockSize == 0 && m_heldAt < m_held.size()) {
        m_deliver(CORVEX_DATA_BLOCK, m_held.data() + m_heldAt, m_held.size() - m_heldAt);
    }
    if (blockSize == 0) {
        m_held.clear();
        m_heldAt = 0;
    }
    m_blockSize = blockSize;
}

void LiveFramer::Send(int32_t dataType, const uint8_t *data, size_t size) {
    if (size == 0) return;
    if (m_blockSize == 0) {
        m_deliver(dataType, data, size);
        return;
    }
    // Blocks ignore frame borders and lose the data type: with blocks of 1000, 600 bytes held and
    // a frame of 700, one block goes out and 300 bytes stay.
    m_held.insert(m_held.end(), data, data + size);
    while (m_held.size() - m_heldAt >= m_blockSize) {
        m_deliver(CORVEX_DATA_BLOCK, m_held.data() + m_heldAt, m_blockSize);
        m_heldAt += m_blockSize;
    }
    // What was sent goes once it is most of the buffer, so that big blocks are not moved per frame.
    if (m_heldAt > 0 && m_heldAt * 2 >= m_held.size()) {
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(m_heldAt));
        m_heldAt = 0;
    }
}

}  // namespace tavro_corvex
