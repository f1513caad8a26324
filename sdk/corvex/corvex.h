/*
 * Corvex: our stand-in for the maker's device network SDK, as far as TavroClient uses it.
 *
 * It answers from the simulated device world (sdk/sim): every "device" is an object in this process
 * at a loopback address; the stand-in opens no socket. Everything below that the library does not
 * fix itself (names of the operations, record layouts beyond the offsets the library reads, command
 * and error numbers) is this stand-in's own and documented here.
 *
 * Conventions
 * - Results: handles are 1..INT32_MAX and are reused only after their release; each kind (login,
 *   stream, playback or download, talk, upgrade) is numbered on its own. Operations that
 *   return a handle or a yes/no answer return 0 on failure; operations that return a count or a
 *   result code return the (negative) CORVEX_ERR_* code on failure. In both cases
 *   CORVEX_GetLastError gives the code on the calling thread (each thread has its own last error;
 *   a successful call sets it to 0).
 * - Threads: the callbacks run on the SDK's threads, never on the caller's: one event thread
 *   (disconnects, reconnects, messages), one thread per live stream, playback, download, talk and
 *   upgrade, and a search thread during CORVEX_SearchDeviceByCallback. A stop, logout, clean-up or
 *   callback unregistration returns only when no SDK thread is inside the callback concerned any
 *   more, and none is called after it (a call made from inside a callback does not wait for that
 *   callback itself).
 * - Scripted answers: the simulated world can make the next call of an operation answer a given
 *   value with a given last error instead of doing its work (World::AnswerNext), e.g. a log query
 *   that answers 0 while the last error stays 0.
 * - Waits: the wait arguments (ms) bound how long a call may take when the device does not answer;
 *   a device whose link is down makes the call wait that long and fail with CORVEX_ERR_TIMEOUT.
 * - Texts are zero-terminated, in the local 8-bit encoding.
 * - All records are little-endian with natural alignment; their sizes are fixed (see the
 *   CORVEX_*_SIZE values) and checked by the stand-in's tests.
 */
#ifndef TAVRO_SDK_CORVEX_H
#define TAVRO_SDK_CORVEX_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define CORVEX_CALL __stdcall
#else
#define CORVEX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes (CORVEX_GetLastError, and the results of the code-returning operations) ----- */
#define CORVEX_OK 0                         /* last error after a successful call */
#define CORVEX_ERR_NOT_INIT (-10001)        /* CORVEX_Init was not called */
#define CORVEX_ERR_BAD_ARGUMENT (-10002)    /* bad argument, unknown handle, buffer too small */
#define CORVEX_ERR_TIMEOUT (-10005)         /* the device did not answer within the wait */
#define CORVEX_ERR_NO_SUCH_DEVICE (-10007)  /* no device with that serial or cloud id */
#define CORVEX_ERR_UNKNOWN_COMMAND (-11000) /* a configuration command or query the device lacks */
#define CORVEX_ERR_UNKNOWN_NAME (-11001)    /* a JSON configuration name the device lacks */
#define CORVEX_ERR_CHANNEL (-11200)         /* no such channel (or stream) on the device */
#define CORVEX_ERR_NO_RECORD (-11202)       /* no such recording on the device */
#define CORVEX_ERR_PASSWORD (-11301)        /* wrong password */
#define CORVEX_ERR_NO_USER (-11302)         /* no such account on the device */
#define CORVEX_ERR_LOCKED (-11303)          /* the account is locked (too many wrong passwords) */
#define CORVEX_ERR_BLACKLISTED (-11304)     /* the account is blacklisted */
#define CORVEX_ERR_UNREACHABLE (-11307)     /* nothing answers at that address and port */
#define CORVEX_ERR_TOO_MANY_LOGINS (-11400) /* the device's login limit is reached */
#define CORVEX_ERR_NET_PASSWORD (-11404)    /* configuration without login: credentials refused */

/* ---- Records --------------------------------------------------------------------------------- */

/* Login answer, filled by CORVEX_Login (zero it first). */
#define CORVEX_LOGIN_ANSWER_SIZE 832
typedef struct CORVEX_LOGIN_ANSWER {
    char reserved0[224];
    char serial[64];       /* 224: serial number */
    int32_t videoChannels; /* 288: analogue video channels */
    int32_t reserved292;
    int32_t alarmInputs;  /* 296 */
    int32_t alarmOutputs; /* 300 */
    char reserved304[20];
    int32_t digitalChannels; /* 324: network channels of a recorder */
    int32_t reserved328;
    int32_t deviceType;  /* 332: the device's kind number (as the world gives it) */
    char deviceText[64]; /* 336: model text */
    char reserved400[44];
    char diagnostic[128]; /* 444: after a failed login, why it failed */
    char reserved572[256];
    int32_t loginOption; /* 828: input; 1000 marks a maintenance login of a vendor-10 device
                            (recorded, otherwise the same as any login) */
} CORVEX_LOGIN_ANSWER;

