/*
 * TavroClient public interface.
 *
 * The host loads libTavroClient and drives it through the flat Tavro_Client_* functions below.
 * Events and the results of queued work reach the host through the AppEventCallback given to
 * Tavro_Client_Init; the callback runs on the thread that raises the event and must accept calls on
 * any thread. It must not call Tavro_Client_UnInit (the library answers such a call with -1).
 *
 * Every function but Tavro_Client_Init and Tavro_Client_UnInit answers -1 (TAVRO_FAILED) and does
 * nothing when it is called before Tavro_Client_Init has returned, or once Tavro_Client_UnInit has
 * begun; Tavro_Client_UnInit waits for the calls already inside the library to return. Nothing is
 * thrown across this interface. A callback or procedure of the host (the event callback, the draw
 * callback, the playback progress procedure) should not throw either: an exception it throws is
 * caught where the library called it, the first one of each kind is written to the error log, and
 * the library goes on as if the call had returned.
 *
 * This header is plain C and compiles as C and as C++.
 */
#ifndef TAVRO_CLIENT_H
#define TAVRO_CLIENT_H

#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32) && !defined(_WIN64)
#define TAVRO_CALL __stdcall
#else
#define TAVRO_CALL
#endif

#if defined(_WIN32)
#if defined(TAVRO_BUILDING_LIBRARY)
#define TAVRO_API __declspec(dllexport)
#else
#define TAVRO_API __declspec(dllimport)
#endif
#else
#define TAVRO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library result codes ------------------------------------------------------------------ */
enum TavroResult {
    TAVRO_SUCCESS = 1,
    TAVRO_NOTHING = 0, /* not found or nothing done */
    TAVRO_FAILED = -1, /* bad argument or failure */
    TAVRO_NOT_FOUND = -2,
    TAVRO_NOT_LOGGED_IN = -3,
    TAVRO_DEVICE_TIMEOUT = -4,        /* mapped device or cloud-service error: time-out */
    TAVRO_DEVICE_CONNECT_FAILED = -5, /* mapped device or cloud-service error: connection failed */
    /* The earlier names of the two codes, kept for hosts written against them. */
    TAVRO_DEVICE_ERROR_4 = TAVRO_DEVICE_TIMEOUT,
    TAVRO_DEVICE_ERROR_5 = TAVRO_DEVICE_CONNECT_FAILED,
    TAVRO_NO_SUCH_GROUP = -6,
    TAVRO_WRONG_PASSWORD = -7,
    TAVRO_USER_NOT_FOUND = -8,
    TAVRO_DEVICE_NAME_USED = -12,
    TAVRO_ADDRESS_USED = -13,
    TAVRO_WINDOW_NOT_PLAYING = -23,
    TAVRO_NOT_SUPPORTED = -25,
    TAVRO_NAME_USED = -33,
    TAVRO_NO_SUCH_WINDOW = -37,
    TAVRO_USER_EXISTS = -38,
    TAVRO_DEVICE_LIMIT = -100
};

/* ---- Client types -------------------------------------------------------------------------- */
enum TavroClientType {
    TavroClientType_Kelpa = 0,     /* monitoring client */
    TavroClientType_RecordPlan = 1 /* record-plan client: records without local display */
};

/* ---- Host event categories and codes ------------------------------------------------------- */
enum AppEventCategory {
    EVENT_DEVICE = 1,
    EVENT_VIDEO = 2,
    EVENT_WINDOW = 3, /* windows, recording, playback, download */
    EVENT_CONFIG = 4,
    EVENT_TEXT = 7,
    EVENT_ALARM = 8 /* the code is the alarm type */
};

/* Category 1, EVENT_DEVICE */
enum AppDeviceEvent {
    EVT_DEV_EDITED = 1,
    EVT_DEV_LOGIN_RESULT = 3,
    EVT_DEV_STATUS_CHANGED = 4,
    EVT_DEV_TALK_STARTED = 5,
    EVT_DEV_TALK_STOPPED = 6,
    EVT_DEV_REBOOT_RESULT = 7,
    EVT_DEV_COMMAND_RESULT = 8,
    EVT_DEV_TIME_SYNC_RESULT = 9,
    EVT_DEV_LOG_ITEM = 10,
    EVT_DEV_LOG_END = 11,
    EVT_DEV_RECORD_FILE_FOUND = 12,
    EVT_DEV_PLAN_RECORD_STARTED = 13,
    EVT_DEV_PLAN_RECORD_STOPPED = 14,
    EVT_DEV_FREE_IP_RESULT = 15,
    EVT_DEV_MODIFY_IP_RESULT = 16,
    EVT_DEV_LOG_CLEARED = 17
};

/* Category 2, EVENT_VIDEO */
enum AppVideoEvent {
    EVT_VIDEO_OPEN_RESULT = 0,
    EVT_VIDEO_CLOSED = 1,
    EVT_VIDEO_REOPEN_WINDOW = 3,
    EVT_VIDEO_RECONNECTED = 4
};

/* Category 3, EVENT_WINDOW */
enum AppWindowEvent {
    EVT_WND_LIVE_SHOWN = 0,
    EVT_WND_CLOSED = 1,
    EVT_WND_SNAPSHOT = 2,
    EVT_WND_RECORD_STATE = 3,
    EVT_WND_RECORD_STOPPED = 4,
    EVT_WND_PICTURE_SIZE = 7,
    EVT_WND_PLAYBACK_OPENED = 8,
    EVT_WND_PLAYBACK_CLOSED = 9,
    EVT_WND_DOWNLOAD_FILE_PROGRESS = 10,
    EVT_WND_DOWNLOAD_TIME_PROGRESS = 11,
    EVT_WND_DOWNLOAD_FILE_REFUSED = 12,
    EVT_WND_TIME_TASK_RUNNING = 13,
    EVT_WND_LOCAL_PAUSED = 14,
    EVT_WND_PLAYBACK_STATE = 15,
    EVT_WND_PLAYBACK_SPEED = 16,
    EVT_WND_ALARM_WINDOW_COUNT = 17,
    EVT_WND_PTZ_RESULT = 18,
    EVT_WND_SOUND_RESULT = 19,
    EVT_WND_COLOR_RESULT = 20,
    EVT_WND_USER_DATA_LOADED = 21,
    EVT_WND_VIEW_REMOVED = 22,
    EVT_WND_AVI_CONVERTED = 26,
    EVT_WND_STREAM_OPENED = 27
};

/* Category 4, EVENT_CONFIG */
enum AppConfigEvent {
    EVT_CFG_READ = 0,
    EVT_CFG_WRITTEN = 1,
    EVT_CFG_STREAM_PART = 2,
    EVT_CFG_BIT_RATE = 3,
    EVT_CFG_CHANNEL_NAMES = 4,
    EVT_CFG_DECODER_STATUS = 5,
    EVT_CFG_NOTIFY_21 = 6,
    EVT_CFG_OEM_STATUS = 7,
    EVT_CFG_READ_BY_FUNCTION = 8,
    EVT_CFG_WRITTEN_BY_FUNCTION = 9,
    EVT_CFG_UPGRADE_PROGRESS = 10
};

/* Category 7, EVENT_TEXT */
enum AppTextEvent { EVT_TEXT_ERROR_LINE = 0 };

/* ---- Devices ------------------------------------------------------------------------------- */

/* Vendor families; as a decode channel's decoder type some values have meanings of their own. */
enum VendorType {
    VendorType_Maker = 0,
    VendorType_Onvif = 1,
    VendorType_Hikvision = 2,
    VendorType_Dahua = 3,
    VendorType_Maker8 = 8,
    VendorType_Maker9 = 9,
    VendorType_Maker10 = 10
};

/* How a session reaches a device (DeviceInfo.LoginType). */
enum LoginType {
    LoginType_LanFound = -1,   /* address found by a LAN search; behaves like LoginType_Address */
    LoginType_Address = 0,     /* IP address or host name, resolved before the login */
    LoginType_CloudSerial = 2, /* through the maker's cloud by CloudID */
    LoginType_CloudId = 4,     /* like LoginType_CloudSerial with the cloud-id login kind */
    LoginType_Literal = 5      /* the address as it stands, without name resolution */
};

enum DeviceOnlineState {
    DeviceState_Offline = 0,
    DeviceState_LoggingIn = 1,
    DeviceState_Online = 2,
    DeviceState_Disconnected = 3, /* to be logged in again */
    DeviceState_LoggedOut = 4     /* logged out on request */
};

enum AccountType {
    Account_Local = 0, /* local user, data in SQLite */
    Account_Cloud = 1  /* cloud user, devices from the cloud service, kept in memory */
};

enum StreamType { StreamType_Main = 0, StreamType_Sub = 1 };

#define TAVRO_DEFAULT_DEVICE_PORT 34567
/* How many devices the device list holds at most; an add beyond it answers TAVRO_DEVICE_LIMIT. */
#define TAVRO_MAX_DEVICES 1000

/*
 * One device: a devices.db row plus run-time fields. 496 bytes on a 32-bit build; on a 64-bit build
 * the status-block pointer is 8 bytes wide and aligned, which makes the record 504 bytes. Texts are
 * zero-terminated in the local 8-bit encoding.
 */
