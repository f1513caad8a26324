/*
 * hcnet: our stand-in for HCCorvex, the network SDK of the Hikvision devices, as far as TavroClient
 * uses it: set-up, login and logout, live streams, key-frame requests and reboot.
 *
 * It answers from the simulated device world (sdk/sim): a device of vendor 2 at a loopback address.
 * The operation names are HCCorvex's; every record layout, code and number below is this
 * stand-in's own.
 *
 * Conventions
 * - Handles: login and stream handles count from 0, each kind on its own; a new handle is the
 *   lowest one not in use, so a handle value comes back as soon as its login or stream has ended.
 *   A failed login or stream start answers -1.
 * - Results: the other operations answer 1 (true) for success and 0 for failure. After a failure
 *   NET_DVR_GetLastError, kept per calling thread, gives its code (HCNET_ERR_*); after a success
 *   it gives HCNET_ERR_NONE.
 * - Channels count from 1: channel 1 is the device's first channel.
 * - Threads: each live stream calls its data callback on a thread of its own, never on the
 *   caller's. NET_DVR_StopRealPlay returns when no callback of the stream runs any more, and none
 *   is called after it (a stop made from inside the stream's own callback does not wait for that
 *   callback itself); the stream's handle is free again only then. A logout ends the login's
 *   streams the same way; NET_DVR_Cleanup ends every login and stream and joins every thread of
 *   the SDK.
 * - No disconnect callback: a device whose link is down is noticed only by the calls that reach
 *   it, which then fail with HCNET_ERR_TIMEOUT; its streams send nothing until the link is back.
 * - Every call is recorded in the device's call log of the world (SDK name "hcnet"). The world's
 *   FailNext(operation, code) makes the next call of an operation fail with that code as its last
 *   error, AnswerNext(operation, result, lastError) makes it answer `result` with that last error,
 *   and RefuseLogins(device, code) fails logins with the code as their last error.
 * - Records are little-endian with natural alignment; their sizes are fixed (HCNET_*_SIZE).
 */
#ifndef TAVRO_SDK_HCNET_H
#define TAVRO_SDK_HCNET_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define HCNET_CALL __stdcall
#else
#define HCNET_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes (NET_DVR_GetLastError) ----------------------------------------------------------- */
#define HCNET_ERR_NONE 0
#define HCNET_ERR_PASSWORD 1      /* wrong password */
#define HCNET_ERR_NO_PERMISSION 2 /* the account may not do this (a blacklisted account) */
#define HCNET_ERR_NOT_INIT 3      /* NET_DVR_Init was not called, or the SDK was cleaned up */
#define HCNET_ERR_CONNECT 7       /* nothing of this vendor answers at that address and port */
#define HCNET_ERR_TIMEOUT 14      /* the device did not answer within the wait (its link is down) */
#define HCNET_ERR_BAD_ARGUMENT 17 /* bad argument, unknown handle or a channel the device lacks */
#define HCNET_ERR_NO_USER 47      /* no such account on the device */
#define HCNET_ERR_USER_LOCKED 201 /* the account is locked */
#define HCNET_ERR_TOO_MANY 202    /* the device takes no more logins */

/* ---- Records ---------------------------------------------------------------------------------------- */

/* Login answer (80 bytes; NET_DVR_Login_V30 zeroes it and fills it on success). Each count is cut
 * to 255. */
#define HCNET_LOGIN_ANSWER_SIZE 80
typedef struct HCNET_LOGIN_ANSWER {
    uint8_t reserved0[48];
    uint8_t alarmInputs; /* 48: alarm inputs of the device */
    uint8_t reserved49[3];
    uint8_t analogChannels; /* 52: analogue video channels */
    uint8_t reserved53[2];
    uint8_t ipChannels; /* 55: network (IP) video channels */
    uint8_t reserved56[24];
} HCNET_LOGIN_ANSWER;

/* Live-stream request (20 bytes). */
#define HCNET_PREVIEW_REQUEST_SIZE 20
typedef struct HCNET_PREVIEW_REQUEST {
    int32_t channel;     /* 0: from 1 (analogue channels first, then the IP channels) */
    int32_t streamType;  /* 4: 0 main stream, 1 sub stream */
    int32_t reserved[3]; /* 8: 0 (no window is drawn into) */
} HCNET_PREVIEW_REQUEST;

/* ---- Callbacks ------------------------------------------------------------------------------------------ */

/* Live-stream data: the stream handle, the data type (HCNET_DATA_*), the bytes (valid during the
 * call only) and their length, and the user value given to NET_DVR_RealPlay_V30. */
typedef void(HCNET_CALL *HcnetRealDataCallback)(int32_t stream, uint32_t dataType, const uint8_t *data, uint32_t length,
                                                void *user);
/* A stream header block. This stand-in sends none: the players open the devices' streams with a
 * header of their own (container: elementary streams). */
#define HCNET_DATA_HEADER 1
/* One access unit of the channel's H.264 or H.265 elementary stream: Annex-B start codes, the
 * parameter sets before every key frame, no further framing (PlayCtrl decodes it as it is). Video
 * only: a device's audio is not sent. */
#define HCNET_DATA_STREAM 2

/* ---- Operations ------------------------------------------------------------------------------------------ */

/* Starts the SDK; 1. */
int32_t HCNET_CALL NET_DVR_Init(void);
/* Ends every login and stream and joins the SDK's threads; 1. */
int32_t HCNET_CALL NET_DVR_Cleanup(void);
/* The calling thread's code of its last failed call (HCNET_ERR_*). */
uint32_t HCNET_CALL NET_DVR_GetLastError(void);

/* Logs in at address:port (a dotted IPv4 text): the login handle (0 or above) with the answer
 * filled, or -1. */
int32_t HCNET_CALL NET_DVR_Login_V30(const char *address, uint16_t port, const char *user, const char *password,
                                     HCNET_LOGIN_ANSWER *answer);
/* 1; the login's streams end with it. */
int32_t HCNET_CALL NET_DVR_Logout(int32_t login);

/* Starts the live stream the request names: the stream handle (0 or above), whose data reaches the
 * callback (when one is given) with the user value, or -1. `blocking` is not used (0). */
int32_t HCNET_CALL NET_DVR_RealPlay_V30(int32_t login, const HCNET_PREVIEW_REQUEST *request,
                                        HcnetRealDataCallback callback, void *user, int32_t blocking);
/* 1; see Threads above. */
int32_t HCNET_CALL NET_DVR_StopRealPlay(int32_t stream);

/* The next frame of the channel's running main streams (NET_DVR_MakeKeyFrame) or sub streams
 * (NET_DVR_MakeKeyFrameSub) of the login is a key frame; 1 (also when none runs). */
int32_t HCNET_CALL NET_DVR_MakeKeyFrame(int32_t login, int32_t channel);
int32_t HCNET_CALL NET_DVR_MakeKeyFrameSub(int32_t login, int32_t channel);

/* Reboots the device: its link drops at once and comes back after the device's reboot time; 1. */
int32_t HCNET_CALL NET_DVR_RebootDVR(int32_t login);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_HCNET_H */