/* Login kinds (last argument of CORVEX_Login). */
#define CORVEX_LOGIN_ADDRESS 0  /* address and port */
#define CORVEX_LOGIN_SECOND 1   /* address and port; a further login of a logged-in device (upgrade) */
#define CORVEX_LOGIN_SERIAL 2   /* through the cloud by serial number; the port is ignored */
#define CORVEX_LOGIN_CLOUD_ID 6 /* through the cloud by cloud id (the serial when the device has none) */

/* Real-play request: five 32-bit words. */
typedef struct CORVEX_REALPLAY_REQUEST {
    int32_t channel;    /* 0-based */
    int32_t streamType; /* 0 main stream, 1 sub stream */
    int32_t reserved[3];
} CORVEX_REALPLAY_REQUEST;

/*
 * Stream data. A live stream, a playback and a download carry the device's private framing
 * (multi-byte numbers little-endian): every frame is a header, then its payload:
 *   key frame     00 00 01 FC, byte 4: bits 0-3 codec (2 H.264, 5 H.265), bits 4-5 bits 8-9 of
 *                 width / 8, bits 6-7 bits 8-9 of height / 8; byte 5: frame rate (bits 0-4);
 *                 byte 6: width / 8 (bits 0-7); byte 7: height / 8 (bits 0-7); bytes 8-11 the time
 *                 second | minute << 6 | hour << 12 | day << 17 | month << 22 | (year - 2000) << 26
 *                 (local); bytes 12-15 payload length; 16 bytes
 *   other frame   00 00 01 FD, bytes 4-7 payload length; 8 bytes
 *   audio frame   00 00 01 FA, byte 4: 0x0E (G.711 A-law), byte 5: 0x02, bytes 6-7 payload length
 *                 (8000 Hz mono, one byte per sample); 8 bytes
 *   information   00 00 01 F9, byte 4: kind (CORVEX_INFO_*), byte 5: 0, bytes 6-7 payload length;
 *   frame         8 bytes
 * The video payload is one access unit of an H.264 or H.265 elementary stream with start codes;
 * every key frame carries the parameter sets.
 *
 * Live streams:
 * - A live stream starts with a key frame; frames made while no data callback is set are not
 *   sent, and the stream goes on with a key frame once one is set again.
 * - A key frame's time word is the host's local clock when the frame is sent (the simulated world
 *   has no clock of its own: its recordings, logs and alarms are stamped from the same clock).
 * - After each key frame come two information frames: first CORVEX_INFO_DEVICE, then
 *   CORVEX_INFO_TITLE (a payload above and one below 127 bytes).
 * - A fisheye camera announces its lens after the stream's second video frame and then every few
 *   seconds: CORVEX_INFO_LENS (40 bytes: byte 1 the lens type, 0 none; five little-endian 16-bit
 *   lens values from byte 2) and CORVEX_INFO_RECTANGLES (64 bytes: byte 1 the count, from byte 4
 *   rectangles of four little-endian 16-bit values in 8192 x 8192 space).
 * - A device with audio sends, after each video frame, every whole audio frame of 320 samples
 *   (40 ms) that its audio of 8000 samples a second has filled by then, at any frame rate.
 * - The world's stream controls (sim/world.h) can switch a stream's codec, cut a frame short, send
 *   a key frame with frame rate 0 or an oversized audio frame, and cut the stream into blocks.
 * Playbacks and downloads carry video frames only.
 *
 * Each call of a data callback normally carries one frame whole, and its data type argument tells
 * the frame's kind. A stream that the world cuts into blocks of a fixed size hands over blocks
 * that begin and end anywhere in the frames, with the data type CORVEX_DATA_BLOCK.
 */
#define CORVEX_DATA_BLOCK 0 /* a block cut anywhere from the stream (any frame kinds, frames split) */
#define CORVEX_DATA_VIDEO 1 /* key or other video frame */
#define CORVEX_DATA_AUDIO 2 /* audio frame */
#define CORVEX_DATA_INFO 3  /* information frame */

/* Information-frame kinds (byte 4 of the header) of the live streams. Both differ from the kinds a
 * fisheye lens announces itself with to the player (4 lens parameters, 8 display rectangles). */
#define CORVEX_INFO_DEVICE                                                                         \
    0x12 /* CORVEX_INFO_DEVICE_SIZE bytes: the zero-padded text                                    \
            "serial=S;model=M;firmware=F;channel=C;stream=T;frame=N" (C the 0-based channel, T the \
            stream type, N the number in the stream of the key frame it follows) */
