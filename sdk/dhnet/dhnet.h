/*
 * dhnet: our stand-in for the Dahua devices' network SDK, as far as TavroClient uses it: set-up and
 * link news, login, live streams, PTZ, the synchronous record-file query, playback by time, download
 * of a file found by the query and their controls, LAN search, the device clock, alarm listening and
 * reboot.
 *
 * It answers from the simulated device world (sdk/sim): a device of vendor 3 at a loopback address.
 * The names and numbers below are this stand-in's own.
 *
 * Conventions
 * - Results: handles are positive, each kind numbered on its own; login handles start at 2 (1 is
 *   never one), the others at 1. Other operations answer 1 for success. A failure answers 0, and
 *   DHNET_GetLastError (per calling thread) gives its code, 0x80000000 | n.
 * - Threads: the data callbacks of a live stream run on that stream's SDK thread; the position and
 *   data callbacks of a playback or download on one SDK thread per transfer; the disconnect
 *   callback on the SDK's event thread; never on the caller's. A stop returns when no callback of
 *   the handle runs any more, and none is called after it (a stop made from inside a callback does
 *   not wait for that callback itself). A logout ends the login's streams and transfers; the
 *   clean-up ends everything and joins the SDK's threads.
 * - Every call is recorded in the device's call log of the world (SDK name "dhnet"). The world's
 *   FailNext(operation, code) makes the next call of an operation fail with that code, and
 *   AnswerNext(operation, result, lastError) makes it answer `result` and leave `lastError` (0 or
 *   0x80000001 included) without doing anything.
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
#define DHNET_ERR_SYSTEM ((int32_t)0x80000001)       /* an error of the SDK's own (never set by this stand-in) */
#define DHNET_ERR_TIMEOUT ((int32_t)0x80000002)      /* the device did not answer within the wait */
#define DHNET_ERR_BAD_ARGUMENT ((int32_t)0x80000004) /* bad argument or unknown handle */
#define DHNET_ERR_NOT_INIT ((int32_t)0x80000008)     /* DHNET_Init was not called */
#define DHNET_ERR_CHANNEL ((int32_t)0x80000005)      /* the channel or stream cannot be opened */
#define DHNET_ERR_NO_RECORD ((int32_t)0x80000010)    /* no such recording, or nothing recorded */
#define DHNET_ERR_PASSWORD ((int32_t)0x80000064)     /* wrong password */
#define DHNET_ERR_NO_USER ((int32_t)0x80000065)      /* no such account */
#define DHNET_ERR_UNREACHABLE ((int32_t)0x8000006B)  /* nothing answers at that address and port */

/* ---- Records ---------------------------------------------------------------------------------------- */

/* Network parameters of the connections (48 bytes; zero what is not set). */
#define DHNET_NET_PARAM_SIZE 48
typedef struct DHNET_NET_PARAM {
    int32_t waitMs;          /* 0: how long a request waits for its answer */
    int32_t connectMs;       /* 4: how long a connection attempt may take */
    int32_t connectTries;    /* 8 */
    int32_t subConnectGapMs; /* 12: spacing of the sub-connections */
    int32_t reserved[8];     /* 16 */
} DHNET_NET_PARAM;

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

/* One answer of a LAN search (156 bytes). The texts are those the device sent: as a network
 * answer they need not end within their fields. */
#define DHNET_LAN_ANSWER_SIZE 156
typedef struct DHNET_LAN_ANSWER {
    char ip[16];      /* 0 */
    int32_t port;     /* 16 */
    char mask[16];    /* 20 */
    char gateway[16]; /* 36 */
    char mac[40];     /* 52: "xx:xx:xx:xx:xx:xx" */
    char reserved[64];
} DHNET_LAN_ANSWER;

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
 * key frame, no further framing: what the dhplay stand-in decodes); dataType DHNET_DATA_STREAM. Live
 * streams and playbacks alike. The result is not used. */
typedef int32_t(DHNET_CALL *DhnetDataCallback)(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length,
                                               void *user);
#define DHNET_DATA_STREAM 0
/* A login's link to its device was lost: the login handle, the device's address and port. Once per
 * loss, on the SDK's event thread. */