typedef struct DeviceInfo {
    int32_t ID;
    int32_t GroupID; /* 0: the built-in "Default Group" */
    char Name[64];
    char Address[64]; /* IP address or host name */
    char UserName[64];
    char Password[64]; /* plain text here; stored enciphered */
    char MAC[32];
    char CloudID[64]; /* serial number or cloud id */
    int32_t Port;
    int32_t AnalogChan;
    int32_t DigitalChan;
    int32_t AlarmInputChan;
    int32_t AlarmChan;
    int32_t LoginResult; /* run-time: result of the last login attempt */
    int32_t LoginType;   /* enum LoginType */
    int32_t LoginHandle; /* run-time: 0 when not logged in */
    int32_t DeviceType;
    int32_t Vendor; /* enum VendorType */
    int32_t Reserved;
    int32_t CloudListFlag;     /* 1 for a device taken from the cloud account's list */
    int32_t SecondLoginHandle; /* run-time: live windows 320-383 */
    int32_t ThirdLoginHandle;  /* run-time: live windows 384-447 */
    int32_t UpgradeHandle;     /* run-time: login used by a firmware upgrade */
    void *StatusBlock;         /* run-time: meaningless outside the library */
    char DeviceText[64];       /* run-time: a text of the login reply */
    int32_t RefCount;
    uint8_t Removed; /* 1 once removed from the store */
    uint8_t Padding[3];
} DeviceInfo;

/* One device group (68 bytes). */
typedef struct GroupInfo {
    int32_t ID; /* 0: the built-in group */
    char Name[64];
} GroupInfo;

/* ---- LAN search and address change -------------------------------------------------------- */

/*
 * One device found by a LAN search (424 bytes, no pointers: the same on every build). The host reads
 * it whole and hands it back to the address-change calls unchanged, so every byte is kept. Texts are
 * zero-terminated in the local 8-bit encoding. The reply values are the vendor's own and are only kept
 * and copied; SearchText1 to SearchText3 are filled by the maker's callback search in mode 1 only.
 */
typedef struct LanDeviceInfo {
    char Name[64];
    char IP[16]; /* dotted IPv4 text */
    char Mask[16];
    char Gateway[16];
    char CloudSn[64]; /* serial or cloud id; an id derived from the MAC when the reply has none */
    char MAC[32];
    int32_t Port;           /* login port, TAVRO_DEFAULT_DEVICE_PORT after a reset */
    int32_t ReplyValues[7]; /* further values of the device's network reply (offsets 212 to 236) */
    uint8_t ReplyFlag;      /* one byte of the same reply */
    uint8_t Padding[3];
    int32_t VendorType;  /* enum VendorType of the session that found the device */
    int32_t VendorValue; /* one further reply value (ONVIF only, else 0) */
    int32_t Reserved;
    char SearchText1[32]; /* not touched by a reset */
    char SearchText2[64]; /* not touched by a reset */
    char SearchText3[64]; /* not touched by a reset */
    uint8_t Reserved2[8];
} LanDeviceInfo;

/*
 * A network change without login (588 bytes, no pointers). LanDevice is the device as a LAN search
 * found it, with the new address, mask and gateway in its IP, Mask and Gateway texts; its CloudSn and
 * MAC identify the device. The host must keep the request alive until the matching result event.
 */
typedef struct ModifyIPInfo {
    LanDeviceInfo LanDevice;
    char UserName[64];
    char Password[64];
    char LocalMAC[32]; /* MAC text of the PC's network interface */
    int32_t Flag;      /* 1 */
} ModifyIPInfo;

/* ---- Recordings ---------------------------------------------------------------------------- */

/*
 * A recording file, local or on a device (160 bytes, no pointers, no padding). The local record query
 * fills it; the by-file playback and download calls take it back. Times are seconds since
 * 1970-01-01 00:00 UTC.
 */
typedef struct LocalRecordFile {
    int32_t DevID;
    int32_t Channel;    /* 0-based */
    int32_t Wnd;        /* window number */
    int32_t Source;     /* 0 a local file, 1 a file on the device */
    int32_t Type;       /* record kind: 1 alarm, 2 motion, 3 timed, 4 manual */
    int32_t Reserved;   /* a device file: a vendor word of the search result */
    int32_t FileSize;   /* KB for a local file; a device file: as the device gives it */
    int32_t Provider;   /* enum VendorType */
    char FilePath[112]; /* zero-terminated, local 8-bit */
    int64_t StartTime;
    int64_t EndTime;
} LocalRecordFile;

/* The most recording roots the record settings hold, and the size of each root's text. */
#define TAVRO_RECORD_DISK_MAX 26
#define TAVRO_RECORD_DISK_PATH_SIZE 256

/*
 * The local record settings of the monitoring client (6672 bytes, no pointers). A recording root is
 * a folder; recordings go below it in "Records/Local Records". The setter refuses (-1, nothing
 * changed) a DiskCount outside 0..TAVRO_RECORD_DISK_MAX and a root of Disks[0..DiskCount-1] that is
 * not zero-terminated inside its field; entries from DiskCount on are not read.
 */
typedef struct RecordSettings {
    int32_t LeaveSpace;  /* MB to keep free on a recording root */
    int32_t PackageTime; /* minutes per plan recording file; below 1 means 30 */
    uint8_t IsCover;     /* 1: remove the oldest recordings when no root has room */
    uint8_t Reserved[3];
    int32_t DiskCount;                                              /* number of roots in Disks */
    char Disks[TAVRO_RECORD_DISK_MAX][TAVRO_RECORD_DISK_PATH_SIZE]; /* zero-terminated, local 8-bit */
} RecordSettings;

/*
 * The weekly recording window of one live window (24 bytes). Begin and End are seconds of the day,
 * both included; Begin 0 with End 0 means the whole day; a Begin after its End never records. With
 * bDaysWeek 0 only the days whose flag is set record. Flags are 0 or 1.
 */
typedef struct WndRecordPlan {
    int32_t Wnd;
    uint8_t Enable;
    uint8_t Reserved;
    int16_t DaysOfWeek; /* kept as given; a loaded plan carries 1 */
    int32_t Begin;
    int32_t End;
    uint8_t bDaysWeek; /* every day of the week */
    uint8_t bMon;
    uint8_t bTue;
    uint8_t bWedn;
    uint8_t bThur;
    uint8_t bFri;
    uint8_t bSat;
    uint8_t bSun;
} WndRecordPlan;

/* A date and time of a device recording in the device's local time (32 bytes). */
typedef struct RecordDateTime {
    int32_t Year;
    int32_t Month; /* 1-12 */
    int32_t Day;
    int32_t Reserved;
    int32_t Hour;
    int32_t Minute;
    int32_t Second;
    int32_t Reserved2;
} RecordDateTime;

/* One file of a device record search as the device sessions deliver it (196 bytes, no pointers). */
typedef struct RecordFileInfo {
    int32_t Channel;    /* 0-based */
    int32_t FileSize;   /* in the device's unit */
    int32_t Type;       /* record kind: 1 alarm, 2 motion, 3 timed, 4 manual */
    char FileName[108]; /* name on the device, zero-terminated */
    RecordDateTime Start;
    RecordDateTime End;
    int32_t VendorWord1;
    int32_t VendorWord2; /* handed on to the host with the file */
    int32_t Provider;    /* handed on to the host as the file's provider */
} RecordFileInfo;

/* ---- Record plans (record-plan client) ------------------------------------------------------ */

/* How many plan slots there are; slot ID n records on live window n - 1. */
#define TAVRO_RECORD_PLAN_SLOTS 36

/*
 * One plan slot: the device channel that a slot records (456 bytes, no pointers, no padding). Texts
 * are zero-terminated in the local 8-bit encoding. A slot whose DeviceID is below 1 is free; a
 * freed slot holds DeviceID -1 and RecordChannel -1.
 */
typedef struct RecordPlanDevice {
    int32_t ID;       /* slot number 1-TAVRO_RECORD_PLAN_SLOTS */
    int32_t DeviceID; /* DeviceInfo ID of the planned device */
    char Name[64];
    char Address[64];
    int32_t Port;
    char CloudID[64];
    char MAC[32];
    char UserName[64];
    char Password[64];     /* plain text here; stored enciphered */
    int32_t RecordChannel; /* 0-based channel to record */
    char ChannelName[64];
    int32_t StreamType; /* enum StreamType: above 0 records the sub stream */
    int32_t DeviceType;
    int32_t LoginType;      /* enum LoginType */
    int32_t VendorType;     /* enum VendorType */
    int32_t RecordLen;      /* kept for the host */
    int32_t AlarmRecordLen; /* kept for the host */
} RecordPlanDevice;

/* Record kinds of a plan period (a bit mask). */
#define TAVRO_PLAN_RECORD_ALARM 1
#define TAVRO_PLAN_RECORD_MOTION 2
#define TAVRO_PLAN_RECORD_TIMED 4

/* One recording period of a day (12 bytes): from StartTime up to, not including, EndTime. */
typedef struct RecordPlanPeriod {
    int32_t RecordType; /* TAVRO_PLAN_RECORD_* bits */
    int32_t StartTime;  /* seconds of the day, 0-86399 */
    int32_t EndTime;
} RecordPlanPeriod;