#define CORVEX_INFO_TITLE                                                                                          \
    0x11                         /* CORVEX_INFO_TITLE_SIZE bytes: the zero-padded on-screen title "NAME CHnn" (the \
                                    device's name and the 1-based channel, cut to 39 bytes) */
#define CORVEX_INFO_LENS 4       /* fisheye lens parameters, 40 bytes */
#define CORVEX_INFO_RECTANGLES 8 /* fisheye display rectangles, 64 bytes */
#define CORVEX_INFO_DEVICE_SIZE 200
#define CORVEX_INFO_TITLE_SIZE 40

/* Samples (= bytes) of a live stream's regular audio frame: 40 ms at 8000 Hz. */
#define CORVEX_AUDIO_FRAME_SAMPLES 320

/* Frame codec numbers in byte 4 of a key frame header. */
#define CORVEX_CODEC_H264 2
#define CORVEX_CODEC_H265 5

/* Device message (CORVEX_SetMessageCallback): message type 1 carries this 172-byte alarm block. */
#define CORVEX_MSG_ALARM 1
#define CORVEX_MSG_DEVICE 2 /* a device notice other than an alarm; its data is the device's */
#define CORVEX_ALARM_BLOCK_SIZE 172
typedef struct CORVEX_ALARM_BLOCK {
    int32_t channel; /* word 0: 0-based channel or alarm input */
    int32_t event;   /* word 1: event code, CORVEX_EVENT_* */
    int32_t state;   /* word 2: 1 began, 0 ended */
    int32_t year;    /* words 3-9: when, local time */
    int32_t month;
    int32_t day;
    int32_t weekday; /* 0 Sunday */
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t values[33]; /* words 10-42: further values of the event (0 when none) */
} CORVEX_ALARM_BLOCK;

/* Event codes of the alarm block. */
#define CORVEX_EVENT_LOCAL_ALARM 1 /* alarm input of the device */
#define CORVEX_EVENT_NET_ALARM 2   /* alarm input over the network */
#define CORVEX_EVENT_MANUAL_ALARM 3
#define CORVEX_EVENT_MOTION 4
#define CORVEX_EVENT_VIDEO_LOSS 5
#define CORVEX_EVENT_BLIND 6
#define CORVEX_EVENT_STORAGE_FAILURE 11
#define CORVEX_EVENT_STORAGE_LOW_SPACE 12
#define CORVEX_EVENT_ANALYSIS 25 /* an analysis rule fired */
#define CORVEX_EVENT_PERSON 34   /* a person was detected */

/* Reconnect callback events. */
#define CORVEX_RECONNECT_RESTORED 1 /* the link of the login is back */

/*
 * Configuration commands with a meaning in this stand-in (CORVEX_GetDevConfig and _SetDevConfig).
 * A device answers every other command too: with the block last written to it for that command
 * and channel, else with zeros of the requested size. A read of a stored block into a smaller
 * buffer fails with CORVEX_ERR_BAD_ARGUMENT.
 */
#define CORVEX_CMD_SYSTEM_FUNCTION                                                              \
    9                               /* 202 bytes: byte 16 alarm outputs present, 34 motion      \
                                       detection, 170 fisheye lens, 178 status block available, \
                                       201 volume control */
#define CORVEX_CMD_STREAM_PARAM 145 /* 264 bytes per channel: word at 32 the lens parameter */
#define CORVEX_CMD_LANGUAGE 164     /* 4 bytes: user-interface language code (set) */
#define CORVEX_CMD_FISHEYE_MODE 224 /* 64 bytes: word 0 mount, word 4 display mode */
#define CORVEX_CMD_CLOCK                                                               \
    244                       /* 32 bytes, set: eight words year, month, day, 0, hour, \
                                 minute, second, 0 (UTC); a bad date fails with        \
                                 CORVEX_ERR_BAD_ARGUMENT */
#define CORVEX_CMD_STATUS 275 /* 232 bytes: model text at 0, firmware version text at 168 */

/* Sub-codes of CORVEX_QueryDevState; each writes one 32-bit answer word into the buffer. */
#define CORVEX_QUERY_LINK 1    /* 1 when the device's link is healthy */
#define CORVEX_QUERY_STORAGE 2 /* 1 when the device's storage works */
#define CORVEX_QUERY_CLOUD 7   /* 1 when the device is registered with the cloud */

/* Device control actions (CORVEX_ControlDevice). */
#define CORVEX_CONTROL_REBOOT 0    /* the links drop at once and return when the device is up again */
#define CORVEX_CONTROL_CLEAR_LOG 1 /* the log is emptied; one "ClearLog" entry remains */

