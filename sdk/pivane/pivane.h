/*
 * Pivane: our stand-in for the maker's stream player, as far as TavroClient uses it. It decodes
 * and draws the maker's streams (the private framing of corvex.h) and files on numbered ports,
 * records and captures them, plays and captures talk audio and converts files.
 *
 * This header fixes the calls; the engine behind them is built separately.
 *
 * Conventions
 * - Ports are 0..PIVANE_MAX_PORT; a port outside fails with PIVANE_ERR_PORT.
 * - Results: non-zero for success unless a call says otherwise; after a failure PIVANE_GetLastError
 *   of the port tells why.
 * - Callbacks run on the player's own threads, with the port first and the registered user value
 *   last; a null procedure unregisters, and a registration returns only when the previous
 *   procedure is no longer running on another thread.
 * - A window handle is a native window id (an X11 window on Linux); 0 plays without drawing. A
 *   device context is the pointer that the platform layer makes for a window.
 * - Texts (paths) are zero-terminated, in the local 8-bit encoding.
 */
#ifndef TAVRO_SDK_PIVANE_H
#define TAVRO_SDK_PIVANE_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define PIVANE_CALL __stdcall
#else
#define PIVANE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t PIVANE_HWND;
typedef void *PIVANE_HDC;

#define PIVANE_MAX_PORT 499

/* ---- Error codes (PIVANE_GetLastError) ---------------------------------------------------------- */
#define PIVANE_OK 0
#define PIVANE_ERR_PORT 1        /* port out of range */
#define PIVANE_ERR_ORDER 2       /* call out of order (e.g. input before open, play twice) */
#define PIVANE_ERR_ARGUMENT 3    /* bad argument */
#define PIVANE_ERR_MEMORY 4      /* a buffer could not be allocated */
#define PIVANE_ERR_DECODE 5      /* the decoder failed or the stream's codec is not supported */
#define PIVANE_ERR_FILE 6        /* a file could not be opened, read or written */
#define PIVANE_ERR_BUFFER_FULL 7 /* stream input refused: the port's buffer is full */
#define PIVANE_ERR_NOT_SUPPORTED 8
#define PIVANE_ERR_WINDOW 9 /* the window cannot be drawn into */
#define PIVANE_ERR_AUDIO 10 /* no audio device */

/* ---- Values of the calls -------------------------------------------------------------------------- */

/* Stream mode (PIVANE_SetStreamOpenMode). */
#define PIVANE_STREAM_REALTIME 0 /* live: late frames are dropped, nothing waits for the buffer */
#define PIVANE_STREAM_FILE 1     /* playback data: every frame is shown, input waits for room */

/* Play mode (PIVANE_SetPlayMode). */
#define PIVANE_PLAY_SMOOTH 1    /* frames paced by their time stamps */
#define PIVANE_PLAY_LOW_DELAY 2 /* frames shown as soon as decoded */

/* Parameter kinds (PIVANE_SetParam; the value is an int32_t). */
#define PIVANE_PARAM_STREAM 0   /* the device's stream parameter (fisheye lens parameter) */
#define PIVANE_PARAM_OWN_DRAW 1 /* 1: the player draws the pictures into the window; 0: it does not */

/* Decoded frame kinds (decode callback). */
#define PIVANE_FRAME_VIDEO 1 /* an I420 picture: width x height luma, then the two quarter planes */
#define PIVANE_FRAME_AUDIO 2 /* 16-bit mono PCM */

/* Information frame kinds (information-frame callback). */
#define PIVANE_INFO_LENS 4      /* fisheye lens parameters: 40 bytes, byte 1 the lens type */
#define PIVANE_INFO_RECTANGLE 8 /* display rectangles: 64 bytes, byte 1 the count, from byte 4 the rectangles */

/* Buffer kinds (PIVANE_ResetBuffer). */
#define PIVANE_BUFFER_SOURCE 1  /* data not yet decoded */
#define PIVANE_BUFFER_DECODED 3 /* decoded pictures not yet shown */

/* Snapshot formats (PIVANE_Snapshot). */
#define PIVANE_SNAPSHOT_BMP 0

/* Record modes (PIVANE_StartRecord). */
#define PIVANE_RECORD_STREAM 0 /* the only mode: the path chooses raw or AVI */

/* Recorder states of a port (PIVANE_GetRecordState). */
#define PIVANE_RECORD_NONE 0    /* no recording runs */
#define PIVANE_RECORD_RUNNING 1 /* the recording writes its file */
#define PIVANE_RECORD_ENDED 2   /* a write failed: the recording stopped there and waits for its stop */

/* File conversion modes (PIVANE_ConvertToAvi). */
#define PIVANE_CONVERT_AVI 2

/* A display region: pixels of the picture. */
typedef struct PIVANE_RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} PIVANE_RECT;

/* ---- Callbacks ---------------------------------------------------------------------------------- */

/* A decoded frame: the buffer (valid during the call), its size in bytes, picture width and height
 * (0 for audio), the frame kind (PIVANE_FRAME_*) and the frame's time stamp in milliseconds. */
