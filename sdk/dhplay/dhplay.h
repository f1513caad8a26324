/*
 * dhplay: our stand-in for the player of the Dahua devices' streams, as far as TavroClient uses it.
 * It decodes and draws a stream on a numbered port, with play control, sound, colour, a display
 * region, snapshots, recording and a time query.
 *
 * Conventions
 * - Ports are 0..PLAY_MAX_PORT (the decode channel's window index); a port outside fails with
 *   PLAY_ERR_PORT.
 * - Results: 1 for success, 0 for failure; after a failure PLAY_GetLastError of the port tells why.
 * - Callbacks run on the player's own threads, with the port first and the registered user value
 *   last; a null procedure unregisters, and a registration returns only when the previous
 *   procedure is no longer running on another thread.
 * - A window handle is a native window id (an X11 window on Linux); 0 plays without drawing.
 * - Order of a live stream: PLAY_SetStreamOpenMode -> PLAY_OpenStream -> callbacks -> PLAY_Play ->
 *   PLAY_InputData per block -> PLAY_Stop -> PLAY_CloseStream. The stream carries no header. The
 *   stream-open mode set before the open applies to the next open of the port.
 * - Files: PLAY_OpenFile opens a recorded file (raw stream or AVI) on a port that is not open;
 *   PLAY_Play plays it, with positions, speed, pause, frame steps and the file-end callback once
 *   per opened file. PLAY_SetPlayPos and PLAY_PrevFrame fail with PLAY_ERR_NOT_SUPPORTED on a
 *   stream.
 */
#ifndef TAVRO_SDK_DHPLAY_H
#define TAVRO_SDK_DHPLAY_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define PLAY_CALL __stdcall
#else
#define PLAY_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t PLAY_HWND;
typedef void *PLAY_HDC;

#define PLAY_MAX_PORT 499

/* ---- Error codes (PLAY_GetLastError) ---------------------------------------------------------------- */
#define PLAY_ERR_NONE 0
#define PLAY_ERR_PORT 1          /* port out of range */
#define PLAY_ERR_ORDER 2         /* call out of order (input before open, play twice, no picture yet) */
#define PLAY_ERR_ARGUMENT 3      /* bad argument */
#define PLAY_ERR_BUFFER_FULL 4   /* stream input refused: the port's buffer is full */
#define PLAY_ERR_BUFFER_SMALL 5  /* the caller's buffer cannot hold the answer */
#define PLAY_ERR_FILE 6          /* a file could not be opened, read or written */
#define PLAY_ERR_NOT_SUPPORTED 7 /* not supported by this player build */
#define PLAY_ERR_RESOURCE 8      /* a decoder, buffer or thread could not be made */
#define PLAY_ERR_FAILED 9        /* any other failure */

/* ---- Values of the calls ---------------------------------------------------------------------------------- */

/* Stream open mode (PLAY_SetStreamOpenMode). */
#define PLAY_STREAM_REALTIME 0 /* live: late frames are dropped, nothing waits for the buffer */
#define PLAY_STREAM_FILE 1     /* playback data: every frame is shown, input waits for room */

/* Decoded frame kinds (decode callback). */
#define PLAY_FRAME_I420 1 /* width x height luma, then the two quarter chroma planes, unpadded */

/* Buffer kinds (PLAY_ResetBuffer). */
#define PLAY_BUFFER_SOURCE 1  /* data not yet decoded */
#define PLAY_BUFFER_DECODED 3 /* decoded pictures not yet shown */

/* Query kinds (PLAY_QueryInfo). */
/* The time of the picture shown: six int32_t, year, month (1-12), day, hour, minute, second, in local
 * time; PLAY_QUERY_TIME_SIZE bytes. */
#define PLAY_QUERY_TIME 1
#define PLAY_QUERY_TIME_SIZE 24

/* Record modes (PLAY_StartDataRecord). */
#define PLAY_RECORD_RAW 0 /* the stream as received, or an AVI file for an ".avi" path */

/* A display region: pixels of the picture; right and bottom exclusive. */
typedef struct PLAY_RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} PLAY_RECT;

/* ---- Callbacks ----------------------------------------------------------------------------------------------- */

/* A decoded picture: the buffer (valid during the call), its size in bytes, width, height, frame kind
 * (PLAY_FRAME_*) and time stamp in milliseconds from the stream's start. */
typedef void(PLAY_CALL *PlayDecodeCallback)(int32_t port, const unsigned char *buffer, int32_t size, int32_t width,
                                            int32_t height, int32_t frameKind, uint32_t timeStamp, void *user);
/* After a picture has been drawn into the window: the device context it was drawn through. */
typedef void(PLAY_CALL *PlayDrawCallback)(int32_t port, PLAY_HDC dc, void *user);
/* The index of an opened file: the port, 1 when the index is complete, the user value. */
typedef void(PLAY_CALL *PlayFileRefCallback)(int32_t port, int32_t complete, void *user);
/* Playback of an opened file reached its end. */
typedef void(PLAY_CALL *PlayFileEndCallback)(int32_t port, void *user);

/* ---- Live stream ------------------------------------------------------------------------------------------------ */

int32_t PLAY_CALL PLAY_SetStreamOpenMode(int32_t port, int32_t mode);
/* Opens a stream on the port: header (may be null, length 0) and the size of the input buffer. */
int32_t PLAY_CALL PLAY_OpenStream(int32_t port, const unsigned char *header, uint32_t headerLength,
                                  uint32_t bufferSize);