/* The periods of one day (76 bytes). PeriodNum is kept for the host; all six periods count. */
typedef struct RecordPlanDay {
    int32_t PeriodNum;
    RecordPlanPeriod Periods[6];
} RecordPlanDay;

/* The weekly schedule of one device channel (540 bytes): Days[0] is Sunday, Days[6] Saturday. */
typedef struct RecordPlanTime {
    int32_t DeviceID;
    int32_t Channel; /* 0-based */
    RecordPlanDay Days[7];
} RecordPlanTime;

/* ---- Device sessions ----------------------------------------------------------------------- */

/*
 * PTZ commands. 15, 16 and 35 have no name here and are passed on to the device by number; other
 * values are not defined.
 */
enum PtzCommand {
    PtzCommand_Up = 0,
    PtzCommand_Down = 1,
    PtzCommand_Left = 2,
    PtzCommand_Right = 3,
    PtzCommand_UpLeft = 4,
    PtzCommand_DownLeft = 5,
    PtzCommand_UpRight = 6,
    PtzCommand_DownRight = 7,
    PtzCommand_ZoomOut = 8,
    PtzCommand_ZoomIn = 9,
    PtzCommand_FocusDecrease = 10,
    PtzCommand_FocusIncrease = 11,
    PtzCommand_IrisOpen = 12,
    PtzCommand_IrisClose = 13,
    PtzCommand_SetPreset = 17,
    PtzCommand_DeletePreset = 18,
    PtzCommand_GotoPreset = 19,
    PtzCommand_AddTourPreset = 26,
    PtzCommand_RemoveTourPreset = 27,
    PtzCommand_StartTour = 28,
    PtzCommand_StopTour = 29,
    PtzCommand_ClearTour = 30,
    PtzCommand_FourValue = 31 /* the maker's command with four values */
};

/* Which callback a device session registers. */
enum SessionCallbackKind {
    SessionCallback_Message = 0,    /* device alarms and messages */
    SessionCallback_Disconnect = 1, /* a login's connection was lost */
    SessionCallback_Reconnect = 2   /* a login's connection came back (maker's devices only) */
};

/* ---- Callbacks ----------------------------------------------------------------------------- */

/*
 * The host's event callback: category, code, value 1 to value 6 and the user value given at start.
 * Values 4 and 5 are pointer-sized: in some events they point to a text or a record that is valid
 * only during the call. The result is ignored.
 */
typedef int32_t(TAVRO_CALL *AppEventCallback)(int32_t category, int32_t code, int32_t value1, int32_t value2,
                                              int32_t value3, intptr_t value4, intptr_t value5, int32_t value6,
                                              void *user);

/* ---- Life cycle ---------------------------------------------------------------------------- */

/*
 * Starts the library. A second call replaces the callback, the user value and the client type and
 * creates nothing. Returns 0.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_Init(void *reserved, AppEventCallback callback, void *user,
                                               int32_t clientType);

/*
 * Stops the library: waits for a LAN search in progress to end, stops every thread and frees
 * everything. Returns 0; returns -1 and changes nothing when called on one of the library's own
 * threads (from inside the event callback).
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_UnInit(void);

/* ---- Capabilities, callbacks and the update check ---------------------------------------------- */

/* Capability bits of the maker's devices: always 143 (bits 0, 1, 2, 3 and 7). */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetVendorCap(void);
/* Capabilities of the platform: always 3. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetPlatformCap(void);

/*
 * The per-port draw callback (type 0 of Tavro_Client_RegisterAllCallback): called on the player's
 * drawing thread after each drawn frame of a live port below 256 with the port; the device context
 * the frame was drawn with (the library's own context object for the window, valid only during the
 * call; null when there is no display); the window handle; a width and height that are always
 * 1920 x 1080 (not the picture's size: Tavro_Client_GetVideoSize gives that); the frame rate and the
 * bit rate in kbit/s of the last full second (0 until a second of drawing has passed); and the user
 * value of the port's group.
 */
typedef void(TAVRO_CALL *TavroDrawCallback)(int32_t port, void *dc, uintptr_t window, int32_t width, int32_t height,
                                            int32_t frameRate, int32_t bitRateKbps, void *user);

/*
 * Registers a callback for a group of 64 live ports (index 0-3: ports 64 x index to 64 x index + 63).
 * Type 0: a TavroDrawCallback and its user value. Types 1 and 2: the group's user value and the single
 * callback of that type (never called). An index outside 0-3 or another type stores nothing. A decode
 * channel reads its group's pair when it opens, so register before opening video. Returns 1; -1
 * (nothing stored) before Tavro_Client_Init or after Tavro_Client_UnInit.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RegisterAllCallback(int32_t type, int32_t index, void *callback, void *user);

#define TAVRO_UPDATE_BUFFER_SIZE 1184

/*
 * Asks the update service (the address is the Server/UpdateServer setting of
 * <application folder>/config.ini) whether a newer version exists. `buffer` holds at least
 * TAVRO_UPDATE_BUFFER_SIZE bytes: in, its first 32 characters name the current version; out, 32
 * characters of the newest version at offset 0, 128 characters at offset 32 and 1024 characters at
 * offset 160, as the service gives them (not necessarily terminated). Returns the service's answer
 * word; -1 for a null buffer, no configured server, a client that cannot be set up or a failed
 * check.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_CheckAppUpdate(char *buffer);

/* A local log entry (376 bytes). */
typedef struct LocalLogInfo {
    uint8_t Bytes[376];
} LocalLogInfo;

/* Accepted and ignored. Returns 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_WriteLocalLogInfo(LocalLogInfo info);

/* ---- Devices, groups and the cloud account ------------------------------------------------------ */

/*
 * Texts are zero-terminated in the local 8-bit encoding and are cut to the record field they go
 * into. While a cloud account is logged in (AccountType 1), adding by serial and MAC, editing and
 * removing a device also change the account's device list; an account failure comes back as a
 * mapped code (-5, -7, -8, -4, 0 or -1) and changes nothing here.
 */

/*
 * Copies up to *count groups (in id order, the built-in group 0 first) into `buffer` and writes the
 * number copied back into *count. The number copied; -1 for a null pointer or a count below 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetGroupList(GroupInfo *buffer, int32_t *count);
/* Adds a group (name cut to 63 bytes). The new group id; -1 for a null or used name; 0 not stored. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddGroup(const char *name);
/* Not offered: does nothing and returns 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditGroup(int32_t value1, int32_t value2);
/* 1 removed; 0 no such group, or the built-in group 0. Devices of the group keep their GroupID. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveGroup(int32_t groupId);
/* Not offered: does nothing and returns 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveGroupByName(const char *name);
/* 1 and a copy of the group; 0 no such group; -1 for a null output. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetGroupInfo(int32_t groupId, GroupInfo *out);

/*
 * Copies up to *count devices of the group (in id order) into `buffer` and writes the number copied
 * back into *count. The number copied; -1 for a null pointer or a count below 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetLocalDeviceList(int32_t groupId, DeviceInfo *buffer, int32_t *count);
/* Not supported: -25. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetCloudDeviceList(int32_t value1, int32_t value2);
/* 1 and a copy of the device; -2 no such device; -1 for a null output. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceInfo(int32_t deviceId, DeviceInfo *out);
/* The first device whose CloudID is the serial: 1 and a copy; 0 none; -1 for a null pointer. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceByID(const char *serial, DeviceInfo *out);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceByCloudID(const char *cloudId, DeviceInfo *out);
/*
 * A walk over the devices in id order with the one cursor the host shares: 1 and a copy; 0 at the
 * end or for a null output. The second argument is ignored.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstDevice(DeviceInfo *out, int32_t ignored);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextDevice(DeviceInfo *out, int32_t ignored);
/*
 * The LAN-search record stored under the key "<CloudSn>_<MAC>"; a key holding twelve zeros matches
 * the first record whose key contains it with the zeros taken out. 1 found; 0 not; -1 null pointer.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetLanDeviceInfo(const char *key, LanDeviceInfo *out);

/*
 * The add calls return the new device id, or: -100 (TAVRO_DEVICE_LIMIT) with 1000 devices stored,
 * -12 the name is used, -13 another device has that address and port, -6 no such group, 0 the store
 * did not take it, -1 a bad argument. A new device is logged in in the background: event (1, 3).
 *
 * By serial: `serialAndMac` is "<serial>_<MAC>" (1 to 31 bytes each). The device logs in through the
 * maker's cloud, or at the address of a LAN-search record stored under that key. A null name names
 * it after the serial; a null user is "admin".
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceByID(const char *serialAndMac, const char *user,
                                                        const char *password, int32_t vendor, const char *name,
                                                        int32_t groupId);
/*
 * By address (an address with ':' is used as it stands). A null name names the device after the
 * address. For ONVIF devices (vendor 1) `value` is the channel count and `deviceType` the device
 * kind; both are ignored otherwise. With `check` 0 a repeated name or address and port is taken.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceByIP(const char *address, int32_t port, const char *user,
                                                        const char *password, int32_t vendor, const char *name,
                                                        int32_t groupId, int32_t value, int32_t deviceType,
                                                        int32_t check);
/* By cloud id. A null name names the device after the cloud id. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceByUUID(const char *cloudId, const char *user, const char *password,
                                                          int32_t ignored, const char *name, int32_t groupId);

/*
 * Changes the user name, password and name (a null text keeps the stored one) of the device whose
 * CloudID is the serial. 1 done; 0 no such device; else the edit's refusal: -1 the name belongs to
 * another device, -3 not stored.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditDeviceByID(const char *serial, const char *user, const char *password,
                                                         const char *name, int32_t ignored);
/*
 * Takes user name, password, name, address, LoginType, CloudID, Port, GroupID and Vendor from the
 * record. 0 done (event (1, 1); a change of the login data logs the device in again); -2 no such
 * device; -13 another device has the new address and port; -1 a null record or a name that belongs
 * to another device; -3 not stored. In a cloud account a device that is not reached by cloud id
 * moves to group 0.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditDevice(int32_t deviceId, const DeviceInfo *record);
/*
 * Closes the device's windows, logs it out and removes it, waiting at most 5 seconds for the logout.
 * 0 removed (it was not logged in); else the logout's result (removed when 0 or more); -1 when the
 * logout did not come in time (the device stays), or at once when called on one of the library
 * threads that the logout needs (from an event raised on them); -2 no such device.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveDevice(int32_t deviceId);
/* Removes the device of the key "<CloudID>_<MAC>". 1 removed; 0 not. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveDeviceByID(const char *serialAndMac);
/* Removes every device. 1 when all went; 0 when any stayed. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveAllDevice(void);

/*
 * Logs the listed devices in (`login` not 0) or out. The list holds device ids and ends at the first
 * 0; at most 1000 entries are read. The outcome arrives as events (1, 3) and (1, 4). A login that
 * has not ended when the device is logged out or removed, or another user logs in, ends then with
 * (1, 3) and -2; what the device answers later changes nothing. Returns 1; -1 for a null list.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_DeviceLoginOrLogout(const int32_t *deviceIds, int32_t login);
/*
 * Reads or writes a configuration block of the device at the 0-based position of the device list
 * (channel 0). The session's result (1 success, else a library code); -1 for a null buffer; -2 no
 * device at the position; -3 the device is not logged in; 0 no session for its vendor.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_DevGetConfig(int32_t position, int32_t command, void *buffer, int32_t length);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_DevSetConfig(int32_t position, int32_t command, const void *buffer,
                                                       int32_t length);

/*
 * Saves the logged-in local user's device list to "<folder>/devices.backup" (one line per device,
 * passwords enciphered as stored), replacing the file once it is complete. 0 written (an empty file
 * for an empty list); -1, with an earlier file left as it was, for a null or empty folder, a cloud
 * account (which keeps no device database), a list that cannot be read or a file that cannot be
 * written.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_ExportDevicesDB(const char *folder);
/*
 * Adds the devices of "<folder>/devices.backup" to the logged-in local user's stored list, all in
 * one step; a device whose ID is stored already and lines of any other form are skipped. The devices
 * appear (and log in) with the next login. 0 read; -1, with nothing added, for a null or empty
 * folder, a missing or unreadable file, a cloud account or a list that cannot be written.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_ImportDevicesDB(const char *folder);

/* ---- Windows and live video ------------------------------------------------------------------- */

