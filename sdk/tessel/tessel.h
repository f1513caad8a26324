/*
 * Tessel: our stand-in for the maker's configuration library, as far as TavroClient uses it.
 *
 * The library turns a typed configuration call ("read the record settings of channel 2") into the
 * raw configuration exchange of the maker's devices. It owns no connection: a device is registered
 * with three callbacks (TesselApi_init), and every typed call of that device makes its exchange by
 * calling the registered get or set callback synchronously, on the caller's thread, before it
 * returns. The callbacks carry a raw command number, a channel and the structure's bytes; which
 * command stands for which typed call is this stand-in's own (the table in tessel.cpp, documented
 * below), as are the structures' sizes where the library does not fix them.
 *
 * Conventions
 * - Results: TESSEL_OK (1) when the exchange succeeded. A callback answer of 0 or below is a failed
 *   exchange: a negative answer is returned unchanged (the callers map it as a maker's SDK code), an
 *   answer of 0 gives TESSEL_ERR_NO_ANSWER. TESSEL_ERR_NOT_REGISTERED for a device id without a
 *   registration, TESSEL_ERR_BAD_ARGUMENT for a null block or an argument out of range.
 * - Gets fill the whole structure (TESSEL_SIZE_* bytes) the caller passes: the caller's block must
 *   hold at least that many bytes. Saves send that many bytes of the caller's block.
 * - Channels are 0-based; -1 means the device. Net-service calls take a sub-code instead of a
 *   channel; an unknown sub-code gives TESSEL_ERR_BAD_ARGUMENT.
 * - Nothing is kept between calls but the registrations: the stand-in caches no configuration.
 * - Threads: registrations may be made and dropped from any thread. TesselApi_UnInit returns only
 *   when no typed call of another thread is inside one of the device's callbacks any more (a call
 *   made from inside a callback does not wait for itself).
 *
 * Raw commands (what the callbacks are given for each typed call; a get and the save of the same
 * structure use the same command, so a save reads back):
 *
 *   command  channel       size                          typed calls
 *   9        -1            TESSEL_SIZE_SYSTEM_FUNCTION   GetSystemFunction (the devices' own system-function block)
 *   29       channel / -1  TESSEL_SIZE_ENCODE_CONFIG     GetEncodeConfigInfo (channel), SaveEncodeConfigInfo (-1)
 *   401      -1            TESSEL_SIZE_VERSION_INFO      GetSystemVirsionInfo
 *   402      -1            TESSEL_SIZE_NET_COMMON        GetNetCommonConfigInfo, SaveNetCommonConfigInfo
 *   403      -1            TESSEL_SIZE_WIFI_DEVICES      SearchWifiDevices
 *   404      -1            TESSEL_SIZE_DISK_INFO         GetDiskInfo
 *   405      -1            TESSEL_SIZE_DISK_INFO         SetDiskCtlInfo (a disk action, not the disk block)
 *   406      channel       TESSEL_SIZE_RECORD_CONFIG     Get/SaveRecordConfigInfo
 *   407      channel       TESSEL_SIZE_SNAPSHOT_CONFIG   Get/SaveSnapshotConfigInfo
 *   408      -1            TESSEL_SIZE_GENERAL_CONFIG    Get/SaveGeneralConfigInfo
 *   409      -1            TESSEL_SIZE_DEFAULT_SET       GetDefaultSetInfo
 *   410      -1            TESSEL_SIZE_DEFAULT_SET       ResumeDefault (an action)
 *   411      -1            TESSEL_SIZE_DISPLAY_CONFIG    Get/SaveDisplayConfigInfo
 *   412      -1            TESSEL_SIZE_PTZ_CONFIG        Get/SavePTZConfigInfo
 *   413      channel       TESSEL_SIZE_CAMERA_PARAM      Get/SaveCameraParamInfo
 *   414      -1            TESSEL_SIZE_ABNORMAL_ALARM    Get/SaveAbnormalAlarmConfigInfo
 *   415      channel       TESSEL_SIZE_MOTION_ALARM      Get/SaveMotionAlarmConfigInfo
 *   416      channel       TESSEL_SIZE_SHELTER_ALARM     Get/SaveShelterAlarmConfigInfo
 *   417      channel       TESSEL_SIZE_VIDEO_LOSS_ALARM  Get/SaveVideoLossAlarmConfigInfo
 *   418      -1            TESSEL_SIZE_ALARM_OUT         Get/SaveAlarmOutConfigInfo
 *   419      -1            TESSEL_SIZE_USER_MANAGER      GetUserManagerConfigInfo
 *   420-424  -1            (their sizes)                 AddUserInfo, AddGroupInfo, ModifyUserInfo, ModifyGroupInfo,
 *                                                        ModifyPassword (actions)
 *   425      -1            TESSEL_SIZE_DIG_CHANNEL       Get/SaveDigChannelInfo
 *   426      -1            TESSEL_SIZE_DIG_REMOTE_CHANNEL GetDigRemoteChannelInfo
 *   427      -1            TESSEL_SIZE_DEVICE_COMM_NET   ModifyDeviceCommNetInfo (an action)
 *   428      -1            TESSEL_SIZE_UART_CONFIG       Get/SaveUartConfigInfo
 *   429      -1            TESSEL_SIZE_AUTO_MAINTAIN     GetAutoMaintainConfigInfo
 *   430      -1            TESSEL_SIZE_UPGRADE_CONFIG    GetUpgradeConfigInfo
 *   431      -1            TESSEL_SIZE_AUTO_MAINTAIN_SAVE SaveAutoMaintainConfigInfo (both blocks in one)
 *   432      -1            TESSEL_SIZE_EXPORT_CONFIG     GetExportConfigInfo, SaveImportConfigInfo
 *   433      -1            TESSEL_SIZE_DECODER_STATE     GetDecorderChannelState
 *   434      -1            TESSEL_SIZE_CHANNEL_MODE      Get/SaveChannelModeConfigInfo
 *   435-437  channel       TESSEL_SIZE_*_CHECK           Get/Save Plate, Blur, FaceCheckAlarmConfigInfo
 *   438      -1            TESSEL_SIZE_SAFE_QUESTION     Get/SaveUserManagerSafeQuestion
 *   439      channel       TESSEL_SIZE_VIDEO_ANALYSE     Get/SaveVideoAnalyseAlarmConfigInfo
 *   440      channel       TESSEL_SIZE_SNAP_SCHEDULE     Get/SaveSnapScheduleConfigInfo
 *   441      -1            TESSEL_SIZE_CHANNEL_NAME      GetChannelName
 *   442      -1            TESSEL_SIZE_LOCAL_DEVICE_LIST SearchLocalDeviceList
 *   443      -1            TESSEL_SIZE_USER_NAME         DeleteUserInfo (the name, zero-padded)
 *   444      -1            TESSEL_SIZE_USER_NAME         DeleteGroupInfo (the name, zero-padded)
 *   1100+i   channel       TESSEL_SIZE_ALARM_IN          Get/SaveAlarmInConfigInfo of input i (0 <= i < 64)
 *   2100+p   -1            TESSEL_SIZE_DEVICE_LIST       SearchDeviceList of protocol p (0 <= p < 100)
 *   20000+s  -1            TesselApi_NetServiceSize(s)   Get/SaveNetServiceConfigInfo of sub-code s
 *
 * Command 29 is the one save that the maker's devices take with a long wait (up to five minutes
 * while the device re-encodes); the configuration session sends it straight to the SDK.
 * None of these numbers is one that the library reads or writes raw itself.
 *
 * Abilities: TesselApi_GetCameraParamInfo is the one typed call that consults the JSON callback:
 * after a successful exchange it asks for ability TESSEL_ABILITY_CAMERA (0) of its channel and,
 * when the callback answers 1, copies the channel's camera element (TESSEL_ABILITY_CAMERA_ELEMENT,
 * 300 bytes) into the camera block at TESSEL_CAMERA_PARAM_ABILITY_OFFSET; otherwise those bytes
 * stay as the device answered them. The callback's answer does not change the call's result.
 */