int32_t PLAY_CALL PLAY_SetDecodeCallBack(int32_t port, PlayDecodeCallback callback, void *user);
int32_t PLAY_CALL PLAY_SetDrawCallBack(int32_t port, PlayDrawCallback callback, void *user);
int32_t PLAY_CALL PLAY_Play(int32_t port, PLAY_HWND window);
int32_t PLAY_CALL PLAY_InputData(int32_t port, const unsigned char *data, uint32_t length);
int32_t PLAY_CALL PLAY_Stop(int32_t port);
int32_t PLAY_CALL PLAY_CloseStream(int32_t port);
/* The last error of the port (PLAY_ERR_*). */
uint32_t PLAY_CALL PLAY_GetLastError(int32_t port);

/* ---- Files ---------------------------------------------------------------------------------------------------------
 */

/* Kept for the next opened file (which this build does not open). */
int32_t PLAY_CALL PLAY_SetFileRefCallBack(int32_t port, PlayFileRefCallback callback, void *user);
int32_t PLAY_CALL PLAY_OpenFile(int32_t port, const char *path);
int32_t PLAY_CALL PLAY_CloseFile(int32_t port);
int32_t PLAY_CALL PLAY_SetFileEndCallBack(int32_t port, PlayFileEndCallback callback, void *user);

/* ---- Play control ---------------------------------------------------------------------------------------------------
 */

/* 1 pauses, 0 resumes. */
int32_t PLAY_CALL PLAY_Pause(int32_t port, int32_t pause);
int32_t PLAY_CALL PLAY_Fast(int32_t port);
int32_t PLAY_CALL PLAY_Slow(int32_t port);
int32_t PLAY_CALL PLAY_NextFrame(int32_t port);
int32_t PLAY_CALL PLAY_PrevFrame(int32_t port);
/* Position as a fraction 0.0-1.0 of the file; PLAY_GetPlayPos gives -1 without a file. */
int32_t PLAY_CALL PLAY_SetPlayPos(int32_t port, float position);
float PLAY_CALL PLAY_GetPlayPos(int32_t port);
/* Made before the position of a stream-fed playback is changed; the next input starts afresh. */
int32_t PLAY_CALL PLAY_PrepareSeek(int32_t port);
/* Empties a buffer of the port (PLAY_BUFFER_*). */
int32_t PLAY_CALL PLAY_ResetBuffer(int32_t port, int32_t kind);

/* ---- Settings and pictures
 * --------------------------------------------------------------------------------------------- */

/* The port's audio goes to the speaker (one port at a time). */
int32_t PLAY_CALL PLAY_OpenSound(int32_t port);
int32_t PLAY_CALL PLAY_CloseSound(int32_t port);
int32_t PLAY_CALL PLAY_SetVolume(int32_t port, uint16_t volume);
uint16_t PLAY_CALL PLAY_GetVolume(int32_t port);
/* Brightness, contrast, saturation and hue, 0-128 each (64 neutral). region: 0. */
int32_t PLAY_CALL PLAY_SetColor(int32_t port, int32_t region, int32_t brightness, int32_t contrast, int32_t saturation,
                                int32_t hue);
int32_t PLAY_CALL PLAY_GetColor(int32_t port, int32_t region, int32_t *brightness, int32_t *contrast,
                                int32_t *saturation, int32_t *hue);
/* Shows only the rectangle (pixels of the picture) of the picture, enable 1; enable 0 or a null
 * rectangle shows the whole picture. region: 0; window: the play window (kept, not used otherwise).
 * An enabled region needs a decoded picture (PLAY_ERR_ORDER before one). The region as given, valid
 * or not, is kept and PLAY_GetDisplayRegion reads it back. */
int32_t PLAY_CALL PLAY_SetDisplayRegion(int32_t port, int32_t region, const PLAY_RECT *rect, PLAY_HWND window,
                                        int32_t enable);
/* The last region given to PLAY_SetDisplayRegion ({0, 0, 0, 0} for a null one) and its enable flag. */
int32_t PLAY_CALL PLAY_GetDisplayRegion(int32_t port, int32_t region, PLAY_RECT *rect, int32_t *enable);
/* Size of the pictures the port decodes; fails before the first picture. */
int32_t PLAY_CALL PLAY_GetPictureSize(int32_t port, int32_t *width, int32_t *height);
/* Writes the picture shown as a 24-bit BMP file. */
int32_t PLAY_CALL PLAY_Snapshot(int32_t port, const char *path);
/* PLAY_QUERY_TIME: *returned gets PLAY_QUERY_TIME_SIZE; a shorter buffer fails with
 * PLAY_ERR_BUFFER_SMALL. Other kinds fail with PLAY_ERR_NOT_SUPPORTED. */
int32_t PLAY_CALL PLAY_QueryInfo(int32_t port, int32_t kind, char *buffer, int32_t length, int32_t *returned);

/* ---- Recording
 * --------------------------------------------------------------------------------------------------------- */

/* Records the port's input from its next key frame on (mode PLAY_RECORD_RAW, the only one). The path
 * chooses the file: a last path component ending in ".avi" (any case, not a name that is only the
 * extension) gets an AVI file of the pictures (H.264 or H.265 as the stream carries them); any other
 * path the bytes as received. The file must not exist (PLAY_ERR_FILE); one recording per port at a
 * time (PLAY_ERR_ORDER). The stop finishes the file and fails (PLAY_ERR_FILE) when it could not be
 * written completely, or when an AVI recording got no key frame (its empty file is removed). Closing
 * the stream stops the recording. */
int32_t PLAY_CALL PLAY_StartDataRecord(int32_t port, const char *path, int32_t mode);
int32_t PLAY_CALL PLAY_StopDataRecord(int32_t port);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_DHPLAY_H */