/*
 * Binds a native window (an X11 window id) to a window number. Type 0: a live window, numbers 0-255
 * and 320-447 (the latter shown over a device's second and third login); type 1: a playback window,
 * numbers 256-319. Other types and numbers are ignored. Returns 0.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_CreatePlayWindow(int32_t window, uintptr_t handle, int32_t type);

/*
 * Opens live video of a device channel (0-based) in a live window. With the low byte of `flag` 0
 * the window's previous video is closed first. The outcome arrives as events (2, 0) and (3, 0) or
 * (3, 1). Returns 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartPreview(int32_t deviceId, int32_t window, int32_t channel,
                                                       int32_t streamType, int32_t flag);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopPreviewByWnd(int32_t window);
/* Closes every window that shows the device channel. Returns 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopPreview(int32_t deviceId, int32_t channel);
/* Opens channel 0 of the n-th stored device in the n-th live window, for as long as both last. 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartPreviewAll(int32_t streamType);
/* 1 when the live window is in use or bound to a device channel, else 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_IsWindowPlaying(int32_t window);
/*
 * The device and channel of a live window. 1 when it plays, 0 when not; -1 for a null output; -37
 * (TAVRO_NO_SUCH_WINDOW) for a window that was never created.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetWndChannelInfo(int32_t window, int32_t *deviceId, int32_t *channel);
/* Shows the region (x1, y1)-(x2, y2) of a live window's picture. 1 done, 0 no such window. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_DisplayRegion(int32_t window, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                                        int32_t first, int32_t second, int32_t flag);
/* The picture size of a live window. 1 known, 0 not (or a null output). */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetVideoSize(int32_t window, int32_t *width, int32_t *height);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetPlayRenderStatus(int32_t window, int32_t value, int32_t flag);
/* Sets the smoothness of live video, 1 to 7 (other values are brought into that range). Returns 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetFluencylevel(int32_t level);
/*
 * Starts the OpenGL probe on live window 0. 1 when it was started; 0 when window 0 has no native
 * window yet.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_IsSupportOpenGL(void);
/* Sends a PtzCommand for the camera of a live window. Returns 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SendPTZCommand(int32_t window, int32_t command, int32_t value, int32_t extra);
/* Reserved for alarm drawing on a live window; does nothing. Returns 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AlarmDraw(int32_t window);

/* ---- Sound and colour ------------------------------------------------------------------------- */

/*
 * Turns the sound of a live window on or off; a negative window means every live window. The
 * outcome arrives as event (3, 19). Returns 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_OpenSound(int32_t window);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_CloseSound(int32_t window);
/* 1 while the window's sound is on, else 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_isSounding(int32_t window);
/* Fills four colour values (brightness, contrast, saturation, hue) when known. Returns 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetColorInfo(int32_t window, int32_t *values);
/* Sets four colour values of a playing live window. Returns 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetColorInfo(int32_t window, const int32_t *values);

/* ---- Snapshots -------------------------------------------------------------------------------- */

/* The longest snapshot path, terminator included, that the snapshot calls accept. */
#define TAVRO_CAPTURE_PATH_SIZE 256

/*
 * Takes a BMP snapshot of a playing live window into `path`, or, for a null or empty path, into
 * <capture folder>/yyyyMMddhhmmsszzz.bmp. 1 when asked for; 0 when the window does not play or no
 * folder is set; -1 when the path (or the capture folder with the picture's name) is longer than
 * TAVRO_CAPTURE_PATH_SIZE - 1 bytes. Event (3, 2) reports the written picture.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_CaptureByWnd(int32_t window, int32_t reserved, const char *path);
/* The same for a device channel, shown or not. 1 asked for; 0 no folder set; -1 path too long. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_CaptureByChannel(int32_t deviceId, int32_t channel, int32_t reserved,
                                                           const char *path, int32_t value);
/* Sets and saves the capture folder. 1; -1 for a null path. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetCapturePath(const char *path);
/*
 * Copies the capture folder into `buffer`: at most length - 1 bytes and a terminator, cut on a
 * character boundary. 1; -1 for a null buffer or a length below 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetCapturePath(char *buffer, int32_t length);
/* Not supported: -25. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SaveCaptureInfo(int32_t value);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_QueryCaptureInfo(int32_t value1, int32_t value2, int32_t value3,
                                                           int32_t value4, int32_t value5, int32_t value6);

/* ---- Local recording -------------------------------------------------------------------------- */

/* The longest record folder, terminator included, that Tavro_Client_RecordPath sets or copies. */
#define TAVRO_RECORD_PATH_SIZE 256

/*
 * Starts a manual recording of a live window into `path` (null or empty: the record folder); a
 * negative window starts every live window in ascending order. 1; -1 when a window already
 * records (the windows before it stay started), is not a live window or no folder is set.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartManualRecord(int32_t window, int32_t reserved, const char *path);
/* Stops a window's manual recording, or, negative, every one. Returns 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopManualRecord(int32_t window);
/* 1 while the device channel of the live window records (plan recording), else 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_isRecording(int32_t window);
/*
 * With `set` not 0: makes the buffer's text the record folder (not saved); 0 for an empty text or
 * one of TAVRO_RECORD_PATH_SIZE bytes or more. With `set` 0: copies the record folder into `buffer`,
 * which holds TAVRO_RECORD_PATH_SIZE bytes. 1 done; 0 for a null buffer.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RecordPath(char *buffer, int32_t set);
/* Alarm recording of a device channel; kind 2 motion, 1 alarm; `time` ends the trigger. 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartAlarmRecord(int32_t deviceId, int32_t channel, int32_t kind,
                                                           int32_t value, int32_t time);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopAlarmRecord(int32_t deviceId, int32_t channel, int32_t kind,
                                                          int32_t value, int32_t time);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopAllRecord(void);

/* ---- Record queries, playback and download ------------------------------------------------------ */

