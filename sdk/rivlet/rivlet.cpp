// The maker's stream reader. The bytes not yet cut into frames are held in one buffer of the size
// given at create; a block given to RIVLET_InputData is read in place and copied into the buffer only
// as far as a frame needs it, so that a block larger than the buffer never has to be held whole.
#include "rivlet/rivlet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "player/private_frame.h"

static_assert(sizeof(void *) != 8 || offsetof(RIVLET_FRAME, nLength) == 8, "frame record layout");
static_assert(offsetof(RIVLET_FRAME, nValid) == sizeof(void *) + 4, "frame record layout");
static_assert(offsetof(RIVLET_FRAME, nKind) == sizeof(void *) + 8, "frame record layout");
static_assert(offsetof(RIVLET_FRAME, nVideoType) == sizeof(void *) + 12, "frame record layout");
static_assert(offsetof(RIVLET_FRAME, nCodec) == sizeof(void *) + 16, "frame record layout");
static_assert(offsetof(RIVLET_FRAME, nAudioBits) == sizeof(void *) + 68, "frame record layout");
static_assert(offsetof(RIVLET_FRAME, nSampleRate) == sizeof(void *) + 72, "frame record layout");

namespace {

namespace pf = tavro_private_frame;

class Reader {
public:
    explicit Reader(size_t capacity) : m_buffer(new (std::nothrow) uint8_t[capacity]), m_capacity(capacity) {}
    bool Ok() const { return m_buffer != nullptr; }

    void Input(const uint8_t *data, size_t length) {
        ReleaseFrame();
        if (m_unread) {
            // The old block was not read to its end: what is left of it, and every byte held, is gone.
            m_begin = m_end = 0;
            m_lost = true;
        }
        m_pending = data;
        m_pendingSize = length;
        m_unread = length > 0;
    }

    const RIVLET_FRAME *Next() {
        ReleaseFrame();
        for (;;) {
            if (CutFrame()) return &m_frame;
            if (m_pendingSize == 0) {
                m_pending = nullptr;
                m_unread = false;
                return nullptr;
            }
            Refill();
        }
    }

    // The held bytes behind the frame handed out last.
    const uint8_t *Held(size_t *size) {
        ReleaseFrame();
        *size = m_end - m_begin;
        return m_buffer.get() + m_begin;
    }

private:
    // Forgets the frame handed out last; its bytes are held until now.
    void ReleaseFrame() {
        m_begin += m_frameSize;
        m_frameSize = 0;
        if (m_begin == m_end) m_begin = m_end = 0;
    }

