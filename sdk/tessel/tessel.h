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

/* Alarm inputs: one input (index) of a channel. */
int32_t TESSEL_CALL TesselApi_GetAlarmInConfigInfo(void *block, int32_t channel, int32_t index, int32_t deviceId);
int32_t TESSEL_CALL TesselApi_SaveAlarmInConfigInfo(const void *block, int32_t channel, int32_t index,
                                                    int32_t deviceId);

/* Device searches: the local list (protocol -1) and the list of one search protocol. */
int32_t TESSEL_CALL TesselApi_SearchLocalDeviceList(void *block, int32_t protocol, int32_t deviceId);
int32_t TESSEL_CALL TesselApi_SearchDeviceList(void *block, int32_t protocol, int32_t deviceId);

/* User and group deletion by name (zero-terminated within 32 bytes). */
int32_t TESSEL_CALL TesselApi_DeleteUserInfo(const char *name, int32_t deviceId);
int32_t TESSEL_CALL TesselApi_DeleteGroupInfo(const char *name, int32_t deviceId);

/* Stream values, computed from an encode structure the caller read before (no exchange). The
 * 128-byte value block: the word at 28 is an input (1 asks for the values of the sub stream's
 * extra profile); the call fills the rest. TesselApi_FrameChange also takes a 28-byte video format
 * (SDK_VIDEO_FORMAT). */
int32_t TESSEL_CALL TesselApi_GetCodeStreamValue(const void *encode, int32_t channel, int32_t stream, void *value,
                                                 int32_t deviceId);
int32_t TESSEL_CALL TesselApi_FrameChange(const void *encode, int32_t channel, const void *format, int32_t stream,
                                          void *value, int32_t deviceId);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_TESSEL_H */