/*
 * The progress procedure of Tavro_Client_PlaybackByFile: window number; the position in per mille
 * (0-1000), or -1 once when the window's playback has ended, was stopped (Tavro_Client_StopPlayback,
 * or the window's next playback) or could not start; the time of the picture shown (seconds since
 * 1970, low and high 32 bits; 0 when the player gives none); the user value of the call. Called about
 * once a second, and with -1 after each local file that ended. The
 * calls come on the library's progress thread, on the dispatcher thread, or on the host's own thread
 * inside Tavro_Client_StopPlayback (which makes the window's calls queued before it); the calls of
 * one window never overlap and keep their order. The procedure given to
 * Tavro_Client_StartDownloadRecordFile is kept with its download and never called: downloads report
 * through events (3, 10) and (3, 11).
 */
typedef void(TAVRO_CALL *TavroPlaybackProgressCallback)(int32_t window, int32_t value, int32_t playedLow,
                                                        int32_t playedHigh, void *user);

/* The text of a RecordTimeSpan, terminator included. */
#define TAVRO_TIME_SPAN_TEXT_SIZE 224

/*
 * A time span of a device channel for Tavro_Client_DownloadByTime (256 bytes, no pointers). Times are
 * seconds since 1970. Text names the download in its events (3, 11) and (3, 13); it is read up to its
 * terminator or the end of the field.
 */
typedef struct RecordTimeSpan {
    int32_t DevID;
    int32_t Channel; /* 0-based */
    int32_t Reserved[2];
    int64_t StartTime;
    int64_t EndTime;
    char Text[TAVRO_TIME_SPAN_TEXT_SIZE];
} RecordTimeSpan;

/*
 * The rows of the local recording index (the logged-in user's storage.db) of a device channel whose
 * span overlaps [time1, time2] and whose kind is `recordType` (0: any), with their files. The first
 * rows, up to *count, are copied into `out` as local descriptors (Source 0) and *count is set to the
 * number copied (a row whose path does not fit FilePath is left out and logged); with no row *count
 * stays as it was. Returns the number of matching rows; -1 for a null pointer or a negative count.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_QureyLocalRecordByChannel(int32_t deviceId, int32_t channel, int64_t time1,
                                                                    int64_t time2, int32_t recordType,
                                                                    LocalRecordFile *out, int32_t *count);
/* Not offered: do nothing and return 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_QureyLocalRecordByWnd(int32_t value1, int32_t value2, int32_t value3,
                                                                int32_t value4, int32_t value5, int32_t value6,
                                                                int32_t value7, int32_t value8);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_QureyDeviceRecordByWnd(int32_t value1, int32_t value2, int32_t value3,
                                                                 int32_t value4, int32_t value5, int32_t value6,
                                                                 int32_t value7, int32_t value8);
/* Not offered: does nothing; 0 when both outputs are given, else -1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_QureyDeviceRecordByChannel(int32_t value1, int32_t value2, int32_t value3,
                                                                     int32_t value4, int32_t value5, int32_t value6,
                                                                     int32_t value7, LocalRecordFile *out,
                                                                     int32_t *count);
/*
 * Searches the recordings of a device channel from `startTime` to `endTime` (seconds since 1970) of
 * kind `recordType` (0: any). Returns 0 at once. Every file found arrives as event (1, 12) with value 4
 * pointing to its LocalRecordFile (Source 1), in pages of up to 64; every search ends, after its
 * files, with one event (1, 12) whose value 3 is -1, or, for a search that cannot run (the device is
 * missing, offline or of a family that cannot search), its negative result. A new `queryId` drops the result pages kept
 * of the searches before.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_QueryDeviceRecord(int32_t deviceId, int32_t channel, int64_t startTime,
                                                            int64_t endTime, int32_t recordType, int32_t queryId);

/*
 * Plays `count` recordings one after the other in playback window `window` (256-319, bound with
 * Tavro_Client_CreatePlayWindow type 1): device recordings as the record search gave them (Source 1),
 * or local files of the index (Source 0), as the first descriptor says. `seekTime` (seconds since
 * 1970) starts the first file there when it lies inside it (0: at its start); `firstIndex` is the
 * descriptor to start with. What plays before in the window is stopped first. Events: (3, 15) with
 * value 3 0 when the window starts and 1 when it stops (value 6 1 device, 0 local); for a device
 * recording (3, 8) and (3, 9) per file; a device playback that cannot start, or ends, or whose
 * device is logged out or loses its link, is stopped and reported so once. Returns 1 (a device
 * playback's outcome comes later); -1 for a null array, a count below 1, a first index outside the
 * list, or a local file that could not be opened or started; -37 (TAVRO_NO_SUCH_WINDOW) for a window
 * outside 256-319 or not created by the host.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_PlaybackByFile(int32_t window, const LocalRecordFile *files, int32_t count,
                                                         int32_t seekTime, int32_t firstIndex,
                                                         TavroPlaybackProgressCallback progress, void *user);
/* Stops the playback window (event (3, 15) with value 3 1), or every playback window. Return 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopPlayback(int32_t window);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopAllPlayback(void);
/*
 * The play state (0 stopped, 1 playing, 2 paused, 4 frame steps) of the live window record of that
 * number, and its window type in *type; -23 (TAVRO_WINDOW_NOT_PLAYING) when there is no live record of
 * that number or it is free; -1 for a null output.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetPlayStatus(int32_t window, int32_t *type);
/* The speed of a playback window that plays a local file (1024 normal, 128-8192); else -23. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetPlaySpeed(int32_t window);
/*
 * Play controls of a playback window: pause or resume (a local file raises (3, 14)), double or halve
 * the speed (up to 8192, down to 128; refused while paused; raises (3, 16)), one frame forward or
 * back, and a seek to the position in per mille of the file that plays now. 1 done or sent to the
 * device; 0 refused or nothing plays there.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_PasuePlayback(int32_t window);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_FastPlayback(int32_t window);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SlowPlayback(int32_t window);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_PlaybackNextFrame(int32_t window);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_PlaybackPreFrame(int32_t window);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SeekPlayback(int32_t window, int32_t position);
/* The play state of a playback window, with its window type (2 device, 3 local file) in *type; 0 for
 * a window that is not there; -1 for a null output. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetPlaybackStatus(int32_t window, int32_t *type);

/*
 * Downloads a device recording (a descriptor of the record search) into the download directory as
 * "<device name>_<channel + 1>_<yyyyMdhms>.h264" ("/", "\" and control characters of the name become
 * "_"; an existing file is never replaced: "_1", "_2", ... go before the extension). Progress arrives
 * as events (3, 10): device, channel, the download's task id, the source name, the target path, per
 * mille; the end (1000) is followed by (3, 12) with -2 as the download is closed. A download that
 * cannot start raises (3, 12) with -1 once; so does one whose device is logged out or loses its link
 * while it runs, and what it had written is removed. Returns 1; -1 for a null descriptor or a download
 * directory of TAVRO_RECORD_PATH_SIZE bytes or more (nothing starts).
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartDownloadRecordFile(const LocalRecordFile *file,
                                                                  TavroPlaybackProgressCallback progress, void *user);
/*
 * Downloads a time span of a device channel into the download directory under the name the device
 * chooses; progress as events (3, 11), refusals and failures as (3, 13) with -1 (a download whose
 * device is logged out or loses its link fails, and what it had written is removed). The two values are
 * not used. Returns 1; -1 for a null span or a download directory as above.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_DownloadByTime(const RecordTimeSpan *span, int32_t value1, int32_t value2);
/* Stop the download of that task id (value 3 of its progress events). Return 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopDownloadRecordFile(int32_t taskId);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopDownloadRecordByTime(int32_t taskId);
/* Sets and saves the download directory. 1; -1 for a null path. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetDownloadPath(const char *path);
/*
 * Copies the download directory into `buffer`: at most length - 1 bytes and a terminator, cut on a
 * character boundary. 1; -1 for a null buffer or a length below 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDownloadPath(char *buffer, int32_t length);
/*
 * Converts a raw H.264 recording (the maker's framing, or plain Annex-B) into a new AVI file; returns
 * when it is done, after event (3, 26). 1 done; -1 for a null path, a missing, empty or unreadable
 * source, an existing target or a source without a picture (nothing is written, no event).
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_ChangedRecordFormatFromH264ToAVI(const char *source, const char *target);

/* ---- Device configuration, control, address change and upgrade ---------------------------------- */

/*
 * Most of these calls queue work and answer at once; the outcome arrives as host events of
 * categories 1 and 4. Buffers and records handed over must stay alive until their result event has
 * been raised. A null pointer that a call would use answers -1 and queues nothing. Device ids are
 * DeviceInfo IDs; texts are zero-terminated in the local 8-bit encoding.
 */

/* Size of the digital-channel configuration record of the _V2 calls. */
#define TAVRO_DIGITAL_CHANNEL_CONFIG_SIZE 4096