typedef void(DHNET_CALL *DhnetDisconnectCallback)(int32_t login, const char *address, int32_t port, void *user);
/* A lost link came back by itself (the SDK reconnects only while such a callback is set). */
typedef void(DHNET_CALL *DhnetReconnectCallback)(int32_t login, const char *address, int32_t port, void *user);

/* ---- Operations ------------------------------------------------------------------------------------------ */

/* Starts the SDK with the disconnect callback (null: none); 1. */
int32_t DHNET_CALL DHNET_Init(DhnetDisconnectCallback callback, void *user);
/* Ends every login, stream and transfer and joins the SDK's threads (no callback runs when it
 * returns); 1. */
int32_t DHNET_CALL DHNET_Cleanup(void);
int32_t DHNET_CALL DHNET_GetLastError(void);
/* The automatic reconnection: (null, null) switches it off. This stand-in never reconnects a lost
 * login by itself; the callback is kept only. 1. */
int32_t DHNET_CALL DHNET_SetAutoReconnect(DhnetReconnectCallback callback, void *user);
/* The connect time-out and tries of the following logins; 1. */
int32_t DHNET_CALL DHNET_SetConnectTime(int32_t waitMs, int32_t tries);
/* The network parameters of the following logins (null: bad argument); 1. */
int32_t DHNET_CALL DHNET_SetNetworkParam(const DHNET_NET_PARAM *param);

/* Login handle and the answer filled, or 0 with *error (when given) and the last error set. */
int32_t DHNET_CALL DHNET_Login(const char *address, uint16_t port, const char *user, const char *password,
                               DHNET_LOGIN_ANSWER *answer, int32_t *error);
/* 1; the login's transfers end with it. */
int32_t DHNET_CALL DHNET_Logout(int32_t login);

/* ---- Live streams: types of DHNET_RealPlay. */
#define DHNET_RTYPE_REALPLAY 0 /* the device's default: the main stream */
#define DHNET_RTYPE_MAIN 2     /* main stream */
#define DHNET_RTYPE_SUB 3      /* sub stream */

/* Starts the channel's live stream (the window is not used): stream handle, or 0. Nothing is
 * delivered until a data callback is set. */
int32_t DHNET_CALL DHNET_RealPlay(int32_t login, int32_t channel, uintptr_t window, int32_t type);
/* The stream's data callback (null: none); 1, or 0 when the SDK refuses it. */
int32_t DHNET_CALL DHNET_SetRealDataCallback(int32_t play, DhnetDataCallback callback, void *user);
/* 1; returns when no data callback of the stream runs or can start. */
int32_t DHNET_CALL DHNET_StopRealPlay(int32_t play);
/* The next frame of the login's streams of the channel and stream (0 main, 1 sub) is a key frame; 1. */
int32_t DHNET_CALL DHNET_MakeKeyFrame(int32_t login, int32_t channel, int32_t stream);

/* ---- PTZ. Basic: the command with two one-byte parameters (and a third), stop 1 ends a
 * continuous move. Extended: the command with three words. Both 1, or 0. */
int32_t DHNET_CALL DHNET_PTZControl(int32_t login, int32_t channel, int32_t command, uint8_t param1, uint8_t param2,
                                    uint8_t param3, int32_t stop, int32_t reserved);
int32_t DHNET_CALL DHNET_PTZControlEx(int32_t login, int32_t channel, int32_t command, int32_t param1, int32_t param2,
                                      int32_t param3, int32_t stop);

/* ---- Device. */
/* Sets the device's clock to the local date and time; 1. */
int32_t DHNET_CALL DHNET_SetDeviceTime(int32_t login, const DHNET_TIME *time);
/* Alarm listening of the login on and off; 1. */
int32_t DHNET_CALL DHNET_StartListen(int32_t login);
int32_t DHNET_CALL DHNET_StopListen(int32_t login);
/* The device restarts: its links drop a moment later and come back after its reboot time; 1. */
int32_t DHNET_CALL DHNET_RebootDevice(int32_t login);

/* ---- LAN search: the Dahua devices that answer within the wait, as whole DHNET_LAN_ANSWERs one
 * after the other, as many as fit the buffer; *bytes the bytes written. 1, or 0. The local address
 * is not used. */
int32_t DHNET_CALL DHNET_SearchDevices(char *buffer, int32_t size, int32_t *bytes, int32_t waitMs,
                                       const char *localAddress);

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