#ifndef TAVRO_SDK_TESSEL_H
#define TAVRO_SDK_TESSEL_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define TESSEL_CALL __stdcall
#else
#define TESSEL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TESSEL_OK 1
#define TESSEL_ERR_NOT_REGISTERED (-12001) /* no registration for the device id */
#define TESSEL_ERR_BAD_ARGUMENT (-12002)   /* null block, unknown sub-code or ability, bad index */
#define TESSEL_ERR_NO_ANSWER (-12003)      /* the callback answered 0 */

/* ---- Callbacks, registered per device ------------------------------------------------------------ */

/* Reads raw configuration `command` of `channel` into buffer (size bytes); *bytesReturned gets the
 * bytes the device answered. Returns above 0 on success. */
typedef int32_t(TESSEL_CALL *TesselGetConfigCallBack)(int32_t command, int32_t channel, void *buffer, int32_t size,
                                                      void *user, int32_t *bytesReturned);
/* Writes raw configuration `command` of `channel` from buffer (size bytes); the last argument is
 * not used. Returns above 0 on success. */
typedef int32_t(TESSEL_CALL *TesselSetConfigCallBack)(int32_t command, int32_t channel, const void *buffer,
                                                      int32_t size, void *user, int32_t unused);
/* Fills an ability structure (TESSEL_ABILITY_*; the structure's layout and capacity below) for the
 * ability index and channel. The two unused arguments are 0. Returns the device's answer (1 when
 * the ability was read). */
