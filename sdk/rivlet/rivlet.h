/* Rivlet: the maker's stream reader. It cuts the maker's private frames (see below) out of a byte
 * stream that arrives in blocks of any size and hands them out one by one.
 *
 * Framing (numbers little-endian): every frame is a private header followed by its payload.
 *   00 00 01 FC  I frame, 16-byte header: byte 4 low nibble codec, byte 5 frame rate, byte 6 width / 8,
 *                byte 7 height / 8, bytes 8-11 time word, bytes 12-15 payload length
 *   00 00 01 FD  P frame, 8-byte header: bytes 4-7 payload length
 *   00 00 01 FA  audio frame (G.711 A-law), 8-byte header: bytes 6-7 payload length
 *   00 00 01 F9  information frame, 8-byte header: byte 4 kind, bytes 6-7 payload length
 *
 * Rules of this reader:
 * - Codec: an I frame whose header byte 4 has the low nibble 5 is H.265 (RIVLET_CODEC_H265), any
 *   other value H.264 (RIVLET_CODEC_H264). A P frame carries the codec of the last I frame, H.264
 *   before the first one. Audio and information frames report codec 0.
 * - Kinds: RIVLET_KIND_VIDEO (I and P frames), RIVLET_KIND_AUDIO, RIVLET_KIND_OTHER (only the
 *   information frames, start code 00 00 01 F9).
 * - Audio frames report 16 bits (the A-law samples expand to 16-bit linear ones) and 8000 Hz, mono.
 * - Bytes that do not begin a private header are garbage: they are skipped up to the next header
 *   (resync), and the next frame handed out is marked lost (nValid 0).
 * - A header whose frame (header plus payload) is larger than the buffer given at create is taken for
 *   garbage as well: its start code is skipped, the reader resyncs at the next header after it, and
 *   that next frame is marked lost. The reader never holds more than the buffer size.
 * - A block given to RIVLET_InputData is read in place as frames are taken: it must stay valid until
 *   RIVLET_GetNextFrame returned NULL. A new block given before that drops the rest of the old one
 *   and every byte still held; the reader resyncs in the new block and marks its next frame lost.
 * - A frame record and the frame bytes it points at stay valid until the next call on the handle.
 */
#ifndef RIVLET_H
#define RIVLET_H

#ifdef __cplusplus
extern "C" {
#endif

#define RIVLET_OK 1
#define RIVLET_ERROR 0

#define RIVLET_KIND_VIDEO 1
#define RIVLET_KIND_AUDIO 2
#define RIVLET_KIND_OTHER 3

#define RIVLET_VIDEO_I 0
#define RIVLET_VIDEO_P 1

#define RIVLET_CODEC_H264 2
#define RIVLET_CODEC_H265 5

#define RIVLET_AUDIO_BITS 16
#define RIVLET_AUDIO_RATE 8000

/* The smallest buffer RIVLET_Create takes: one longest header. */
#define RIVLET_MIN_BUFFER 16

/* One frame; byte offsets (64-bit) in the comments. */
typedef struct RIVLET_FRAME {
    const unsigned char *pData; /*  0: the whole frame, private header included */
    unsigned int nLength;       /*  8: bytes at pData (0: nothing) */
    unsigned int nValid;        /* 12: 0 when frames or bytes were lost before this frame, else 1 */
    unsigned int nKind;         /* 16: RIVLET_KIND_* */
    unsigned int nVideoType;    /* 20: video: RIVLET_VIDEO_I or RIVLET_VIDEO_P */
    unsigned int nCodec;        /* 24: video: RIVLET_CODEC_*; else 0 */
    unsigned int nHeaderSize;   /* 28: bytes of private header at pData (16 or 8) */
    unsigned int nFrameRate;    /* 32: I frame: header byte 5 AND 0x1F; else 0 */
    unsigned int nWidth;        /* 36: I frame: width in pixels; else 0 */
    unsigned int nHeight;       /* 40: I frame: height in pixels; else 0 */
    unsigned int nTimeWord;     /* 44: I frame: the header's time word; else 0 */
    unsigned int nInfoKind;     /* 48: information frame: header byte 4; else 0 */
    unsigned int nReserved[6];  /* 52: 0 */
    unsigned int nAudioBits;    /* 76: audio: RIVLET_AUDIO_BITS; else 0 */
    unsigned int nSampleRate;   /* 80: audio: RIVLET_AUDIO_RATE; else 0 */
    unsigned int nChannels;     /* 84: audio: 1; else 0 */
} RIVLET_FRAME;

/* A reader whose buffer holds bufferSize bytes (at least RIVLET_MIN_BUFFER); reserved must be 0.
 * NULL for other values or when memory runs out. */
void *RIVLET_Create(int reserved, unsigned int bufferSize);

/* Gives the next block of the stream. RIVLET_ERROR for a null handle, or null data with a length. */
int RIVLET_InputData(void *handle, const unsigned char *data, unsigned int length);

/* The next complete frame, or NULL when the bytes given so far hold none (or for a null handle). */
const RIVLET_FRAME *RIVLET_GetNextFrame(void *handle);

/* The bytes given so far that no frame handed out holds: the start of the next frame, once
 * RIVLET_GetNextFrame returned NULL (valid until the next call on the handle; *length 0 when none).
 * A recorder that stops feeding the reader takes them so that the frame they begin is not lost.
 * RIVLET_ERROR for a null handle or null out arguments. */
int RIVLET_GetHeldData(void *handle, const unsigned char **data, unsigned int *length);

/* Frees the reader; a null handle is ignored. */
void RIVLET_Destroy(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* RIVLET_H */
