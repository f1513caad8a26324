/*
 * dhnet: our stand-in for the Dahua devices' network SDK, as far as TavroClient uses it so far: login,
 * the synchronous record-file query, playback by time, download of a file found by the query, and
 * their controls.
 *
 * It answers from the simulated device world (sdk/sim): a device of vendor 3 at a loopback address.
 * The names and numbers below are this stand-in's own.
 *
 * Conventions
 * - Results: handles are 1..INT32_MAX, each kind numbered on its own; other operations answer 1 for
 *   success. A failure answers 0, and DHNET_GetLastError (per thread) gives its code, 0x80000000 | n.
 * - Threads: the position and data callbacks run on one SDK thread per playback or download, never
 *   on the caller's. A stop returns when no callback of the handle runs any more, and none is called
 *   after it (a stop made from inside a callback does not wait for that callback itself). A logout
 *   ends the login's transfers; the clean-up ends everything.
 * - Every call is recorded in the device's call log of the world (SDK name "dhnet"), and the world's
 *   FailNext(operation, code) makes the next call of an operation fail with that code.
 * - Records are little-endian with natural alignment; their sizes are fixed (DHNET_*_SIZE).
 */
#ifndef TAVRO_SDK_DHNET_H
#define TAVRO_SDK_DHNET_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define DHNET_CALL __stdcall
#else
#define DHNET_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes (DHNET_GetLastError) ------------------------------------------------------------- */
#define DHNET_OK 0
#define DHNET_ERR_TIMEOUT ((int32_t)0x80000002)      /* the device did not answer within the wait */
#define DHNET_ERR_BAD_ARGUMENT ((int32_t)0x80000004) /* bad argument or unknown handle */
#define DHNET_ERR_NOT_INIT ((int32_t)0x80000008)     /* DHNET_Init was not called */
#define DHNET_ERR_NO_RECORD ((int32_t)0x80000010)    /* no such recording, or nothing recorded */
#define DHNET_ERR_PASSWORD ((int32_t)0x80000064)     /* wrong password */
#define DHNET_ERR_NO_USER ((int32_t)0x80000065)      /* no such account */
#define DHNET_ERR_UNREACHABLE ((int32_t)0x8000006B)  /* nothing answers at that address and port */

/* ---- Records ---------------------------------------------------------------------------------------- */

/* Login answer (53 bytes; zero it first). */
#define DHNET_LOGIN_ANSWER_SIZE 53
typedef struct DHNET_LOGIN_ANSWER {
    uint8_t reserved0[48];
    uint8_t alarmInputs; /* 48 */
    uint8_t reserved49[3];
    uint8_t channels; /* 52 */
} DHNET_LOGIN_ANSWER;

/* A local date and time (24 bytes). */
typedef struct DHNET_TIME {
    int32_t year, month, day, hour, minute, second;
} DHNET_TIME;

/* A recording on the device (196 bytes), as DHNET_QueryRecordFile fills it and
 * DHNET_DownloadByRecordFile takes it. */
#define DHNET_FILE_RECORD_SIZE 196
typedef struct DHNET_FILE_RECORD {
    int32_t channel;      /* 0: 0-based */
    char reserved4[124];  /* 4: zero */
    int32_t reserved128;  /* 128: zero */
    int32_t size;         /* 132: file size in KiB */
    DHNET_TIME begin;     /* 136 */
    DHNET_TIME end;       /* 160 */
    int32_t drive;        /* 184: disk number, always 1 here */
    int32_t startCluster; /* 188: where the file starts on the disk: here the device's number of it */
    uint8_t recordType;   /* 192: DHNET_RECORD_* */
    uint8_t importance;   /* 193: 0 */
    uint8_t hint;         /* 194: 0 */
    uint8_t reserved195;
} DHNET_FILE_RECORD;

/* Recording types of a file record: what the recording's tags mark ([A] before [M] before [H]). */
#define DHNET_RECORD_TIMED 0
#define DHNET_RECORD_ALARM 1
#define DHNET_RECORD_MOTION 2
#define DHNET_RECORD_MANUAL 3