typedef int32_t(TESSEL_CALL *TesselJsonCallBack)(int32_t ability, int32_t channel, void *structure, int32_t unused1,
                                                 void *user, int32_t unused2);

/* Registers the device (replacing an earlier registration of the same id); TESSEL_OK, or
 * TESSEL_ERR_BAD_ARGUMENT when a callback is null. */
int32_t TESSEL_CALL TesselApi_init(TesselGetConfigCallBack get, TesselSetConfigCallBack set, TesselJsonCallBack json,
                                   void *user, int32_t deviceId);
/* Forgets the device's registration; TESSEL_OK, or TESSEL_ERR_NOT_REGISTERED. */
int32_t TESSEL_CALL TesselApi_UnInit(int32_t deviceId);

/* ---- Structure sizes ------------------------------------------------------------------------------
 * Sizes the library fixes, and the stand-in's own choices for the structures whose size the
 * library leaves open (marked "chosen"). */
#define TESSEL_SIZE_SYSTEM_FUNCTION 202
#define TESSEL_SIZE_VERSION_INFO 640
#define TESSEL_SIZE_NET_COMMON 3024
#define TESSEL_SIZE_WIFI_DEVICES 4484
#define TESSEL_SIZE_DISK_INFO 5224
#define TESSEL_SIZE_RECORD_CONFIG 1372
#define TESSEL_SIZE_SNAPSHOT_CONFIG 1356
#define TESSEL_SIZE_GENERAL_CONFIG 8812
#define TESSEL_SIZE_DEFAULT_SET 14
#define TESSEL_SIZE_ENCODE_CONFIG 3917152
#define TESSEL_SIZE_DISPLAY_CONFIG 1376640
#define TESSEL_SIZE_PTZ_CONFIG 17172
#define TESSEL_SIZE_CAMERA_PARAM 90872
#define TESSEL_SIZE_ABNORMAL_ALARM 12848
#define TESSEL_SIZE_MOTION_ALARM 88220
#define TESSEL_SIZE_SHELTER_ALARM 2584
#define TESSEL_SIZE_VIDEO_LOSS_ALARM 2580
#define TESSEL_SIZE_ALARM_IN 166692
#define TESSEL_SIZE_ALARM_OUT 528
#define TESSEL_SIZE_CODE_STREAM_VALUE 128
#define TESSEL_SIZE_VIDEO_FORMAT 28
#define TESSEL_SIZE_USER_MANAGER 721972
#define TESSEL_SIZE_USER_INFO 6536
#define TESSEL_SIZE_GROUP_INFO 6468
#define TESSEL_SIZE_MODIFY_USER 6568
#define TESSEL_SIZE_MODIFY_GROUP 6500
#define TESSEL_SIZE_MODIFY_PASSWORD 96
#define TESSEL_SIZE_DIG_CHANNEL 4096        /* chosen */
#define TESSEL_SIZE_DIG_REMOTE_CHANNEL 8192 /* chosen */
#define TESSEL_SIZE_LOCAL_DEVICE_LIST 3024  /* chosen: one network-common block */
#define TESSEL_SIZE_DEVICE_LIST 28000       /* chosen: room for 100 answers of 280 bytes */
#define TESSEL_SIZE_UART_CONFIG 3308
#define TESSEL_SIZE_AUTO_MAINTAIN 96    /* chosen: the upgrade block follows at 96 */
#define TESSEL_SIZE_UPGRADE_CONFIG 2988 /* chosen: 96 + 2988 = the 3084 bytes a save sends */
#define TESSEL_SIZE_AUTO_MAINTAIN_SAVE 3084
#define TESSEL_SIZE_EXPORT_CONFIG 1024 /* chosen */
#define TESSEL_SIZE_DECODER_STATE 2048 /* chosen */
#define TESSEL_SIZE_CHANNEL_MODE 1024  /* chosen */
#define TESSEL_SIZE_PLATE_CHECK 2048   /* chosen */
#define TESSEL_SIZE_BLUR_CHECK 2048    /* chosen */
#define TESSEL_SIZE_FACE_CHECK 2048    /* chosen */
#define TESSEL_SIZE_SAFE_QUESTION 4016
#define TESSEL_SIZE_VIDEO_ANALYSE 14176
#define TESSEL_SIZE_SNAP_SCHEDULE 591112
#define TESSEL_SIZE_CHANNEL_NAME 4096    /* chosen: the block the library clears before a read */
#define TESSEL_SIZE_DEVICE_COMM_NET 1024 /* chosen */
#define TESSEL_SIZE_USER_NAME 32         /* chosen: the name block of the user and group deletions */