/*
 * Bytes of `buffer` that each configuration type uses. "get": what a read writes into the buffer;
 * "up to N" writes the first `length` bytes of the N-byte value and accepts any length (none for a
 * negative one); a plain N needs a length of at least N. "set": what a write reads from the buffer,
 * the least length accepted. "len": exactly `length` bytes. "-": the type is not read (a get
 * reports result 0) or not written (a set reports -25) and any length is accepted. A get or set
 * whose length is below the type's need answers -1 and queues nothing.
 *
 *   type    get            set      | type    get            set      | type    get            set
 *   0       up to 202      -        | 26      56             56       | 50      up to 166692   166692
 *   1       up to 1076     -        | 27      140            140      | 51      up to 528      528
 *   2       up to 3024     3024     | 28      228            228      | 54, 62  up to 721972   -
 *   3       264            264      | 29      140            140      | 55      -              6536
 *   4       84             84       | 30      2104           2104     | 56      -              6468
 *   5       up to 716      716      | 31      144            144      | 57      -              6568
 *   6       -              716      | 32      9064           9064     | 58      -              6500
 *   7       up to 472      472      | 33      212            212      | 59      -              96
 *   8       up to 2048     2048     | 34      168            168      | 60      -              6536
 *   9       len            -        | 35      392            392      | 61      -              6468
 *   10      -              2004     | 36      up to 5224     5224     | 63      4096           4096
 *   11      up to 212      212      | 37      up to 1372     1372     | 64      8192           -
 *   12      3024           3020     | 38      up to 1356     1356     | 65      3024 / 28000   -
 *   13      up to 516      516      | 39      up to 8812     8812     | 66      -              1024
 *   16      up to 216      216      | 40      up to 14       14       | 67      up to 3308     3308
 *   17      up to 1720     1720     | 41      3917152        3917152  | 68      3084           3084
 *   18      up to 464      464      | 42      up to 1376640  1376640  | 69, 71  1024           1024
 *   19      up to 208      208      | 43      up to 3917152  3917152  | 70      2048           -
 *   20      up to 16       16       | 44      up to 17172    17172    | 72-74   2048           2048
 *   21      up to 452      452      | 45      up to 90872    90872    | 75      up to 4016     4016
 *   22      4484           -        | 46      12848          12848    | 76      up to 14176    14176
 *   23      up to 1380     1380     | 47      up to 88220    88220    | 93      -              len
 *   24      232            232      | 48      up to 2584     2584     | 188     up to 84       84
 *   25      -              4        | 49      up to 2580     2580     | 252     up to 591112   591112
 *   340     2              len      | 343     -              528      | 500     up to 88220    -
 *   501     up to 2564     2564     |                                 |
 *
 * Type 65 reads the local list (3024 bytes) when `extra` is -1, else the list of search protocol
 * `extra` (28000 bytes). Type 41 then reads the stream values of both streams from the record it
 * wrote, as events (4, 2). Type 52 takes the stream number in `length` and reads `buffer` as an
 * encode record of 3917152 bytes (as type 41 gives it); its value comes as event (4, 3) alone. Type
 * 53 needs a video format that only Tavro_Client_GetDeviceEncodeConfigBitRateValueByFrameChanged
 * carries: here it answers -1.
 */

/* Reads configuration `type` of the channel into `buffer` (see the table); event (4, 0). 1 queued;
 * -1 for a null buffer or a length below the type's need. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceConfig(int32_t deviceId, int32_t channel, int32_t type, void *buffer,
                                                          int32_t length, int32_t extra);
/* Writes configuration `type` of the channel from `buffer` (see the table); event (4, 1) with the
 * result in value 4. 1 queued; -1 for a null buffer or a length below the type's need. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetDeviceConfig(int32_t deviceId, int32_t channel, int32_t type,
                                                          const void *buffer, int32_t length);
/*
 * The digital-channel configuration (type 63 only) read into or written from a record of
 * TAVRO_DIGITAL_CHANNEL_CONFIG_SIZE bytes, on the calling thread. The configuration library's result;
 * -1 for another type or a null record.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceConfig_V2(int32_t deviceId, int32_t unused1, int32_t type,
                                                             void *record, int32_t unused2, int32_t unused3);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetDeviceConfig_V2(int32_t deviceId, int32_t unused1, int32_t type,
                                                             const void *record, int32_t unused2);
/*
 * The stream values (a 128-byte block) of the stream of `encodeInfo`, an encode record of 3917152
 * bytes as configuration type 41 gives it. The block comes as event (4, 3): value 3 the stream,
 * value 4 a pointer to the block (valid during the call), value 6 the result. `valueBlock` is not
 * written: its 32-bit word at offset 28, when it is 1 for stream 1, asks for the sub stream's extra
 * profile. 1 queued; -1 for a null record or block.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceEncodeConfigBitRateValue(int32_t deviceId, int32_t unused,
                                                                            void *encodeInfo, int32_t channel,
                                                                            int32_t stream, void *valueBlock);
/*
 * The same for the video format `videoFormat` (28 bytes) in place of the record's: event (4, 3) as
 * above, then (4, 0) with configuration type 53 in value 3, the stream in value 5 and the result in
 * value 6. 1 queued; -1 for a null record or format.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceEncodeConfigBitRateValueByFrameChanged(
    int32_t deviceId, int32_t unused1, void *encodeInfo, int32_t channel, void *videoFormat, int32_t stream,
    int32_t unused2);
/* The Wi-Fi networks the device sees, into `buffer` (4484 bytes); event (4, 0). 1 queued; -1 for a
 * null buffer. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SearchWifiDevices(int32_t deviceId, int32_t channel, void *buffer);
/* The channel names (4096 bytes) / the decoder status (2048 bytes) into `buffer`; events (4, 4) /
 * (4, 5). 1 queued; -1 for a null buffer. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetChannelName(int32_t deviceId, void *buffer);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDecoderStatus(int32_t deviceId, void *buffer);
/* The device's OEM status; event (4, 7). 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetOemDeviceStatusInfo(int32_t deviceId);
/*
 * Configuration by function type (and name, may be null); events (4, 8) / (4, 9). Function type 12
 * reads or writes the channel's plate-check alarm (2048 bytes of `buffer`); a write of type 13 sends
 * the first 16 bytes of `buffer` to the device; the other types use no buffer and may pass null.
 * 1 queued; -1 for a null buffer where one is used.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceConfigByFunction(int32_t deviceId, int32_t channel, int32_t type,
                                                                    void *buffer, int32_t extra1, int32_t extra2,
                                                                    const char *name);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetDeviceConfigByFunction(int32_t deviceId, int32_t channel, int32_t type,
                                                                    void *buffer, int32_t extra1, int32_t extra2,
                                                                    const char *name);
/*
 * Upgrades the device's firmware from the file; progress as events (4, 10). `mode` is kept for the
 * host, `form` chooses the upgrade's start form (0 or 1). 1 queued; -1 for a null record or path.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartDeviceUpgrade(const DeviceInfo *device, const char *path, int32_t mode,
                                                             int32_t form);
/*
 * Upgrades the listed devices one after the other, each once the previous one has finished; every
 * device uses the first start form. The ids are copied. A finished batch raises (4, 10) with
 * (-1, 2, 0, "", "", -1). 1 queued; -1 for a null path or list or a count below 1 (a running batch
 * goes on).
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartDeviceBatchUpgrade(const char *path, int32_t mode,
                                                                  const int32_t *deviceIds, int32_t count);
/*
 * Sets the display mode of a logged-in device of the maker's to `value2`: 0 to 4 choose one of five
 * modes (which code mode 0 writes depends on the device's mount), any other value writes the
 * device's mode back unchanged. `value1` is not read. No event follows. 1 queued.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetFishEyeMode(int32_t deviceId, int32_t value1, int32_t value2);
/*
 * Asks the login module for a free address for the device / changes the device's address, from the
 * record (kept alive by the host until event (1, 15) / (1, 16)). 1 queued; -1 for a null record.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetAutoGetAddress(int32_t deviceId, ModifyIPInfo *info);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_ModifyDeviceIP(int32_t deviceId, ModifyIPInfo *info);

/* Reboots the device / sets its clock to this computer's; events (1, 7) / (1, 9). 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RebootDevice(int32_t deviceId);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SycDeviceTime(int32_t deviceId);
/* Clears the log of the device of that name; event (1, 17). 1; 0 no such device; -1 a null name. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_ClearDevLog(const char *deviceName);
/*
 * Reads the log of the maker's device of that name: log type v2, from time v3 to time v5, variant
 * v7 (v1 is passed on unused, v4 and v6 are not used); entries as events (1, 10), the end as (1, 11).
 * 0 (also when no device has that name); -1 not one of the maker's devices or a null name.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_QueryDeviceLogInfo(const char *deviceName, int32_t v1, int32_t v2, int32_t v3,
                                                             int32_t v4, int32_t v5, int32_t v6, int32_t v7);

/* Lets the login module move unreachable maker's devices to a new address. 1; 0 when not started. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_EnableAutoModDeviceIP(int32_t enable);
/* Stores a flag that nothing reads. 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetAutoModifyIP(int32_t enable);
/*
 * Changes the network settings of a device that a LAN search found (its LAN key), without login,
 * through the maker's SDK with the device's account. On success the LAN record is updated. The
 * maker's result (1 success); the LAN lookup's 0 for an unknown key; -1 for a null text, an address
 * text longer than 15 bytes, an account text longer than 63 bytes or no usable network interface.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_ModifyIPWithoutLogin(const char *lanKey, const char *address, int32_t port,
                                                               const char *mask, const char *gateway, const char *user,
                                                               const char *password);
/* Does nothing. 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_TestIP(int32_t value);

/*
 * Searches the LAN for devices of every vendor (mode 0) or of the maker's only (any other mode) for
 * searchTimeMs, on the calling thread, and stores every result in the LAN records. *count is the
 * capacity of `devices` on entry and the number copied on return; the maker's devices may fill
 * half of it (all of it in mode 1), the Dahua and the ONVIF devices a sixth each. With includeAdded
 * 0 devices already in the device list are left out. 0; -1 for a null pointer.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SearchDevice(LanDeviceInfo *devices, int32_t *count, int32_t includeAdded,
                                                       int32_t searchTimeMs, int32_t mode);

/*
 * Starts / stops two-way audio with the device: this computer's microphone goes to the device as
 * G.711 A-law, the device's audio is played. Events (1, 5) and (1, 6) carry the device in value 1 and
 * the outcome in value 2: 0 started, -1 unknown device, -3 offline, failed or another device talks;
 * 1 stopped, 0 a step failed. 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartTalk(int32_t deviceId);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopTalk(int32_t deviceId);

/* ---- Users and login ------------------------------------------------------------------------ */