    // Moves held bytes to the front and copies as much of the pending block behind them as fits.
    void Refill() {
        if (m_begin > 0) {
            std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        const size_t room = m_capacity - m_end;
        const size_t n = m_pendingSize < room ? m_pendingSize : room;
        std::memcpy(m_buffer.get() + m_end, m_pending, n);
        m_end += n;
        m_pending += n;
        m_pendingSize -= n;
    }

    // Cuts the frame at the front of the held bytes into m_frame; false when more bytes are needed.
    bool CutFrame() {
        for (;;) {
            const uint8_t *held = m_buffer.get() + m_begin;
            const size_t size = m_end - m_begin;
            const size_t start = pf::FindPrivateStart(held, size, 0);
            if (start > 0) {
                // Garbage before the next header.
                m_begin += start;
                m_lost = true;
                continue;
            }
            if (size < 4) return false;
            const uint8_t type = held[3];
            const size_t headerSize = pf::HeaderSize(type);
            if (size < headerSize) return false;
            const uint64_t total = headerSize + static_cast<uint64_t>(pf::PayloadLength(held));
            if (total > m_capacity) {
                // Larger than the buffer: not a frame this reader can hold, so look past its start code.
                m_begin += 3;
                m_lost = true;
                continue;
            }
            if (size < total) return false;
            Describe(held, static_cast<size_t>(total), type);
            m_frameSize = static_cast<size_t>(total);
            return true;
        }
    }

    void Describe(const uint8_t *frame, size_t total, uint8_t type) {
        m_frame = RIVLET_FRAME{};
        m_frame.pData = frame;
        m_frame.nLength = static_cast<unsigned int>(total);
        m_frame.nValid = m_lost ? 0 : 1;
        m_lost = false;
        m_frame.nHeaderSize = static_cast<unsigned int>(pf::HeaderSize(type));
        switch (type) {
            case pf::kTypeIFrame:
                m_codec = (frame[4] & 0x0F) == RIVLET_CODEC_H265 ? RIVLET_CODEC_H265 : RIVLET_CODEC_H264;
                m_frame.nKind = RIVLET_KIND_VIDEO;
                m_frame.nVideoType = RIVLET_VIDEO_I;
                m_frame.nCodec = m_codec;
                m_frame.nFrameRate = frame[5] & 0x1F;
                m_frame.nWidth = ((static_cast<unsigned int>(frame[4] >> 4) & 3) << 8 | frame[6]) * 8;
                m_frame.nHeight = ((static_cast<unsigned int>(frame[4] >> 6) & 3) << 8 | frame[7]) * 8;
                m_frame.nTimeWord = pf::Le32(frame + 8);
                break;
            case pf::kTypePFrame:
                m_frame.nKind = RIVLET_KIND_VIDEO;
                m_frame.nVideoType = RIVLET_VIDEO_P;
                m_frame.nCodec = m_codec;
                break;
            case pf::kTypeAudio:
                m_frame.nKind = RIVLET_KIND_AUDIO;
                m_frame.nAudioBits = RIVLET_AUDIO_BITS;
                m_frame.nSampleRate = RIVLET_AUDIO_RATE;
                m_frame.nChannels = 1;
                break;
            default:
                m_frame.nKind = RIVLET_KIND_OTHER;
                m_frame.nInfoKind = frame[4];
                break;
        }
    }

    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_capacity;
    size_t m_begin = 0;  // held bytes: [m_begin, m_end)
    size_t m_end = 0;
    size_t m_frameSize = 0;  // bytes of the frame handed out last, at m_begin
    const uint8_t *m_pending = nullptr;
    size_t m_pendingSize = 0;
    bool m_unread = false;  // a block was given and RIVLET_GetNextFrame has not returned NULL since
    bool m_lost = false;
    unsigned int m_codec = RIVLET_CODEC_H264;
    RIVLET_FRAME m_frame{};
};

}  // namespace

extern "C" {

void *RIVLET_Create(int reserved, unsigned int bufferSize) {
    if (reserved != 0 || bufferSize < RIVLET_MIN_BUFFER) return nullptr;
    std::unique_ptr<Reader> reader(new (std::nothrow) Reader(bufferSize));
    if (!reader || !reader->Ok()) return nullptr;
    return reader.release();
}

int RIVLET_InputData(void *handle, const unsigned char *data, unsigned int length) {
    if (handle == nullptr || (data == nullptr && length > 0)) return RIVLET_ERROR;
    static_cast<Reader *>(handle)->Input(data, length);
    return RIVLET_OK;
}

const RIVLET_FRAME *RIVLET_GetNextFrame(void *handle) {
    if (handle == nullptr) return nullptr;
    return static_cast<Reader *>(handle)->Next();
}

int RIVLET_GetHeldData(void *handle, const unsigned char **data, unsigned int *length) {
    if (handle == nullptr || data == nullptr || length == nullptr) return RIVLET_ERROR;
    size_t size = 0;
    *data = static_cast<Reader *>(handle)->Held(&size);
    *length = static_cast<unsigned int>(size);
    return RIVLET_OK;
}

void RIVLET_Destroy(void *handle) { delete static_cast<Reader *>(handle); }

}  // extern "C"