/* ---- Raw commands (the table above) ----------------------------------------------------------- */
#define TESSEL_CMD_SYSTEM_FUNCTION 9
#define TESSEL_CMD_ENCODE 29
#define TESSEL_CMD_ALARM_IN_BASE 1100     /* + the input index */
#define TESSEL_ALARM_IN_INDEXES 64        /* indexes 0 to 63 */
#define TESSEL_CMD_DEVICE_LIST_BASE 2100  /* + the search protocol */
#define TESSEL_SEARCH_PROTOCOLS 100       /* protocols 0 to 99 */
#define TESSEL_CMD_NET_SERVICE_BASE 20000 /* + the sub-code */

/* The camera-parameter block's copy of its channel's camera ability (see Abilities above). */
#define TESSEL_CAMERA_PARAM_ABILITY_OFFSET (TESSEL_SIZE_CAMERA_PARAM - 300)

/* ---- Encode structure and stream values (chosen layouts) -----------------------------------------
 * The encode structure (TESSEL_SIZE_ENCODE_CONFIG bytes) holds, for channel c (0 to
 * TESSEL_ENCODE_CHANNELS - 1), an entry at TESSEL_ENCODE_ENTRY_OFFSET + TESSEL_ENCODE_ENTRY_SIZE x c
 * with three stream profiles: 0 main stream, 1 sub stream, 2 the sub stream's extra profile. The
 * rest of the structure is the device's. */
#define TESSEL_ENCODE_CHANNELS 256
#define TESSEL_ENCODE_ENTRY_OFFSET 64
#define TESSEL_ENCODE_ENTRY_SIZE 128
typedef struct TESSEL_STREAM_PROFILE {
    int32_t codec;       /* 0 H.264, 1 H.265 */
    int32_t width;       /* pixels */
    int32_t height;      /* pixels */
    int32_t fps;         /* frames a second */
    int32_t rateControl; /* 0 constant, 1 variable bit rate */
    int32_t quality;     /* 1 (lowest) to 6; 0 counts as 4 */
    int32_t bitRate;     /* kbit/s; 0: the suggested rate */
    int32_t gop;         /* frames between key frames; 0: 2 x fps */
} TESSEL_STREAM_PROFILE;
typedef struct TESSEL_ENCODE_ENTRY {
    TESSEL_STREAM_PROFILE profiles[3];
    int32_t reserved[8];
} TESSEL_ENCODE_ENTRY;

/* The video format of TesselApi_FrameChange (TESSEL_SIZE_VIDEO_FORMAT bytes): the first seven
 * profile values; a word of -1 keeps the profile's value, any other replaces it. */
typedef struct TESSEL_VIDEO_FORMAT {
    int32_t codec;
    int32_t width;
    int32_t height;
    int32_t fps;
    int32_t rateControl;
    int32_t quality;
    int32_t bitRate;
} TESSEL_VIDEO_FORMAT;

/* The 128-byte stream value block. The caller sets `extraProfile` (offset 28) before the call; the
 * call leaves it and `callerWord` (offset 24, the caller's own) as they are and fills the rest:
 *   suggested = width x height x fps / 2048 x quality / 4 kbit/s (quality 0 counting as 4),
 *               clamped to 16 .. 32768;
 *   minBitRate = max(16, suggested / 2), maxBitRate = min(65536, 2 x suggested);
 *   bitRate = the profile's bit rate, or the suggested one when the profile has 0;
 *   gop = the profile's gop, or 2 x fps when it has 0. */
typedef struct TESSEL_STREAM_VALUE {
    int32_t channel;      /* 0 */
    int32_t stream;       /* 4: 0 main, 1 sub */
    int32_t profile;      /* 8: the profile read: 0, 1, or 2 for the sub stream's extra profile */
    int32_t codec;        /* 12 */
    int32_t width;        /* 16 */
    int32_t height;       /* 20 */
    int32_t callerWord;   /* 24: not touched */
    int32_t extraProfile; /* 28: input; 1 with stream 1 reads profile 2 */
    int32_t fps;          /* 32 */
    int32_t rateControl;  /* 36 */
    int32_t quality;      /* 40 */
    int32_t bitRate;      /* 44 */
    int32_t minBitRate;   /* 48 */
    int32_t maxBitRate;   /* 52 */
    int32_t gop;          /* 56 */
    int32_t suggested;    /* 60 */
    int32_t reserved[16]; /* 64: zero */
} TESSEL_STREAM_VALUE;