/*
 * One user account (144 bytes, no pointers: the same on every build). Texts are zero-terminated in
 * the local 8-bit encoding, at most 63 bytes. Local users are kept in users.db of the installation,
 * shared by every login; their passwords are stored enciphered.
 */
typedef struct UserInfo {
    int32_t ID; /* row id in users.db; 2 for a cloud login */
    char Name[64];
    char Password[64];   /* plain text in memory */
    int32_t AccountType; /* enum AccountType */
    int32_t Type;        /* 0 the built-in administrator (full rights), 1 an ordinary user */
    int32_t Right;       /* rights mask: bit n grants right n; the administrator has 65535 */
} UserInfo;

/* The login types of Tavro_Client_UserLogin. */
enum UserLoginType {
    UserLogin_Local = 0, /* a user of users.db */
    UserLogin_Cloud = 1, /* an account of the maker's cloud service */
    UserLogin_Other = 2  /* not supported: -25 */
};

/*
 * A walk over the local users in id order with the one cursor the host shares: 1 and a copy; 0 at
 * the end or for a null output.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstUser(UserInfo *out);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextUser(UserInfo *out);
/*
 * Adds an ordinary local user with the rights mask. The new user id; -38 (TAVRO_USER_EXISTS) the
 * name is used (names compare case-sensitively); -1 a null text, an empty name, a name that cannot
 * be a folder name ("/", ".", ".." or control characters), or a name or password of 64 bytes or
 * more; -33 (TAVRO_NAME_USED) a name whose folder data/users/<name> would be a file there (the
 * library's "users.db" and the files named after it, in any letter case, or a file of that name
 * already there); 0 not stored.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddUser(const char *name, const char *password, int32_t rights);
/*
 * 1 removed; 0 not stored; -8 (TAVRO_USER_NOT_FOUND) no such user; -1 a null name, or the built-in
 * administrator, which is never removed.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveUser(const char *name);
/*
 * Gives the user `name` the new name, password and rights mask (the user keeps its Type). 1 done;
 * -8 no such user; -38 the new name belongs to another user; -1 or -33 a null text or a new name or
 * password refused as by Tavro_Client_AddUser; -2 the new name was refused by the store.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditUser(const char *name, const char *newName, const char *password,
                                                   int32_t rights);
/* Right `bit` (taken modulo 32) of the logged-in user: 1 granted, 0 not. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetUserPower(int32_t bit);
/* 1 when a local user has exactly that name, else 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_CheckUserExist(const char *name);
/* Not supported: -25. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceToUser(int32_t value1, int32_t value2);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveDeviceFromUser(int32_t value1, int32_t value2);
/*
 * Logs a user in; the user's data (devices, groups, settings) then loads in the background and
 * event (3, 21) tells when it is loaded. Logging in again as the logged-in user reloads nothing.
 *
 * Type 0 (UserLogin_Local): a user of users.db. 1; -8 no such user; -7 (TAVRO_WRONG_PASSWORD) the
 * password differs (a null password never matches, nor does any for a user whose stored password
 * cannot be deciphered); -33 a user whose folder would be a file (see Tavro_Client_AddUser), which
 * changes nothing; -1 a null name. On a fresh installation, and after a damaged users.db has been
 * moved aside (event (7, 0) tells so), the one user is "admin", whose password is the setting
 * Local/DefaultAdminPassword of config.ini in the application folder (made up and written there
 * when it is not set as users.db is created).
 *
 * Type 1 (UserLogin_Cloud): an account of the maker's cloud service at `server` (port 15010). The
 * account's devices are added, kept in memory only, and log in through the cloud by serial. 1; -1 a
 * null text or a name of 64 bytes or more; a mapped code of the service (-7 wrong password, -8 no
 * such account, -4, -5, 0 or -1), which leaves the current login as it was.
 *
 * Type 2: -25. Any other type: 0.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_UserLogin(const char *name, const char *password, int32_t type,
                                                    const char *server);
/* 1 and a copy of the logged-in user's record (all zero before the first login); -1 a null output. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetLoginedUser(UserInfo *out);

/* ---- View projects and tours ---------------------------------------------------------------- */

/* One window entry of a view or tour project (16 bytes): the device channel a window shows. */
typedef struct ProjectVideoInfo {
    uint8_t isValid; /* 1 the window is part of the project, 0 an empty entry */
    uint8_t reserved[3];
    int32_t DeviceID; /* DeviceInfo ID */
    int32_t Channel;  /* 0-based channel */
    int32_t Stream;   /* enum StreamType */
} ProjectVideoInfo;

#define TAVRO_PROJECT_WINDOWS 64

/*
 * A saved window layout (1100 bytes, no pointers). Entry i of windows belongs to window position i.
 * Name is zero-terminated in the local 8-bit encoding; a longer name is cut to 63 bytes on a
 * character boundary when stored. ProjectID is given by the store (view.db of the logged-in user).
 */
typedef struct ViewProjectInfo {
    int32_t ProjectID;
    char Name[64];
    uint8_t reserved[4];
    int32_t WindowMode; /* the number of windows of the layout */
    ProjectVideoInfo windows[TAVRO_PROJECT_WINDOWS];
} ViewProjectInfo;

/*
 * One step of a tour (1100 bytes, no pointers): a window layout shown for StayTime seconds. Steps
 * run in ascending TourIndex, which the store gives (tour.db of the logged-in user). Entry i of
 * windows is shown in window base + i of the running tour. Name as in ViewProjectInfo.
 */
typedef struct TourProjectInfo {
    int32_t TourIndex;
    char Name[64];
    int32_t StayTime; /* seconds */
    ProjectVideoInfo windows[TAVRO_PROJECT_WINDOWS];
    int32_t WindowMode; /* handed to the host in event (3, 17) when the step starts */
} TourProjectInfo;

/* ---- View projects and tour projects: the stores ------------------------------------------- */

/*
 * Saves the layout of live windows first .. first + count - 1 as a new view project named `name`:
 * entry j holds the device channel and stream of window first + j when that window plays (at most
 * the 64 entries of the record), the window mode is `count`. The name is cut to 63 bytes on a
 * character boundary before it is compared with the names held. The new ProjectID; -1 a null name,
 * a negative first window or count, first + count of 500 or more, or a project the store could not
 * write; -33 (TAVRO_NAME_USED) a project of that name exists; -23 (TAVRO_WINDOW_NOT_PLAYING) none of
 * the windows plays.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_CreateViewProject(const char *name, int32_t firstWindow, int32_t count);
/* The view projects in ProjectID order with the one cursor the host shares: 1; -1 null; -2 none left. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstViewProject(ViewProjectInfo *out);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextViewProject(ViewProjectInfo *out);
/* 1 and a copy; 0 no such project; -1 a null output. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetViewProject(int32_t projectId, ViewProjectInfo *out);
/*
 * 1 when the project is not held any more (also when there was none), 0 when the store could not
 * delete it. A removed project is raised as event (3, 22) with a copy of it, valid for the call.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveViewProject(int32_t projectId);

/* The number of tour projects held. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetTourProjectsCount(void);
/* The tour projects in TourIndex order with the one cursor the host shares: 1; -1 null; -2 none left. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstTourProject(TourProjectInfo *out);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextTourProject(TourProjectInfo *out);
/* 1 and a copy; 0 no such project; -1 a null output. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetTourProject(int32_t tourIndex, TourProjectInfo *out);
/*
 * Stores a new tour project under the next TourIndex, which is written into the record (also when
 * the store then fails). 1 stored; 0 not stored; -1 a null record.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AppendTourProject(TourProjectInfo *project);
/* Overwrites the held project `tourIndex`. 1 stored; 0 no such project or not stored; -1 null. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditTourProject(int32_t tourIndex, const TourProjectInfo *project);
/* 1 when the project is not held any more (also when there was none), 0 when it could not be deleted. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveTourProject(int32_t tourIndex);

/* ---- Alarm settings ------------------------------------------------------------------------- */

#define TAVRO_ALARM_TYPES 9
#define TAVRO_ALARM_SOUND_FILE_SIZE 256

/*
 * How the host handles one alarm type of a device channel (268 bytes, no pointers). Flags are 0 or
 * 1 (the library stores any other value as 1). SoundFile is a zero-terminated path in the local
 * 8-bit encoding; a text that is not terminated inside the field is refused.
 */