/* Time condition of file searches and of playback and download by time (96 bytes). */
typedef struct CORVEX_TIME_CONDITION {
    int32_t channel;  /* 0-based */
    int32_t fileType; /* 0 all, 1 alarm ([A]), 2 motion ([M]), 3 timed ([R]), 4 manual ([H]) */
    int32_t begin[6]; /* year, month, day, hour, minute, second (local) */
    int32_t end[6];
    char fileName[32]; /* CORVEX_GetFileByTime writes the name of the file it creates here */
    int32_t reserved[2];
} CORVEX_TIME_CONDITION;

/* A recording on the device (188 bytes). */
#define CORVEX_FILE_RECORD_SIZE 188
typedef struct CORVEX_FILE_RECORD {
    int32_t channel;
    int32_t sizeKb;     /* file size in KiB */
    char fileName[108]; /* e.g. "ch01_20240102100000_20240102105000[R].h264": the tags [R], [M],
                           [H] and [A] mark timed, motion, manual and alarm recordings; a
                           recording may carry several tags, or none */
    int32_t begin[8];   /* year, month, day, weekday, hour, minute, second, daylight flag (local) */
    int32_t end[8];
    int32_t recordId; /* the device's number of the recording */
    int32_t reserved184;
} CORVEX_FILE_RECORD;
#define CORVEX_MAX_FILES_PER_FIND 64 /* CORVEX_FindFile returns at most this many per call */

/* Play control actions (CORVEX_PlayBackControl). */
#define CORVEX_PLAY_PAUSE 0
#define CORVEX_PLAY_RESUME 1
#define CORVEX_PLAY_SEEK 2 /* value: seconds from the begin of the file or time span */
#define CORVEX_PLAY_FAST 3 /* value: level 0 (normal speed) to 3 (8 times) */
#define CORVEX_PLAY_SLOW 4 /* value: level 0 (normal speed) to 3 (one eighth) */

/* Device-log query condition (72 bytes). */
typedef struct CORVEX_LOG_CONDITION {
    int32_t logType;  /* 0 all; else one category: 1 system, 2 configuration, 3 storage, 4 events,
                         5 record, 6 account, 7 file, 8 other */
    int32_t position; /* first log position to return */
    int32_t begin[8]; /* year, month, day, weekday, hour, minute, second, reserved (local); a year
                         of 0 leaves the begin open */
    int32_t end[8];   /* the same; a year of 0 leaves the end open */
} CORVEX_LOG_CONDITION;

/* One entry of the device log (160 bytes). */
typedef struct CORVEX_LOG_ENTRY {
    char type[24];   /* the entry's kind, e.g. "SaveConfig", "LogIn", "EventStart" */
    char user[32];   /* who caused it */
    char data[68];   /* the entry's data text */
    int32_t time[8]; /* year, month, day, weekday, hour, minute, second, reserved (local) */
    int32_t position;
} CORVEX_LOG_ENTRY;

#define CORVEX_LOG_RESULT_SIZE 20484
#define CORVEX_LOG_PAGE 128
typedef struct CORVEX_LOG_RESULT {
    int32_t count;
    CORVEX_LOG_ENTRY entries[CORVEX_LOG_PAGE];
} CORVEX_LOG_RESULT;

/* One answer of a LAN search (560 bytes; CORVEX_SearchDevice returns arrays of them). */
#define CORVEX_LAN_ANSWER_SIZE 560
#define CORVEX_LAN_BUFFER_SIZE 280000 /* room for 500 answers */
typedef struct CORVEX_LAN_ANSWER {
    char name[64];          /* 0 */
    uint8_t address[4];     /* 64: IPv4, first octet first */
    uint8_t mask[4];        /* 68 */
    uint8_t gateway[4];     /* 72 */
    char model[32];         /* 76 */
    char firmware[64];      /* 108: firmware version; empty when the device does not report it */
    char buildDate[64];     /* 172: firmware build date */
    int32_t httpPort;       /* 236 */
    int32_t port;           /* 240: login port */
    int32_t sslPort;        /* 244 */
    int32_t udpPort;        /* 248 */
    int32_t maxConnections; /* 252 */
    int32_t reserved256;
    int32_t netMode;    /* 260 */
    int32_t deviceKind; /* 264 */
    uint8_t dhcp;       /* 268 */
    char mac[32];       /* 269: "xx:xx:xx:xx:xx:xx" */
    char serial[32];    /* 301: empty when the device has none */
    char reserved333[227];
} CORVEX_LAN_ANSWER;

/* Network block of a configuration without login (400 bytes, CORVEX_SetConfigNoLogin type 20):
 * the device with the MAC text at 109 takes the address, mask, gateway and ports when the user
 * and password at 141 and 205 are its own. */