/* ---- JSON abilities ---------------------------------------------------------------------------------
 * The structures the JSON callback fills, by ability index. Every one starts with the header (the
 * answer's "Name" at 0, "Ret" at 120, "SessionID" at 124); the values follow from 144. Arrays hold
 * at most their stated capacity: a callback writes no more entries than that and stores the count
 * it wrote. */
#define TESSEL_ABILITY_CAMERA 0          /* "ChannelCameraAbility": TESSEL_ABILITY_CAMERA_INFO */
#define TESSEL_ABILITY_SOFT_PHOTO_MASK 1 /* the four flag abilities: TESSEL_ABILITY_FLAGS */
#define TESSEL_ABILITY_SMART_H264 2
#define TESSEL_ABILITY_SMART_H264_V2 3
#define TESSEL_ABILITY_PEA_IN_HUMAN_PED 4
#define TESSEL_ABILITY_DIGITAL_HUMAN 5      /* nothing is read: TESSEL_ABILITY_HEADER */
#define TESSEL_ABILITY_VOICE_TIP 6          /* "Ability.VoiceTipType": TESSEL_ABILITY_VOICE_TIPS */
#define TESSEL_ABILITY_HUMAN_RULE 7         /* "HumanRuleLimit": TESSEL_ABILITY_RULE_LIMIT */
#define TESSEL_ABILITY_CHANNEL_HUMAN_RULE 8 /* "ChannelHumanRuleLimit": TESSEL_ABILITY_RULE_LIMIT */
#define TESSEL_ABILITY_COUNT 9

#define TESSEL_ABILITY_CAMERA_MAX 64     /* camera elements of a channel -1 answer */
#define TESSEL_ABILITY_CAMERA_SPEEDS 8   /* "Speeds" values of one element */
#define TESSEL_ABILITY_FLAGS_MAX 256     /* flag bytes */
#define TESSEL_ABILITY_VOICE_TIPS_MAX 32 /* VoiceTip entries */

typedef struct TESSEL_ABILITY_HEADER {
    char name[120];     /* 0: "Name" */
    int32_t ret;        /* 120: "Ret" */
    char sessionId[20]; /* 124: "SessionID" */
} TESSEL_ABILITY_HEADER;

typedef struct TESSEL_ABILITY_CAMERA_ELEMENT {
    int32_t count;                                 /* +0 "Count" */
    int32_t elecLevel;                             /* +4 "ElecLevel" */
    int32_t luminace;                              /* +8 "Luminace" */
    uint32_t speeds[TESSEL_ABILITY_CAMERA_SPEEDS]; /* +12 the "Speeds" texts as hexadecimal numbers */
    int32_t status;                                /* +44 "Status" */
    int32_t supportIntellDoubleLight;              /* +48 */
    int32_t supportPreventOverExpo;                /* +52 */
    char version[244];                             /* +56 "Version" */
} TESSEL_ABILITY_CAMERA_ELEMENT;

/* Ability 0. Channel -1: `all` (every channel's element from 288, the count at 144); another
 * channel: `one` (that channel's element at 144). */
typedef struct TESSEL_ABILITY_CAMERA_INFO {
    TESSEL_ABILITY_HEADER header;
    union {
        struct {
            int32_t count;                                                     /* 144: elements written */
            uint8_t reserved[140];                                             /* 148 */
            TESSEL_ABILITY_CAMERA_ELEMENT elements[TESSEL_ABILITY_CAMERA_MAX]; /* 288 + 300 x m */
        } all;
        TESSEL_ABILITY_CAMERA_ELEMENT one; /* 144 */
    } u;
} TESSEL_ABILITY_CAMERA_INFO;

/* Abilities 1 to 4: byte 144 + k is 1 when entry k of the answer's array is true, else 0. */
typedef struct TESSEL_ABILITY_FLAGS {
    TESSEL_ABILITY_HEADER header;
    uint8_t flags[TESSEL_ABILITY_FLAGS_MAX]; /* 144 */
    int32_t count;                           /* 400: flags written */
} TESSEL_ABILITY_FLAGS;

typedef struct TESSEL_ABILITY_VOICE_TIP_ENTRY {
    int32_t voiceEnum;   /* +0 "VoiceEnum" */
    char voiceText[152]; /* +4 "VoiceText" in the local 8-bit encoding */
} TESSEL_ABILITY_VOICE_TIP_ENTRY;

/* Ability 6. */
typedef struct TESSEL_ABILITY_VOICE_TIPS {
    TESSEL_ABILITY_HEADER header;
    int32_t count;                                                         /* 144: entries written */
    TESSEL_ABILITY_VOICE_TIP_ENTRY entries[TESSEL_ABILITY_VOICE_TIPS_MAX]; /* 148 + 156 x i */
} TESSEL_ABILITY_VOICE_TIPS;

