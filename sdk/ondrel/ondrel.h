/*
 * ondrel: our stand-in for the ONVIF client library that the ONVIF device session calls, as far as
 * TavroClient uses it: set-up, login, three read operations, live streams, key frames, PTZ, device
 * control (reboot, log clearing, clock), alarm listening and the LAN search.
 *
 * It answers from the simulated device world (sdk/sim): a device of vendor 1 at a loopback address,
 * with what sim/onvif_script.h scripts for it. Every name and number below is this stand-in's own.
 *
 * Conventions
 * - Results: handles are 1..INT32_MAX, logins and streams numbered on their own. The other calls
 *   answer 1 for success (device control: 0), and a failure answers one of the negative codes
 *   ONDREL_ERR_* (the LAN search: 0). A refused login answers handle 0 with the code in the error
 *   out, or, where the device is scripted so, the code itself as the handle with error out 0.
 * - Reads: ONDREL_GetDeviceInfo, ONDREL_GetConfig and ONDREL_GetParameter take (login, command,
 *   channel, buffer, size, bytes-returned out). They write the first min(size, block size) bytes of
 *   the block and never a byte past `size`; *returned (when given) gets the bytes written, and the
 *   answer is 1. A null buffer, a size of 0 or less, or an unknown command answer
 *   ONDREL_ERR_BAD_ARGUMENT and write nothing.
 * - Threads: stream data and disconnect news arrive on the library's own threads, never on the
 *   caller's: one thread per stream and one event thread. A stream stop returns only when no
 *   callback of that stream runs any more, and none starts after it (a stop made from inside the
 *   stream's callback does not wait for that call itself). A logout ends the login's streams;
 *   ONDREL_Cleanup ends everything and joins every thread of the library.
 * - Every call is recorded in the device's call log of the world (SDK name "ondrel"); the world's
 *   FailNext(operation, code) makes the next call of an operation fail with that code, and
 *   AnswerNext(operation, result, error) makes it answer `result` (a login: handle `result` with
 *   error out `error`) without doing anything.
 * - Records are little-endian with natural alignment; their sizes are fixed (ONDREL_*_SIZE).
 */
#ifndef TAVRO_SDK_ONDREL_H
#define TAVRO_SDK_ONDREL_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define ONDREL_CALL __stdcall
#else
#define ONDREL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes ---------------------------------------------------------------------------------- */
#define ONDREL_OK 0
#define ONDREL_ERR_NOT_INIT (-10000)     /* ONDREL_Init was not called */
#define ONDREL_ERR_BAD_ARGUMENT (-10002) /* bad argument, unknown handle or command */
#define ONDREL_ERR_TIMEOUT (-10005)      /* the device did not answer within the wait */
#define ONDREL_ERR_UNREACHABLE (-10012)  /* nothing of ours answers at that address and port */
#define ONDREL_ERR_CHANNEL (-10013)      /* no such channel */
#define ONDREL_ERR_NO_PERMISSION (-11300)
#define ONDREL_ERR_PASSWORD (-11301) /* wrong password */
#define ONDREL_ERR_NO_USER (-11302)
#define ONDREL_ERR_LOCKED (-11303)
#define ONDREL_ERR_BLACKLISTED (-11304)

/* ---- Records ---------------------------------------------------------------------------------------- */

/* Device information (ONDREL_GetDeviceInfo command 0), 456 bytes. */
#define ONDREL_DEVICE_INFO_SIZE 456
#define ONDREL_INFO_DEVICE 0
typedef struct ONDREL_DEVICE_INFO {
    char serial[64];      /* 0: serial number text, zero-terminated (may be empty) */
    char model[64];       /* 64: the device text */
    char firmware[64];    /* 128 */
    char name[64];        /* 192 */
    int32_t channels;     /* 256 (word 64): analogue channels */
    int32_t kind;         /* 260 (word 65): ONDREL_KIND_* */
    int32_t alarmInputs;  /* 264 */
    int32_t alarmOutputs; /* 268 */
    uint8_t reserved[184];
} ONDREL_DEVICE_INFO;

/* Device kinds: 0 a camera, 2 an encoder, 3 a recorder (which has a channel table). */
#define ONDREL_KIND_CAMERA 0
#define ONDREL_KIND_ENCODER 2
#define ONDREL_KIND_RECORDER 3