#define CORVEX_NET_BLOCK_SIZE 400
#define CORVEX_NOLOGIN_NETWORK 20
typedef struct CORVEX_NET_BLOCK {
    char name[64];          /* 0 */
    uint32_t address;       /* 64: IPv4 in network order (first octet in the lowest byte) */
    uint32_t mask;          /* 68 */
    uint32_t gateway;       /* 72 */
    int32_t httpPort;       /* 76 */
    int32_t port;           /* 80 */
    int32_t sslPort;        /* 84 */
    int32_t udpPort;        /* 88 */
    int32_t maxConnections; /* 92 */
    int32_t reserved96;
    int32_t netMode; /* 100 */
    int32_t reserved104;
    uint8_t dhcp;      /* 108 */
    char mac[32];      /* 109: MAC text of the device to change */
    char user[64];     /* 141 */
    char password[64]; /* 205 */
    char hostMac[32];  /* 269: MAC text of the PC's interface (recorded) */
    char reserved301[3];
    int32_t flag; /* 304 */
    char reserved308[92];
} CORVEX_NET_BLOCK;

/* Upgrade states (CORVEX_GetUpgradeState). */
#define CORVEX_UPGRADE_DONE 1 /* the firmware is in; the device reboots */
#define CORVEX_UPGRADE_RUNNING 2
#define CORVEX_UPGRADE_ENDED 3 /* stopped or failed */

/* ---- Callbacks (all called on SDK threads) ----------------------------------------------------- */

/* A login lost its link; the SDK keeps the login and reports its return by the reconnect callback. */
typedef void(CORVEX_CALL *CorvexDisconnectCallback)(int32_t login, const char *address, int32_t port, void *user);
/* event: CORVEX_RECONNECT_RESTORED; value: how often this login's link came back so far (1, 2 ...). */
typedef void(CORVEX_CALL *CorvexReconnectCallback)(int32_t login, int32_t event, int32_t value, void *user);
/* A device message of a login that listens for alarms (CORVEX_StartAlarmListen). The data is valid
 * during the call. The result is not used. */
typedef int32_t(CORVEX_CALL *CorvexMessageCallback)(int32_t login, const char *data, uint32_t length, void *user,
                                                    int32_t type);
/* One frame of a live stream or playback (see Stream data). The result is not used. */
typedef int32_t(CORVEX_CALL *CorvexDataCallback)(int32_t handle, int32_t dataType, const unsigned char *data,
                                                 int32_t length, void *user);
/* Playback and download progress in bytes of the stream (framing included): the total of the file
 * or span and how much of it has been sent, after each second of recorded video (a seek moves the
 * position with it); position -1 once, when the last frame has been sent (a download's file is
 * complete by then). Nothing is reported after a stop. A total above INT32_MAX is reported in the
 * smallest power-of-two multiple of bytes in which it fits (both values alike). The world can
 * scale both values up and stall a transfer (sim/world.h, record controls). */
typedef void(CORVEX_CALL *CorvexPosCallback)(int32_t handle, int32_t total, int32_t position, void *user);
/* Audio from the device during a talk: 40 ms frames, 8-byte header 00 00 01 FA 0E 02 and the
 * 16-bit length, then G.711 A-law samples; kind: 14 (A-law). */
typedef void(CORVEX_CALL *CorvexTalkCallback)(int32_t talk, const char *data, int32_t length, char kind, void *user);
/* Upgrade progress: total bytes and bytes sent; sent -1 when the device has taken the whole file. */
typedef void(CORVEX_CALL *CorvexUpgradeCallback)(int32_t login, int32_t upgrade, int32_t total, int32_t sent,
                                                 void *user);
/* One answer of CORVEX_SearchDeviceByCallback; the callback may change the answer it is given. */
typedef void(CORVEX_CALL *CorvexSearchCallback)(CORVEX_LAN_ANSWER *answer, void *user);

/* ---- Life cycle ---------------------------------------------------------------------------------- */

/* Starts the SDK (again) with the disconnect callback; 1. Counted, as is every clean-up. */
int32_t CORVEX_CALL CORVEX_Init(CorvexDisconnectCallback callback, void *user);
/* Ends every login, stream and transfer (their callbacks have ended when it returns); 1. */
int32_t CORVEX_CALL CORVEX_Cleanup(void);
/* Cloud server address used by serial and cloud-id logins (recorded); 1. */
int32_t CORVEX_CALL CORVEX_SetServerAddress(const char *address);
/* A null callback unregisters; 1. */
int32_t CORVEX_CALL CORVEX_SetMessageCallback(CorvexMessageCallback callback, void *user);
int32_t CORVEX_CALL CORVEX_SetReconnectCallback(CorvexReconnectCallback callback, void *user);
/* Connect time-out and tries of the next logins: a login to a silent device waits waitMs x tries,
 * a stream start on a login whose link is down waits waitMs. 1. Until set: 3000 ms, 1 try. */