/* Abilities 7 and 8 (the "dw" members are "0x%08X" texts in the answer). */
typedef struct TESSEL_ABILITY_RULE_LIMIT {
    TESSEL_ABILITY_HEADER header;
    int32_t reserved[2];     /* 144 */
    uint32_t lowObjectType;  /* 152 "dwLowObjectType" */
    uint32_t highObjectType; /* 156 "dwHighObjectType" */
    uint32_t areaLine;       /* 160 "dwAreaLine" */
    int32_t lineNum;         /* 164 "LineNum" */
    uint32_t lineDirect;     /* 168 "dwLineDirect" */
    int32_t areaNum;         /* 172 "AreaNum" */
    uint32_t areaDirect;     /* 176 "dwAreaDirect" */
} TESSEL_ABILITY_RULE_LIMIT;

/* ---- Typed calls ------------------------------------------------------------------------------------
 * Each row: TESSEL_TYPED(name, form, size). Forms:
 *   GET   int32_t name(void *block, int32_t deviceId)
 *   GETC  int32_t name(void *block, int32_t channel, int32_t deviceId)
 *   SAVE  int32_t name(const void *block, int32_t deviceId)
 *   SAVEC int32_t name(const void *block, int32_t channel, int32_t deviceId)
 * The net-service pair, the alarm-input pair, the searches, the stream-value calls and the user
 * deletions have forms of their own, declared after the list. */