/* Configuration 0 (ONDREL_GetConfig): the alarm block, 160 bytes = 40 words; word 7 is the alarm
 * count (the device's alarm outputs), word 6 its alarm inputs, every other word 0. */
#define ONDREL_CONFIG_ALARM 0
#define ONDREL_ALARM_BLOCK_SIZE 160
#define ONDREL_ALARM_COUNT_WORD 7

/* Configuration 11 (ONDREL_GetConfig): the channel table, 9860 bytes: a 4-byte header (the entry
 * count, 32), 32 entries of 304 bytes, then 128 zero bytes. Each entry has two halves of 152 bytes
 * (38 words): the first six words of the first half count the recorder's digital channels by
 * group, those of the second half its analogue channels. */
#define ONDREL_CONFIG_CHANNELS 11
#define ONDREL_CHANNEL_TABLE_SIZE 9860
#define ONDREL_CHANNEL_TABLE_HEADER 4
#define ONDREL_CHANNEL_ENTRY_SIZE 304
#define ONDREL_CHANNEL_ENTRIES 32

/* Parameter 46 (ONDREL_GetParameter): the index (4 bytes) of the channel table's entry that
 * describes the recorder. */
#define ONDREL_PARAM_CHANNEL_INDEX 46
#define ONDREL_PARAM_CHANNEL_INDEX_SIZE 4

/* Real-play request, 136 bytes (zero it first). */
#define ONDREL_REALPLAY_REQUEST_SIZE 136
typedef struct ONDREL_REALPLAY_REQUEST {
    int32_t channel;    /* 0: 0-based */
    int32_t streamType; /* 4: 0 main, 1 sub */
    uint8_t reserved[128];
} ONDREL_REALPLAY_REQUEST;

/* Frame information handed with every frame, 16 words. */
#define ONDREL_FRAME_INFO_WORDS 16
typedef struct ONDREL_FRAME_INFO {
    int32_t words[ONDREL_FRAME_INFO_WORDS];
} ONDREL_FRAME_INFO;
/* Word 0: the frame kind (1 video); 1: 1 for a key frame; 2 and 3: picture width and height;
 * 4: frame rate; 5: codec (0 H.264, 1 H.265); 6: the frame's number in the stream; 12 and 13: the
 * picture's aspect as a fraction (numerator, denominator: by default width and height); every other
 * word 0. */
#define ONDREL_FRAME_VIDEO 1

/* PTZ block, 20 bytes: the library's command number, two values, two zero words. */
#define ONDREL_PTZ_BLOCK_SIZE 20
typedef struct ONDREL_PTZ_BLOCK {
    int32_t command;
    int32_t value1; /* speed or preset number */
    int32_t value2;
    int32_t reserved[2];
} ONDREL_PTZ_BLOCK;

/* Device-control actions. Action 5 takes a 60-byte clock block (15 words: UTC year, month 1-12,
 * day, 0, hour, minute, second, then the local time's distance from UTC as UTC minus local in
 * minutes, then 0); the other two take no data. */
#define ONDREL_CONTROL_REBOOT 0
#define ONDREL_CONTROL_CLEAR_LOG 2
#define ONDREL_CONTROL_SET_TIME 5
#define ONDREL_CLOCK_BLOCK_SIZE 60

/* One answer of the LAN search, 720 bytes (texts zero-terminated within their fields). */
#define ONDREL_LAN_ANSWER_SIZE 720
typedef struct ONDREL_LAN_ANSWER {
    char serial[32]; /* 0: may be empty */
    uint8_t reserved32[96];
    int32_t profile; /* 128: the device's ONVIF profile mark (1 for profile S) */
    uint8_t reserved132[64];
    char name[64]; /* 196 */
    uint8_t reserved260[64];
    char address[16]; /* 324: dotted IPv4 */
    uint8_t reserved340[16];
    char mask[16]; /* 356 */
    uint8_t reserved372[16];
    char gateway[16]; /* 388 */
    uint8_t reserved404[16];
    char mac[32]; /* 420: "00:12:34:20:00:05" */
    uint8_t reserved452[128];
    int32_t port;      /* 580: the service port */
    int32_t httpPort;  /* 584 */
    int32_t httpsPort; /* 588 */
    uint8_t reserved592[128];
} ONDREL_LAN_ANSWER;

/* ---- Callbacks ------------------------------------------------------------------------------------------ */