int32_t CORVEX_CALL CORVEX_SetConnectTime(int32_t waitMs, int32_t tries);
/* The calling thread's code of its last failed call (0 after a success). */
int32_t CORVEX_CALL CORVEX_GetLastError(void);

/* ---- Login ----------------------------------------------------------------------------------------- */

/* address: the device's IPv4 text (kinds 0, 1), serial (2) or cloud id (6). Returns the login
 * handle and fills the answer; on failure 0, *error (when given) and the last error hold the code
 * and the answer's diagnostic text says why. */
int32_t CORVEX_CALL CORVEX_Login(const char *address, uint16_t port, const char *user, const char *password,
                                 CORVEX_LOGIN_ANSWER *answer, int32_t *error, int32_t kind);
/* 1; the login's streams, talks and transfers end with it. */
int32_t CORVEX_CALL CORVEX_Logout(int32_t login);

/* ---- Live video, key frames, alarms ------------------------------------------------------------------- */

/* Stream handle, or 0. Frames flow once a data callback is set. */
int32_t CORVEX_CALL CORVEX_StartRealPlay(int32_t login, const CORVEX_REALPLAY_REQUEST *request);
/* 1. */
int32_t CORVEX_CALL CORVEX_StopRealPlay(int32_t stream);
/* A null callback unregisters; 1. */
int32_t CORVEX_CALL CORVEX_SetRealDataCallback(int32_t stream, CorvexDataCallback callback, void *user);
/* The next frame of the login's streams of that channel and type is a key frame; 1. */
int32_t CORVEX_CALL CORVEX_MakeKeyFrame(int32_t login, int32_t channel, int32_t streamType);
/* Alarm messages of the login start or stop; 1. */
int32_t CORVEX_CALL CORVEX_StartAlarmListen(int32_t login);
int32_t CORVEX_CALL CORVEX_StopAlarmListen(int32_t login);

/* ---- Configuration -------------------------------------------------------------------------------------- */

/* 1 and *bytesReturned (when given) the size of the block; or a negative code. channel -1: the device. */
int32_t CORVEX_CALL CORVEX_GetDevConfig(int32_t login, uint32_t command, int32_t channel, void *buffer, uint32_t size,
                                        int32_t *bytesReturned, int32_t waitMs);
/* 1 or a negative code. */
int32_t CORVEX_CALL CORVEX_SetDevConfig(int32_t login, uint32_t command, int32_t channel, const void *buffer,
                                        uint32_t size, int32_t waitMs);
/* JSON configuration by name. The answer text is
 *   {"Name": name, "Ret": 100, "SessionID": "0x%08X" (the login), name: value}
 * where value is the device's value of that name; for a channel of 0 or more, a per-channel array
 * value is cut to the one element of that channel. The command is recorded only (1042 reads, 1360
 * reads a rule limit, 1040 writes). Returns 1, or a negative code (CORVEX_ERR_UNKNOWN_NAME for a
 * name the device lacks, CORVEX_ERR_BAD_ARGUMENT when the answer does not fit). */
int32_t CORVEX_CALL CORVEX_GetDevConfig_JsonV2(int32_t login, const char *name, uint32_t command, int32_t channel,
                                               char *buffer, int32_t size, int32_t *bytesReturned, int32_t waitMs);
/* Stores the JSON value of `text` under the name; 1, or CORVEX_ERR_BAD_ARGUMENT when it does not parse. */
int32_t CORVEX_CALL CORVEX_SetDevConfig_JsonV2(int32_t login, const char *name, uint32_t command, int32_t channel,
                                               const char *text, int32_t length, int32_t waitMs);
/* A channel ability by name, answered as CORVEX_GetDevConfig_JsonV2 does; 1 or a negative code
 * (CORVEX_ERR_CHANNEL for a channel the device lacks). */
int32_t CORVEX_CALL CORVEX_GetChannelAbility_Json(int32_t login, const char *name, int32_t channel, char *buffer,
                                                  int32_t size, int32_t waitMs);
/* A state query (CORVEX_QUERY_*): writes one 32-bit answer word into the buffer; returns 1 when
 * the answer is non-zero, 0 when it is zero or the query failed (last error tells which). */
int32_t CORVEX_CALL CORVEX_QueryDevState(int32_t login, void *buffer, int32_t subCode, int32_t waitMs);
/* Configuration of a device found on the LAN, without login. Only type CORVEX_NOLOGIN_NETWORK with
 * a CORVEX_NET_BLOCK: 1, or a negative code (CORVEX_ERR_NET_PASSWORD for refused credentials,
 * CORVEX_ERR_TIMEOUT when no device has the MAC, CORVEX_ERR_BAD_ARGUMENT for an address outside
 * 127.0.0.0/8 or one in use). The device keeps its logins. The words at 96 and 104 are ignored.
 * The last block received is kept for tests (SdkCounters::lastBlocks). */