#define TESSEL_TYPED_LIST(X)                                                       \
    X(TesselApi_GetSystemFunction, GET, TESSEL_SIZE_SYSTEM_FUNCTION)               \
    X(TesselApi_GetSystemVirsionInfo, GET, TESSEL_SIZE_VERSION_INFO)               \
    X(TesselApi_GetNetCommonConfigInfo, GET, TESSEL_SIZE_NET_COMMON)               \
    X(TesselApi_SaveNetCommonConfigInfo, SAVE, TESSEL_SIZE_NET_COMMON)             \
    X(TesselApi_SearchWifiDevices, GET, TESSEL_SIZE_WIFI_DEVICES)                  \
    X(TesselApi_GetDiskInfo, GET, TESSEL_SIZE_DISK_INFO)                           \
    X(TesselApi_SetDiskCtlInfo, SAVE, TESSEL_SIZE_DISK_INFO)                       \
    X(TesselApi_GetRecordConfigInfo, GETC, TESSEL_SIZE_RECORD_CONFIG)              \
    X(TesselApi_SaveRecordConfigInfo, SAVEC, TESSEL_SIZE_RECORD_CONFIG)            \
    X(TesselApi_GetSnapshotConfigInfo, GETC, TESSEL_SIZE_SNAPSHOT_CONFIG)          \
    X(TesselApi_SaveSnapshotConfigInfo, SAVEC, TESSEL_SIZE_SNAPSHOT_CONFIG)        \
    X(TesselApi_GetGeneralConfigInfo, GET, TESSEL_SIZE_GENERAL_CONFIG)             \
    X(TesselApi_SaveGeneralConfigInfo, SAVE, TESSEL_SIZE_GENERAL_CONFIG)           \
    X(TesselApi_GetDefaultSetInfo, GET, TESSEL_SIZE_DEFAULT_SET)                   \
    X(TesselApi_ResumeDefault, SAVE, TESSEL_SIZE_DEFAULT_SET)                      \
    X(TesselApi_GetEncodeConfigInfo, GETC, TESSEL_SIZE_ENCODE_CONFIG)              \
    X(TesselApi_SaveEncodeConfigInfo, SAVE, TESSEL_SIZE_ENCODE_CONFIG)             \
    X(TesselApi_GetDisplayConfigInfo, GET, TESSEL_SIZE_DISPLAY_CONFIG)             \
    X(TesselApi_SaveDisplayConfigInfo, SAVE, TESSEL_SIZE_DISPLAY_CONFIG)           \
    X(TesselApi_GetPTZConfigInfo, GET, TESSEL_SIZE_PTZ_CONFIG)                     \
    X(TesselApi_SavePTZConfigInfo, SAVE, TESSEL_SIZE_PTZ_CONFIG)                   \
    X(TesselApi_GetCameraParamInfo, GETC, TESSEL_SIZE_CAMERA_PARAM)                \
    X(TesselApi_SaveCameraParamInfo, SAVEC, TESSEL_SIZE_CAMERA_PARAM)              \
    X(TesselApi_GetAbnormalAlarmConfigInfo, GET, TESSEL_SIZE_ABNORMAL_ALARM)       \
    X(TesselApi_SaveAbnormalAlarmConfigInfo, SAVE, TESSEL_SIZE_ABNORMAL_ALARM)     \
    X(TesselApi_GetMotionAlarmConfigInfo, GETC, TESSEL_SIZE_MOTION_ALARM)          \
    X(TesselApi_SaveMotionAlarmConfigInfo, SAVEC, TESSEL_SIZE_MOTION_ALARM)        \
    X(TesselApi_GetShelterAlarmConfigInfo, GETC, TESSEL_SIZE_SHELTER_ALARM)        \
    X(TesselApi_SaveShelterAlarmConfigInfo, SAVEC, TESSEL_SIZE_SHELTER_ALARM)      \
    X(TesselApi_GetVideoLossAlarmConfigInfo, GETC, TESSEL_SIZE_VIDEO_LOSS_ALARM)   \
    X(TesselApi_SaveVideoLossAlarmConfigInfo, SAVEC, TESSEL_SIZE_VIDEO_LOSS_ALARM) \
    X(TesselApi_GetAlarmOutConfigInfo, GET, TESSEL_SIZE_ALARM_OUT)                 \
    X(TesselApi_SaveAlarmOutConfigInfo, SAVE, TESSEL_SIZE_ALARM_OUT)               \
    X(TesselApi_GetUserManagerConfigInfo, GET, TESSEL_SIZE_USER_MANAGER)           \
    X(TesselApi_AddUserInfo, SAVE, TESSEL_SIZE_USER_INFO)                          \
    X(TesselApi_AddGroupInfo, SAVE, TESSEL_SIZE_GROUP_INFO)                        \
    X(TesselApi_ModifyUserInfo, SAVE, TESSEL_SIZE_MODIFY_USER)                     \
    X(TesselApi_ModifyGroupInfo, SAVE, TESSEL_SIZE_MODIFY_GROUP)                   \
    X(TesselApi_ModifyPassword, SAVE, TESSEL_SIZE_MODIFY_PASSWORD)                 \
    X(TesselApi_GetDigChannelInfo, GET, TESSEL_SIZE_DIG_CHANNEL)                   \
    X(TesselApi_SaveDigChannelInfo, SAVE, TESSEL_SIZE_DIG_CHANNEL)                 \
    X(TesselApi_GetDigRemoteChannelInfo, GET, TESSEL_SIZE_DIG_REMOTE_CHANNEL)      \
    X(TesselApi_ModifyDeviceCommNetInfo, SAVE, TESSEL_SIZE_DEVICE_COMM_NET)        \
    X(TesselApi_GetUartConfigInfo, GET, TESSEL_SIZE_UART_CONFIG)                   \
    X(TesselApi_SaveUartConfigInfo, SAVE, TESSEL_SIZE_UART_CONFIG)                 \
    X(TesselApi_GetAutoMaintainConfigInfo, GET, TESSEL_SIZE_AUTO_MAINTAIN)         \
    X(TesselApi_GetUpgradeConfigInfo, GET, TESSEL_SIZE_UPGRADE_CONFIG)             \
    X(TesselApi_SaveAutoMaintainConfigInfo, SAVE, TESSEL_SIZE_AUTO_MAINTAIN_SAVE)  \
    X(TesselApi_GetExportConfigInfo, GET, TESSEL_SIZE_EXPORT_CONFIG)               \
    X(TesselApi_SaveImportConfigInfo, SAVE, TESSEL_SIZE_EXPORT_CONFIG)             \
    X(TesselApi_GetDecorderChannelState, GET, TESSEL_SIZE_DECODER_STATE)           \
    X(TesselApi_GetChannelModeConfigInfo, GET, TESSEL_SIZE_CHANNEL_MODE)           \
    X(TesselApi_SaveChannelModeConfigInfo, SAVE, TESSEL_SIZE_CHANNEL_MODE)         \
    X(TesselApi_GetPlateCheckAlarmConfigInfo, GETC, TESSEL_SIZE_PLATE_CHECK)       \
    X(TesselApi_SavePlateCheckAlarmConfigInfo, SAVEC, TESSEL_SIZE_PLATE_CHECK)     \
    X(TesselApi_GetBlurCheckAlarmConfigInfo, GETC, TESSEL_SIZE_BLUR_CHECK)         \
    X(TesselApi_SaveBlurCheckAlarmConfigInfo, SAVEC, TESSEL_SIZE_BLUR_CHECK)       \
    X(TesselApi_GetFaceCheckAlarmConfigInfo, GETC, TESSEL_SIZE_FACE_CHECK)         \
    X(TesselApi_SaveFaceCheckAlarmConfigInfo, SAVEC, TESSEL_SIZE_FACE_CHECK)       \
    X(TesselApi_GetUserManagerSafeQuestion, GET, TESSEL_SIZE_SAFE_QUESTION)        \
    X(TesselApi_SaveUserManagerSafeQuestion, SAVE, TESSEL_SIZE_SAFE_QUESTION)      \
    X(TesselApi_GetVideoAnalyseAlarmConfigInfo, GETC, TESSEL_SIZE_VIDEO_ANALYSE)   \
    X(TesselApi_SaveVideoAnalyseAlarmConfigInfo, SAVEC, TESSEL_SIZE_VIDEO_ANALYSE) \
    X(TesselApi_GetSnapScheduleConfigInfo, GETC, TESSEL_SIZE_SNAP_SCHEDULE)        \
    X(TesselApi_SaveSnapScheduleConfigInfo, SAVEC, TESSEL_SIZE_SNAP_SCHEDULE)      \
    X(TesselApi_GetChannelName, GET, TESSEL_SIZE_CHANNEL_NAME)