/* A lost link of a login: (login, 0, 0, user), on the library's event thread. */
typedef void(ONDREL_CALL *OndrelDisconnectCallback)(int32_t login, int32_t reserved1, int32_t reserved2, void *user);
/* One video frame of a stream, in the maker's private framing (a 16-byte header 00 00 01 FC before
 * a key frame, an 8-byte header 00 00 01 FD before any other, each followed by the frame's Annex-B
 * access unit), with its frame information. The data lives only during the call; the result is
 * not used. */
typedef int32_t(ONDREL_CALL *OndrelDataCallback)(int32_t stream, const ONDREL_FRAME_INFO *info, const uint8_t *data,
                                                 int32_t length, void *user);

/* ---- Operations ------------------------------------------------------------------------------------------ */

/* Starts the library; 1. */
int32_t ONDREL_CALL ONDREL_Init(void);
/* Ends every login and stream and joins the library's threads; 1. */
int32_t ONDREL_CALL ONDREL_Cleanup(void);
/* The callback that hears of lost links (null: none); 1. */
int32_t ONDREL_CALL ONDREL_SetDisconnectCallback(OndrelDisconnectCallback callback, void *user);
/* The wait of every connection attempt and how many attempts a login makes; recorded with each
 * login. 1. */
int32_t ONDREL_CALL ONDREL_SetConnectTime(int32_t waitMs, int32_t tries);

/* A login handle, or a failure (see Conventions). The three words after the password must be 0.
 * A device that is not reached answers after the connect waits of every try (scaled by the
 * world). */
int32_t ONDREL_CALL ONDREL_Login(const char *address, int32_t port, const char *user, const char *password,
                                 int32_t reserved1, int32_t reserved2, int32_t reserved3, int32_t *error);
/* 1; the login's streams end with it. */
int32_t ONDREL_CALL ONDREL_Logout(int32_t login);

/* The three reads (see Conventions): device information (command 0), configuration (0, 11) and
 * parameters (46). The channel is -1 for the device. */
int32_t ONDREL_CALL ONDREL_GetDeviceInfo(int32_t login, int32_t command, int32_t channel, void *buffer, int32_t size,
                                         int32_t *returned);
int32_t ONDREL_CALL ONDREL_GetConfig(int32_t login, int32_t command, int32_t channel, void *buffer, int32_t size,
                                     int32_t *returned);
int32_t ONDREL_CALL ONDREL_GetParameter(int32_t login, int32_t command, int32_t channel, void *buffer, int32_t size,
                                        int32_t *returned);

/* A stream handle whose frames reach `callback` on the stream's thread, or a failure code. */
int32_t ONDREL_CALL ONDREL_StartRealPlay(int32_t login, const ONDREL_REALPLAY_REQUEST *request,
                                         OndrelDataCallback callback, void *user);
/* 1 (see Conventions for when it returns). */
int32_t ONDREL_CALL ONDREL_StopRealPlay(int32_t stream);
/* The next frame of the login's streams of that channel and stream type is a key frame; 1. */
int32_t ONDREL_CALL ONDREL_MakeKeyFrame(int32_t login, int32_t channel, int32_t streamType);

/* A PTZ command; `stop` 1 ends a continuous move. 1. */
int32_t ONDREL_CALL ONDREL_PTZControl(int32_t login, int32_t channel, const ONDREL_PTZ_BLOCK *block, uint8_t stop);
/* 0 on success. Action 0 reboots the device (its links drop for its reboot time), 2 clears its log,
 * 5 sets its clock from the 60-byte block (data and size required; any other size is refused). */
int32_t ONDREL_CALL ONDREL_DeviceControl(int32_t login, int32_t action, const void *data, int32_t size);
/* Alarm listening of a login on and off; 1. */
int32_t ONDREL_CALL ONDREL_StartAlarm(int32_t login);
int32_t ONDREL_CALL ONDREL_StopAlarm(int32_t login);

/* Looks for ONVIF devices for `waitMs` (scaled by the world) and writes at most `count` answers;
 * 1 with *found set, or 0 (null arguments, count of 0 or less, not initialised). *found is the
 * number of answers written, unless the world scripts more (sim/onvif_script.h). */
int32_t ONDREL_CALL ONDREL_SearchDevice(ONDREL_LAN_ANSWER *answers, int32_t count, int32_t *found, int32_t waitMs);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_ONDREL_H */