int32_t CORVEX_CALL CORVEX_SetConfigNoLogin(int32_t type, int32_t reserved, void *block, int32_t size, int32_t waitMs);
/* CORVEX_CONTROL_*; 1. */
int32_t CORVEX_CALL CORVEX_ControlDevice(int32_t login, int32_t action, int32_t waitMs);
/* Up to 128 entries from the condition's position on, oldest first; 1, or 0 on failure. */
int32_t CORVEX_CALL CORVEX_FindDevLog(int32_t login, const CORVEX_LOG_CONDITION *condition, CORVEX_LOG_RESULT *result,
                                      int32_t size, int32_t waitMs);

/* ---- PTZ (1, or 0 for a channel the device lacks) --------------------------------------------------------- */

/* Moves, zoom, focus and iris (commands 0-13) at a speed; stop 1 ends a continuous move. */
int32_t CORVEX_CALL CORVEX_PTZControl(int32_t login, int32_t channel, int32_t command, int32_t stop, int32_t speed);
/* The four-value command: values p0, p1, p2 and the stop flag. */
int32_t CORVEX_CALL CORVEX_PTZControlValues(int32_t login, int32_t channel, const int32_t values[4]);
/* Presets, tours and the other commands with three values. */
int32_t CORVEX_CALL CORVEX_PTZControlEx(int32_t login, int32_t channel, int32_t command, int32_t p0, int32_t p1,
                                        int32_t p2, int32_t stop);

/* ---- Talk --------------------------------------------------------------------------------------------------- */

/* Talk handle, or 0; the device's audio arrives through the callback on the talk's own thread, one
 * frame every 40 ms while the device is reachable (and blocks that the simulated world injects,
 * sim/world.h, Talk). */
int32_t CORVEX_CALL CORVEX_StartTalk(int32_t login, CorvexTalkCallback callback, void *user);
/* Hands one frame to the device; the number of bytes taken, or 0 (a length of 0 or less, an unknown
 * talk, a device out of reach). The world records every frame taken. */
int32_t CORVEX_CALL CORVEX_SendTalkData(int32_t talk, const char *data, int32_t length);
/* 1, once no talk callback runs any more and none follows; 0 for an unknown talk, or when the world
 * armed a failure (the talk then goes on). */
int32_t CORVEX_CALL CORVEX_StopTalk(int32_t talk);

/* ---- Recordings ----------------------------------------------------------------------------------------------- */

/* Recordings of the condition's channel and type that overlap its span (end after its begin, start
 * before its end), in start order: 1 and *count (at most CORVEX_MAX_FILES_PER_FIND and at most
 * size / 188), or a negative code. A record's name carries the recording's tags; the file type
 * selects the records whose tags include its mark. The size is in KiB. The wait bounds how long a
 * search may sit in the world's search hold; it then fails with CORVEX_ERR_TIMEOUT (as it does
 * when the login ends or the SDK is cleaned up while it waits). */
int32_t CORVEX_CALL CORVEX_FindFile(int32_t login, const CORVEX_TIME_CONDITION *condition, CORVEX_FILE_RECORD *files,
                                    int32_t size, int32_t *count, int32_t waitMs);
/* Plays one recording (found by CORVEX_FindFile; the channel and name must match): its frames
 * through the data callback at the recording's frame rate, each key frame's time word the time in
 * the recording, and the position through the position callback; both get the one user value. */
int32_t CORVEX_CALL CORVEX_PlayBackByName(int32_t login, const CORVEX_FILE_RECORD *file, CorvexPosCallback pos,
                                          CorvexDataCallback data, void *user);
/* Plays what the channel recorded of the condition's span (channel, begin, end), the recorded parts
 * one after the other: frame times lie inside the recordings. 0 (CORVEX_ERR_NO_RECORD) when nothing
 * of the span was recorded. */
int32_t CORVEX_CALL CORVEX_PlayBackByTime(int32_t login, const CORVEX_TIME_CONDITION *condition,
                                          CorvexDataCallback data, void *dataUser, CorvexPosCallback pos,
                                          void *posUser);
/* CORVEX_PLAY_*; 1, or 0. The stream follows: a pause holds the frames and the positions, a resume
 * goes on where it stopped, a seek goes on at the key frame before the second `value` of the file
 * or span (counted from its begin; beyond its end fails), and a speed level changes the frame rate.
 * The reserved value is recorded only. A seek can be armed to fail on its own with the world's
 * FailNext(SdkCall::CorvexPlayBackControlSeek, code). */