#define TESSEL_DECLARE_GET(name) int32_t TESSEL_CALL name(void *block, int32_t deviceId);
#define TESSEL_DECLARE_GETC(name) int32_t TESSEL_CALL name(void *block, int32_t channel, int32_t deviceId);
#define TESSEL_DECLARE_SAVE(name) int32_t TESSEL_CALL name(const void *block, int32_t deviceId);
#define TESSEL_DECLARE_SAVEC(name) int32_t TESSEL_CALL name(const void *block, int32_t channel, int32_t deviceId);
#define TESSEL_DECLARE(name, form, size) TESSEL_DECLARE_##form(name)
TESSEL_TYPED_LIST(TESSEL_DECLARE)
#undef TESSEL_DECLARE

/* Net services: the structure's size follows from the sub-code (the table in tessel.cpp; an
 * unknown sub-code gives TESSEL_ERR_BAD_ARGUMENT). TesselApi_NetServiceSize gives it, 0 for an
 * unknown sub-code. */
int32_t TESSEL_CALL TesselApi_NetServiceSize(int32_t subCode);
int32_t TESSEL_CALL TesselApi_GetNetServiceConfigInfo(void *block, int32_t subCode, int32_t deviceId);
int32_t TESSEL_CALL TesselApi_SaveNetServiceConfigInfo(const void *block, int32_t subCode, int32_t deviceId);

/* Alarm inputs: one input (index 0 to TESSEL_ALARM_IN_INDEXES - 1) of a channel. */
int32_t TESSEL_CALL TesselApi_GetAlarmInConfigInfo(void *block, int32_t channel, int32_t index, int32_t deviceId);
int32_t TESSEL_CALL TesselApi_SaveAlarmInConfigInfo(const void *block, int32_t channel, int32_t index,
                                                    int32_t deviceId);

/* Device searches: the local list (the protocol argument is not used; callers pass -1) and the
 * list of one search protocol (0 to TESSEL_SEARCH_PROTOCOLS - 1). */
int32_t TESSEL_CALL TesselApi_SearchLocalDeviceList(void *block, int32_t protocol, int32_t deviceId);
int32_t TESSEL_CALL TesselApi_SearchDeviceList(void *block, int32_t protocol, int32_t deviceId);

/* User and group deletion by name: the name's first 31 bytes, zero-padded to TESSEL_SIZE_USER_NAME
 * bytes, are sent. A null name gives TESSEL_ERR_BAD_ARGUMENT. */
int32_t TESSEL_CALL TesselApi_DeleteUserInfo(const char *name, int32_t deviceId);
int32_t TESSEL_CALL TesselApi_DeleteGroupInfo(const char *name, int32_t deviceId);

/* Stream values, computed from an encode structure the caller read before (no exchange; the
 * device must be registered). The 128-byte value block (TESSEL_STREAM_VALUE): the word at 28 is an
 * input (1 asks for the values of the sub stream's extra profile); the call fills the rest.
 * TesselApi_FrameChange also takes a 28-byte video format (SDK_VIDEO_FORMAT, TESSEL_VIDEO_FORMAT)
 * and gives the values the profile would have in that format. Channels 0 to
 * TESSEL_ENCODE_CHANNELS - 1, streams 0 and 1; anything else, or a null block, gives
 * TESSEL_ERR_BAD_ARGUMENT. */
int32_t TESSEL_CALL TesselApi_GetCodeStreamValue(const void *encode, int32_t channel, int32_t stream, void *value,
                                                 int32_t deviceId);
int32_t TESSEL_CALL TesselApi_FrameChange(const void *encode, int32_t channel, const void *format, int32_t stream,
                                          void *value, int32_t deviceId);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_TESSEL_H */