typedef void(PIVANE_CALL *PivaneDecodeCallback)(int32_t port, const char *buffer, int32_t size, int32_t width,
                                                int32_t height, int32_t frameKind, int32_t timeStamp, void *user);
/* An information frame of the stream, four values: a reserved value (0), the frame's kind
 * (PIVANE_INFO_*), its payload (valid during the call) and the payload's length in bytes. */
typedef void(PIVANE_CALL *PivaneInfoFrameCallback)(int32_t port, int32_t reserved, int32_t kind, const char *data,
                                                   int32_t length, void *user);
/* After a picture has been drawn into the window: the device context it was drawn through. */
typedef void(PIVANE_CALL *PivaneDrawCallback)(int32_t port, PIVANE_HDC dc, void *user);
/* The index of an opened file has been built. */
typedef void(PIVANE_CALL *PivaneFileIndexCallback)(int32_t port, void *user);
/* Playback of an opened file reached its end. */
typedef void(PIVANE_CALL *PivaneFileEndCallback)(int32_t port, void *user);
/* One captured microphone block (valid during the call). */
typedef void(PIVANE_CALL *PivaneAudioCaptureCallback)(const char *data, uint32_t length, void *user);
/* File conversion progress: done of total, in bytes of the source (scaled down by a power of two for
 * a source of 2 GiB or more). Starts with done 0 and rises; done == total comes last, and only when
 * the AVI file is complete. */
typedef void(PIVANE_CALL *PivaneConvertCallback)(int32_t done, int32_t total, void *user);

/* ---- Live display, in the order of use ------------------------------------------------------------- */

/* Opens a stream on the port: header (may be null, length 0) and the size of the input buffer. */
int32_t PIVANE_CALL PIVANE_OpenStream(int32_t port, const unsigned char *header, uint32_t headerLength,
                                      uint32_t bufferSize);
int32_t PIVANE_CALL PIVANE_SetStreamOpenMode(int32_t port, int32_t mode);
int32_t PIVANE_CALL PIVANE_SetDecodeCallBack(int32_t port, PivaneDecodeCallback callback, void *user);
int32_t PIVANE_CALL PIVANE_SetDrawCallBack(int32_t port, PivaneDrawCallback callback, void *user);
int32_t PIVANE_CALL PIVANE_SetInfoFrameCallBack_V2(int32_t port, PivaneInfoFrameCallback callback, void *user);
/* Pictures decoded ahead before the first one is shown (the library passes 8). */
int32_t PIVANE_CALL PIVANE_SetDisplayBuffers(int32_t port, int32_t count);
/* Starts decoding and drawing into the window (0: no window, e.g. talk audio). A paused file
 * resumes with a call whose window is 0. */
int32_t PIVANE_CALL PIVANE_Play(int32_t port, PIVANE_HWND window);
/* One block of the stream (any cut; frames may span blocks). */
int32_t PIVANE_CALL PIVANE_InputData(int32_t port, const unsigned char *data, uint32_t length);
/* Alternate input: one whole frame with two values of the caller (recorded; 0 and 0 when unused). */
int32_t PIVANE_CALL PIVANE_InputFrame(int32_t port, const unsigned char *frame, uint32_t valueA, uint32_t valueB);
int32_t PIVANE_CALL PIVANE_Stop(int32_t port);
int32_t PIVANE_CALL PIVANE_CloseStream(int32_t port);
/* The last error of the port (PIVANE_ERR_*). */
int32_t PIVANE_CALL PIVANE_GetLastError(int32_t port);

/* ---- Settings on a port ------------------------------------------------------------------------------ */

int32_t PIVANE_CALL PIVANE_SetPlayMode(int32_t port, int32_t mode);
int32_t PIVANE_CALL PIVANE_SetParam(int32_t port, int32_t kind, const int32_t *value);
/* Smoothness against delay, 1 (lowest delay) to 7 (smoothest). */
int32_t PIVANE_CALL PIVANE_SetFluency(int32_t port, int32_t level);
/* Shows only the rectangle of the picture (digital zoom); a null rectangle or enable 0 shows the
 * whole picture. region: 0 (the only region); window: 0 (the play window). */
int32_t PIVANE_CALL PIVANE_SetDisplayRegion(int32_t port, int32_t region, const PIVANE_RECT *rect, PIVANE_HWND window,
                                            int32_t enable);
/* Brightness, contrast, saturation and hue, 0-128 each (64 neutral). region: 0. */
int32_t PIVANE_CALL PIVANE_SetColor(int32_t port, int32_t region, int32_t brightness, int32_t contrast,
                                    int32_t saturation, int32_t hue);
int32_t PIVANE_CALL PIVANE_GetColor(int32_t port, int32_t region, int32_t *brightness, int32_t *contrast,
                                    int32_t *saturation, int32_t *hue);