int32_t CORVEX_CALL CORVEX_PlayBackControl(int32_t play, int32_t action, int32_t value, int32_t reserved);
/* 1. Returns when no callback of the playback runs any more, and none is called after it. */
int32_t CORVEX_CALL CORVEX_StopPlayBack(int32_t play);
/* Downloads one recording into the local file (created or truncated; the frames in the private
 * framing, back to back) at 64 times real time; positions as for a playback, -1 when the file is
 * complete. */
int32_t CORVEX_CALL CORVEX_GetFileByName(int32_t login, const CORVEX_FILE_RECORD *file, const char *localPath,
                                         CorvexPosCallback pos, void *user, int32_t reserved);
/* Downloads what the channel recorded of the span into a new file in the folder and writes its
 * name, zero-terminated, into the condition's fileName: "CC_yyyyMMddhhmmss.h264" (or .h265) from the
 * 1-based channel and the span's begin, with "_1", "_2", ... before the extension when a file of
 * that name exists (never more than 31 bytes; an existing file is never overwritten). flag:
 * recorded only. */
int32_t CORVEX_CALL CORVEX_GetFileByTime(int32_t login, CORVEX_TIME_CONDITION *condition, const char *saveFolder,
                                         int32_t flag, CorvexPosCallback pos, void *user, int32_t reserved);
/* 1. Returns as CORVEX_StopPlayBack does. */
int32_t CORVEX_CALL CORVEX_StopGetFile(int32_t download);

/* ---- LAN search ------------------------------------------------------------------------------------------------ */

/* Waits the search time and fills the buffer with the answers of the maker's devices on the LAN,
 * as many whole answers as fit: 1 and *bytes, or 0. *bytes is a multiple of 560 unless the world
 * makes the set end in a part of an answer (world file "lanSearch": {"extraBytes": n}). */
int32_t CORVEX_CALL CORVEX_SearchDevice(char *buffer, int32_t size, int32_t *bytes, int32_t waitMs);
/* The same answers one by one through the callback, on the search thread, while the caller waits
 * the search time; 1. Every answer has been delivered when the call returns. A world may have the
 * answers come from several search threads at once ("lanSearch": {"threads": n}). */
int32_t CORVEX_CALL CORVEX_SearchDeviceByCallback(CorvexSearchCallback callback, void *user, int32_t waitMs);

/* ---- Firmware upgrade ----------------------------------------------------------------------------------------------
 */

/* Sends the firmware file to the device: upgrade handle, or 0 (CORVEX_ERR_BAD_ARGUMENT when the file
 * cannot be opened for reading, is not a regular file or is empty). The upgrade runs on a thread of
 * its own, which reads the file's bytes in chunks (about a tenth of the file each, one every 100 ms
 * divided by the world's wait scale) and reports through the callback after each chunk: total = the
 * file's size, sent = the bytes read so far (both in the smallest power-of-two multiple of bytes in
 * which the size fits INT32_MAX), state CORVEX_UPGRADE_RUNNING; then sent -1 once (the device has the
 * whole file), and after a further pause the device takes the file's name (without folder and
 * extension) as its firmware version, the state becomes CORVEX_UPGRADE_DONE, a last report gives
 * (total, total) and the device reboots. A failure ends it with state CORVEX_UPGRADE_ENDED and one
 * report (0, the code): CORVEX_ERR_TIMEOUT when the device's link is down, CORVEX_ERR_BAD_ARGUMENT
 * when the file cannot be read any more, or the world's FailNext(SdkCall::CorvexUpgradeTransfer, code)
 * halfway. The world can script the next upgrade of a device as a sequence of reports instead
 * (sim/world.h, ScriptUpgrade). CORVEX_CloseUpgradeHandle and CORVEX_Logout of the upgrade's login
 * stop it: once either returns, no callback of the upgrade runs or comes; either may be called from
 * inside the callback (it then does not wait for the callback itself). */
int32_t CORVEX_CALL CORVEX_Upgrade(int32_t login, const char *file, int32_t reserved, CorvexUpgradeCallback callback,
                                   void *user);
/* The second upgrade form (a firmware for the device's other processor); the same otherwise. */
int32_t CORVEX_CALL CORVEX_UpgradeEx(int32_t login, const char *file, int32_t reserved, CorvexUpgradeCallback callback,
                                     void *user);
/* The state of the upgrade's latest report (CORVEX_UPGRADE_*), or a negative code (an unknown or
 * closed handle: CORVEX_ERR_BAD_ARGUMENT). */
int32_t CORVEX_CALL CORVEX_GetUpgradeState(int32_t upgrade);
/* Stops the upgrade when it runs and releases the handle; 1, or 0 for an unknown handle. */
int32_t CORVEX_CALL CORVEX_CloseUpgradeHandle(int32_t upgrade);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_CORVEX_H */