/* File types of the query: 0 all, 1 alarm, 2 motion, 3 timed, 4 manual (the recordings whose tags
 * carry [A], [M], [R] or [H]). */

/* ---- Callbacks ------------------------------------------------------------------------------------------ */

/* Progress in bytes of the stream sent: the total of the file or span and how much has been sent,
 * after each second of recorded video; position -1 once, when the last frame has been sent (a
 * download's file is complete by then). */
typedef void(DHNET_CALL *DhnetPosCallback)(int32_t handle, int32_t total, int32_t position, void *user);
/* One access unit of the H.264 or H.265 elementary stream (start codes, parameter sets before every
 * key frame, no further framing); dataType DHNET_DATA_STREAM. The result is not used. */
typedef int32_t(DHNET_CALL *DhnetDataCallback)(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length,
                                               void *user);
#define DHNET_DATA_STREAM 0
/* Not called by this stand-in (it reports no link news yet). */
typedef void(DHNET_CALL *DhnetDisconnectCallback)(int32_t login, const char *address, int32_t port, void *user);

/* ---- Operations ------------------------------------------------------------------------------------------ */

/* Starts the SDK; 1. */
int32_t DHNET_CALL DHNET_Init(DhnetDisconnectCallback callback, void *user);
/* Ends every login and transfer (their callbacks have ended when it returns); 1. */
int32_t DHNET_CALL DHNET_Cleanup(void);
int32_t DHNET_CALL DHNET_GetLastError(void);

/* Login handle and the answer filled, or 0 with *error (when given) and the last error set. */
int32_t DHNET_CALL DHNET_Login(const char *address, uint16_t port, const char *user, const char *password,
                               DHNET_LOGIN_ANSWER *answer, int32_t *error);
/* 1; the login's transfers end with it. */
int32_t DHNET_CALL DHNET_Logout(int32_t login);

/* The channel's recordings of the file type that overlap [begin, end), in start order, as many as
 * fit the buffer: 1 and *count (0 when there is none), or 0 on failure. The card id is not used;
 * the wait bounds how long the query may sit in the world's search hold. */
int32_t DHNET_CALL DHNET_QueryRecordFile(int32_t login, int32_t channel, int32_t fileType, const DHNET_TIME *begin,
                                         const DHNET_TIME *end, const char *cardId, DHNET_FILE_RECORD *files,
                                         int32_t size, int32_t *count, int32_t waitMs, int32_t reserved);

/* Plays what the channel recorded of [begin, end), the recorded parts one after the other, at the
 * device's frame rate: play handle, or 0 (DHNET_ERR_NO_RECORD when nothing was recorded). The
 * window is not used. */
int32_t DHNET_CALL DHNET_PlayBackByTime(int32_t login, int32_t channel, const DHNET_TIME *begin, const DHNET_TIME *end,
                                        uintptr_t window, DhnetPosCallback pos, void *posUser, DhnetDataCallback data,
                                        void *dataUser);
/* pause 1 holds the stream, 0 lets it go on; 1. */
int32_t DHNET_CALL DHNET_PausePlayBack(int32_t play, uint8_t pause);
/* Goes on at the key frame before the second `seconds` of the span (from its begin); the byte offset
 * is recorded only. 1, or 0 beyond the span's end. */
int32_t DHNET_CALL DHNET_SeekPlayBack(int32_t play, int32_t seconds, int32_t bytes);
/* 1. */
int32_t DHNET_CALL DHNET_StopPlayBack(int32_t play);

/* Downloads the recording that the record names (channel, begin, end and start cluster as the query
 * gave them) into the local file, as the elementary stream, at 64 times real time: download handle,
 * or 0 (DHNET_ERR_NO_RECORD when the device has no such recording). */
int32_t DHNET_CALL DHNET_DownloadByRecordFile(int32_t login, const DHNET_FILE_RECORD *file, const char *localPath,
                                              DhnetPosCallback pos, void *user);
/* 1. */
int32_t DHNET_CALL DHNET_StopDownload(int32_t download);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_DHNET_H */