int32_t PIVANE_CALL PIVANE_SetVolume(int32_t port, uint16_t volume);
/* The port's volume, 0-0xFFFF. */
uint16_t PIVANE_CALL PIVANE_GetVolume(int32_t port);
/* The port's audio goes to the speaker (one port at a time; another port's sound stops). */
int32_t PIVANE_CALL PIVANE_OpenSound(int32_t port);
int32_t PIVANE_CALL PIVANE_CloseSound(int32_t port);
/* Stops the speaker whichever port has it. */
int32_t PIVANE_CALL PIVANE_StopSound(void);
/* Size of the pictures the port decodes. */
int32_t PIVANE_CALL PIVANE_GetPictureSize(int32_t port, int32_t *width, int32_t *height);

/* ---- File playback ------------------------------------------------------------------------------------ */

int32_t PIVANE_CALL PIVANE_OpenFile(int32_t port, const char *path);
int32_t PIVANE_CALL PIVANE_CloseFile(int32_t port);
int32_t PIVANE_CALL PIVANE_SetFileIndexCallBack(int32_t port, PivaneFileIndexCallback callback, void *user);
int32_t PIVANE_CALL PIVANE_SetFileEndCallBack(int32_t port, PivaneFileEndCallback callback, void *user);
/* 1 pauses, 0 resumes. */
int32_t PIVANE_CALL PIVANE_Pause(int32_t port, int32_t pause);
/* Doubles or halves the speed (up to 16 times either way); back to normal through the other call. */
int32_t PIVANE_CALL PIVANE_Fast(int32_t port);
int32_t PIVANE_CALL PIVANE_Slow(int32_t port);
/* One frame forward or back while paused. */
int32_t PIVANE_CALL PIVANE_NextFrame(int32_t port);
int32_t PIVANE_CALL PIVANE_PrevFrame(int32_t port);
/* Position as a fraction 0.0-1.0 of the file. */
int32_t PIVANE_CALL PIVANE_SetPlayPos(int32_t port, float position);
float PIVANE_CALL PIVANE_GetPlayPos(int32_t port);
/* Time of the frame shown, seconds since 1970 (the time of the stream's key frame headers, local). */
uint32_t PIVANE_CALL PIVANE_GetCurrentFrameTime(int32_t port);
/* Empties a buffer of the port (PIVANE_BUFFER_*). */
int32_t PIVANE_CALL PIVANE_ResetBuffer(int32_t port, int32_t kind);
/* Made before the position of a stream-fed playback is changed; the next input starts afresh. */
int32_t PIVANE_CALL PIVANE_PrepareSeek(int32_t port);

/* ---- Capture and recording ------------------------------------------------------------------------------- */

/* Writes the picture shown to the path (format PIVANE_SNAPSHOT_BMP). */
int32_t PIVANE_CALL PIVANE_Snapshot(int32_t port, const char *path, int32_t format);
/* Records the port's input to the path from its next key frame on (mode PIVANE_RECORD_STREAM). The
 * path chooses the file: a last path component ending in ".avi" (any case, not a name that is only
 * the extension) gets an AVI file of the pictures (H.264 or H.265 as the stream carries them) and
 * the stream's A-law audio (kept as A-law); any other path the bytes as received. The file must not
 * exist (PIVANE_ERR_FILE); one recording per port at a time (PIVANE_ERR_ORDER). The stop finishes
 * the file and fails (PIVANE_ERR_FILE) when it could not be written completely, or when an AVI
 * recording got no key frame (its empty file is removed). Closing the stream stops the recording. */
int32_t PIVANE_CALL PIVANE_StartRecord(int32_t port, const char *path, int32_t mode);
int32_t PIVANE_CALL PIVANE_StopRecord(int32_t port);
/* The port's recorder state (PIVANE_RECORD_*). A recording whose file could not take a write writes
 * nothing more and answers PIVANE_RECORD_ENDED until PIVANE_StopRecord finishes the file as far as
 * it landed. PIVANE_RECORD_NONE for a port out of range. */
int32_t PIVANE_CALL PIVANE_GetRecordState(int32_t port);

/* ---- Talk audio capture ------------------------------------------------------------------------------------- */

/* Captures the default microphone: bits per sample, sample rate in Hz, bytes per block. */
int32_t PIVANE_CALL PIVANE_StartAudioCapture(PivaneAudioCaptureCallback callback, int32_t bits, int32_t sampleRate,
                                             int32_t blockSize, void *user);
int32_t PIVANE_CALL PIVANE_StopAudioCapture(void);

/* ---- Conversion ---------------------------------------------------------------------------------------------- */

/* Converts a raw stream file (the private framing, as recorded or downloaded, or plain Annex-B) into
 * a new AVI file as the recorder writes it (mode PIVANE_CONVERT_AVI). Returns when the conversion has
 * ended; while the call waits, the progress arrives through the procedure (may be null) on the
 * player's conversion thread, never after the call returned. A mode other than PIVANE_CONVERT_AVI
 * (PIVANE_ERR_ARGUMENT), a missing, empty or unreadable source, an existing destination or a source
 * without a key frame (PIVANE_ERR_FILE) fail and leave no destination file. */
int32_t PIVANE_CALL PIVANE_ConvertToAvi(const char *source, const char *destination, int32_t mode,
                                        PivaneConvertCallback callback, void *user);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_PIVANE_H */
