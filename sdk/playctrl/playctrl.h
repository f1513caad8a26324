/*
 * PlayCtrl: our stand-in for the player of the Hikvision devices' streams, as far as TavroClient
 * uses it. It decodes and draws a stream on a numbered port and takes snapshots of it.
 *
 * Conventions
 * - Ports are 0..PLAYM4_MAX_PORT (the decode channel's window index); a port outside fails with
 *   PLAYM4_ERR_PORT.
 * - Results: 1 for success, 0 for failure; after a failure PlayM4_GetLastError of the port tells why.
 * - Callbacks run on the player's own threads, with the port first and the registered user value
 *   last; a null procedure unregisters, and a registration returns only when the previous
 *   procedure is no longer running on another thread.
 * - A window handle is a native window id (an X11 window on Linux); 0 plays without drawing.
 * - Order of a live stream: PlayM4_OpenStream -> PlayM4_SetStreamOpenMode -> callbacks ->
 *   PlayM4_Play -> PlayM4_InputData per block -> PlayM4_Stop -> PlayM4_CloseStream.
 *
 * The stream header (PlayM4_OpenStream) is PLAYM4_HEADER_SIZE (40) bytes, numbers little-endian:
 *   bytes  0-3   magic "4HKH" (34 48 4B 48)
 *   bytes  4-7   stream id chosen by the device (not checked)
 *   bytes  8-11  header version (not checked)
 *   bytes 12-15  reserved (not checked)
 *   bytes 16-17  container: PLAYM4_CONTAINER_ES (0x1003), elementary streams in the device's framing
 *   bytes 18-19  video codec: PLAYM4_VIDEO_* (the decoder tells H.264 from H.265 by the stream
 *                itself; the field only has to name a video codec of the table)
 *   bytes 20-21  audio codec (not checked)
 *   bytes 22-23  audio bits per sample (not checked)
 *   bytes 24-27  audio sample rate in Hz (not 0)
 *   bytes 28-29  picture width the device announces (1-4096)
 *   bytes 30-31  picture height the device announces (1-4096); pictures are decoded at the size the
 *                stream carries, whatever these two say
 *   bytes 32-39  device flags (not checked)
 * A header that is missing, shorter than 40 bytes or fails one of the checks makes PlayM4_OpenStream
 * fail with PLAYM4_ERR_HEADER. The devices' SDK stand-ins produce this header.
 */
#ifndef TAVRO_SDK_PLAYCTRL_H
#define TAVRO_SDK_PLAYCTRL_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define PLAYM4_CALL __stdcall
#else
#define PLAYM4_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t PLAYM4_HWND;
typedef void *PLAYM4_HDC;

#define PLAYM4_MAX_PORT 499

/* ---- Error codes (PlayM4_GetLastError) ------------------------------------------------------------ */
#define PLAYM4_ERR_NONE 0
#define PLAYM4_ERR_PORT 1          /* port out of range */
#define PLAYM4_ERR_ORDER 2         /* call out of order (input before open, play twice, no picture yet) */
#define PLAYM4_ERR_ARGUMENT 3      /* bad argument */
#define PLAYM4_ERR_HEADER 4        /* the stream header is missing or not a valid 40-byte header */
#define PLAYM4_ERR_BUFFER_FULL 5   /* stream input refused: the port's buffer is full */
#define PLAYM4_ERR_BUFFER_SMALL 6  /* the caller's buffer cannot hold the answer */
#define PLAYM4_ERR_FILE 7          /* a file could not be opened, read or written */
#define PLAYM4_ERR_NOT_SUPPORTED 8 /* not supported by this player build */
#define PLAYM4_ERR_RESOURCE 9      /* a decoder, buffer or thread could not be made */
#define PLAYM4_ERR_FAILED 10       /* any other failure */

/* ---- Stream header values ------------------------------------------------------------------------------- */
#define PLAYM4_HEADER_SIZE 40
#define PLAYM4_CONTAINER_ES 0x1003
#define PLAYM4_VIDEO_H26X 0x1001 /* H.264 or H.265, told apart from the stream */
#define PLAYM4_VIDEO_H264 0x1002
#define PLAYM4_VIDEO_H265 0x1005
#define PLAYM4_MAX_HEADER_SIZE_PIXELS 4096

/* Stream open mode (PlayM4_SetStreamOpenMode). */
#define PLAYM4_STREAM_REALTIME 0 /* live: late frames are dropped, nothing waits for the buffer */
#define PLAYM4_STREAM_FILE 1     /* playback data: every frame is shown, input waits for room */

/* Decoded frame kinds (decode callback). */
#define PLAYM4_FRAME_I420 1 /* width x height luma, then the two quarter chroma planes, unpadded */

/* ---- Callbacks ----------------------------------------------------------------------------------------- */

/* A decoded picture: the buffer (valid during the call), its size in bytes, width, height, frame kind
 * (PLAYM4_FRAME_*) and time stamp in milliseconds from the stream's start. */
typedef void(PLAYM4_CALL *PlayM4DecodeCallback)(int32_t port, const unsigned char *buffer, int32_t size, int32_t width,
                                                int32_t height, int32_t frameKind, uint32_t timeStamp, void *user);
/* After a picture has been drawn into the window: the device context it was drawn through. */
typedef void(PLAYM4_CALL *PlayM4DisplayCallback)(int32_t port, PLAYM4_HDC dc, void *user);

/* ---- Live stream ----------------------------------------------------------------------------------------- */

/* Opens a stream on the port with its 40-byte header and the size of the input buffer. */
int32_t PLAYM4_CALL PlayM4_OpenStream(int32_t port, const unsigned char *header, uint32_t headerLength,
                                      uint32_t bufferSize);
int32_t PLAYM4_CALL PlayM4_SetStreamOpenMode(int32_t port, int32_t mode);
int32_t PLAYM4_CALL PlayM4_SetDecCallBack(int32_t port, PlayM4DecodeCallback callback, void *user);
int32_t PLAYM4_CALL PlayM4_SetDisplayCallBack(int32_t port, PlayM4DisplayCallback callback, void *user);
int32_t PLAYM4_CALL PlayM4_Play(int32_t port, PLAYM4_HWND window);
/* One block of the stream (any cut). */
int32_t PLAYM4_CALL PlayM4_InputData(int32_t port, const unsigned char *data, uint32_t length);
int32_t PLAYM4_CALL PlayM4_Stop(int32_t port);
int32_t PLAYM4_CALL PlayM4_CloseStream(int32_t port);
/* The last error of the port (PLAYM4_ERR_*). */
uint32_t PLAYM4_CALL PlayM4_GetLastError(int32_t port);

/* ---- Files: a recorded file (raw stream or AVI) opened on a port that is not open ---------------- */

int32_t PLAYM4_CALL PlayM4_OpenFile(int32_t port, const char *path);
int32_t PLAYM4_CALL PlayM4_CloseFile(int32_t port);

/* ---- Pictures ------------------------------------------------------------------------------------------- */

/* Size of the pictures the port decodes; fails before the first picture. */
int32_t PLAYM4_CALL PlayM4_GetPictureSize(int32_t port, int32_t *width, int32_t *height);
/* The last decoded picture as a complete 24-bit BMP file image in the caller's buffer; *bmpSize gets
 * its length. A buffer too small fails with PLAYM4_ERR_BUFFER_SMALL and *bmpSize the length needed. */
int32_t PLAYM4_CALL PlayM4_GetBMP(int32_t port, unsigned char *buffer, uint32_t bufferSize, uint32_t *bmpSize);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_PLAYCTRL_H */