typedef struct AlarmSettingItem {
    int32_t Type;   /* the alarm type: the item's index 0-8 */
    uint8_t Enable; /* the alarm type is handled */
    uint8_t Sound;  /* a sound is played */
    uint8_t MaxWnd; /* the alarm window is maximised */
    uint8_t Padding;
    int32_t Reserved; /* not stored; reads as 5 */
    char SoundFile[TAVRO_ALARM_SOUND_FILE_SIZE];
} AlarmSettingItem;

/*
 * The alarm settings of one device channel (2420 bytes, no pointers): item i for alarm type i. A
 * channel's first settings start from Enable 0, Sound 1, MaxWnd 0 and no sound file.
 */
typedef struct AlarmSettings {
    int32_t DevID;
    int32_t Channel; /* 0-based */
    AlarmSettingItem items[TAVRO_ALARM_TYPES];
} AlarmSettings;

/*
 * Stores the settings for the device channel that live window `window` shows (its DevID and
 * Channel are written into the host's record; the record's own are not read) in memory and in
 * alarmSetting.db of the logged-in user. 1 stored; -1 a null record, a window without a live
 * record, a SoundFile that is not terminated (nothing changed then), or settings that could not be
 * written to the database: those are kept in memory for this run and the error log says so.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetAlarmSettings(int32_t window, AlarmSettings *settings);
/*
 * The settings of the device channel that live window `window` shows. The output's DevID and
 * Channel become the window's first. 1 copied; -1 no settings stored for that device channel; -2 a
 * null output or a window without a live record.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetAlarmSettings(int32_t window, AlarmSettings *out);
/* Arming configuration: nothing is done; 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetAlarmArmConfig(int32_t value1, int32_t value2, int32_t value3,
                                                            int32_t value4);
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetAlarmArmConfig(int32_t value1, int32_t value2, int32_t value3,
                                                            int32_t value4);

/* ---- Record settings, window record plans and the record-plan client's plans -------------------- */

/*
 * Takes the host's record settings and writes them to the user's Config.ini (Record/IsCover,
 * Record/LeaveSpace, Record/PackageTime, Record/Disks). 1; -1 a null record, a DiskCount outside
 * 0..TAVRO_RECORD_DISK_MAX, a root that is not terminated or not an absolute path (an empty entry
 * is kept), a negative LeaveSpace, a PackageTime above 1440 (one day), no logged-in user, or a file
 * that could not be written (nothing changed or written then).
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetRecordSettings(const RecordSettings *settings);
/* 1 and a copy; 0 a null output. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetRecordSettings(RecordSettings *out);
/*
 * Stores the plan of window plan->Wnd: a plan held for that window takes the host's values (a change
 * of the day flags or DaysOfWeek alone is not taken over), a new one is written to storage.db and
 * kept. 1; -1 a null plan, a window number outside 0..447 or a plan that could not be written.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetRecordPlan(const WndRecordPlan *plan);
/* 1 and a copy of the window's plan; -1 no plan for the window or a null output; -2 an empty entry. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetRecordPlan(int32_t window, WndRecordPlan *out);
/*
 * Stores a plan slot: a slot ID with a row is updated in place (DeviceID -1 and RecordChannel -1
 * free it), another is inserted and the database gives its slot number. 1 stored; 0 not.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddRecordPlanDevice(RecordPlanDevice slot);
/*
 * Copies the slots in use (DeviceID above 0), in slot order, into `out`: at most `count` of them for
 * a count of 1 to TAVRO_RECORD_PLAN_SLOTS - 1, else at most TAVRO_RECORD_PLAN_SLOTS (the buffer must
 * then hold that many). The number copied; -1 a null buffer.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetAllRecordPlanDevices(RecordPlanDevice *out, int32_t count);
/* Stores the seven days of the device channel's schedule in recordplan.db. 1; -1 a null schedule. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddRecordPlanTime(const RecordPlanTime *schedule);
/*
 * Deletes the device channel's schedule from recordplan.db and, at once, from the schedules that the
 * plan checks read: the next check already finds none for the channel. 1; 0 when the rows could not
 * be deleted (the schedule then stays in both).
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveRecordPlanTime(int32_t deviceId, int32_t channel);
/*
 * The device channel's schedule as recordplan.db holds it: 1 when the day read last was found, else
 * 0 (days without a row are left as they were in `out`); -1 a null output.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetRecordPlanTimeByIDandChannel(RecordPlanTime *out, int32_t deviceId,
                                                                          int32_t channel);

/* ---- Tours, alarm linkage and alarm upload --------------------------------------------------- */

/*
 * Starts a tour of the tour projects: a running tour is stopped first (its windows closed), then
 * entry i of each project is shown in window `windowBase` + i, one project after the other for its
 * StayTime, and each step tells its WindowMode in event (3, 17). 1; 0 when called from inside an
 * event of the tour itself (nothing changes). The view mode becomes 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartTour(int32_t windowBase);
/* Stops the tour and waits for it, closes every live window and sets the view mode 0. 1. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopTour(void);
/* 1 while the view mode is 1 (a tour runs), else 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_IsTouring(void);

/*
 * Starts alarm linkage: every live window is closed, event (3, 17) tells the number of alarm
 * windows (AlarmGlobal/AlarmWndNum of config.ini in the application folder, 0 when missing), and
 * the alarm server (AlarmGlobal/AlarmAddress, AlarmID, AlarmSet) is polled every 3.5 s for the
 * devices of the alarm windows `startValue` + i. A linkage that runs goes on. The view mode becomes
 * 2. 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartAlarmLink(int32_t startValue);
/*
 * Stops alarm linkage and waits for it (at most about 3 s for a poll in progress), closes what it
 * showed and every live window, logs its devices out, sets the view mode 0 and tells the number of
 * alarm windows in event (3, 17). 1.
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopAlarmLink(void);
/* 1 while the view mode is 2 (alarm linkage runs), else 0. */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_IsAlarmLinking(void);
/*
 * Sends an alarm of the device channel that the live window shows to the upload server
 * (Upload/IP and Upload/Port of config.ini) as {"uid":"<CloudID>","chNo":<channel + 1>,"type":1,
 * "alarm":<alarmValue>}, journalled in UploadLog/Log.txt of the application folder. 1 handed to
 * the sender (whose failures are shown as prompts); 0 when the window shows no known device, or
 * when a setting is empty (after the prompt "Please set ip or port !").
 */
TAVRO_API int32_t TAVRO_CALL Tavro_Client_UploadAlarm(int32_t window, int32_t alarmValue);

/* ---- Frames with the maker's private header ------------------------------------------------ */

/* The frame type of AddPrivateHead and AddPrivateHead1. */
enum PrivateFrameType {
    PrivateFrameType_I = 0,    /* 16-byte header: 00 00 01 FC, 0x02, rate, width / 8, height / 8, time, length */
    PrivateFrameType_P = 1,    /* 8-byte header: 00 00 01 FD, length (32-bit) */
    PrivateFrameType_Audio = 2 /* 8-byte header: 00 00 01 FA, 0x0E, 0x02, length (16-bit) */
    /* any other value: no header, the payload alone */
};

/*
 * What the host knows of one frame (64 bytes on a 64-bit build, 52 on a 32-bit one: the payload
 * pointer is pointer-sized). Only the payload, the time, the frame rate and the picture size are
 * read; the time, rate and size only for an I frame.
 */
typedef struct PrivateFrameInfo {
    int32_t Reserved;
    const void *Payload; /* the frame's bytes without header; may be null only for a length of 0 */
    int32_t Reserved2;
    int32_t Year;   /* 2000-2063 */
    int32_t Month;  /* 0-15 (4 bits) */
    int32_t Day;    /* 0-31 (5 bits) */
    int32_t Hour;   /* 0-31 (5 bits) */
    int32_t Minute; /* 0-63 (6 bits) */
    int32_t Second; /* 0-63 (6 bits) */
    int32_t Reserved3;
    int32_t Reserved4;
    int32_t FrameRate; /* 0-255 */
    uint16_t Width;    /* width / 8 must be 255 or less (up to 2047) */
    uint16_t Height;   /* height / 8 must be 255 or less (up to 2047) */
} PrivateFrameInfo;

/*
 * Writes one frame to `file`: the private header of `type` (none for other types), then `length`
 * bytes of info->Payload. 1 written; -2 (TAVRO_NOT_FOUND, here: a null argument) a null file or
 * info, or a null payload with a length above 0; -1 a negative length, an audio length above 65535,
 * or an I frame whose rate, width / 8, height / 8, year or time field does not fit its header field
 * (nothing is written), or a write to the file that did not take every byte.
 */
TAVRO_API int32_t TAVRO_CALL AddPrivateHead(const PrivateFrameInfo *info, int32_t type, int32_t length, FILE *file);

/*
 * The same frame copied into `buffer`, with the same results. The caller must give a buffer of at
 * least the header size (16 for an I frame, 8 for a P or audio frame, 0 otherwise) plus `length`
 * bytes: there is no capacity argument, and the library cannot check it. On -1 and -2 the buffer is
 * not touched.
 */
TAVRO_API int32_t TAVRO_CALL AddPrivateHead1(const PrivateFrameInfo *info, unsigned char *buffer, int32_t type,
                                             int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_CLIENT_H */
