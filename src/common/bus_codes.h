// Bus message codes. The views in the bus_msg_*.h headers lay out the words of each code.
#pragma once

#include <cstdint>

enum LogicNotifyCode : int32_t {
    LOT_Notify_DeviceStatus = 1,
    LOT_Notify_DeviceAlarm = 2,
    LOT_Notify_OpenVideoResult = 3,
    LOT_Notify_ReleaseLinkRecord = 4,
    LOT_Notify_AlarmEvent = 5,
    LOT_Notify_MonitorEvent6 = 6,
    LOT_Notify_PlaybackEvent = 7,
    LOT_Notify_DeviceInfoChanged = 8,
    LOT_Notify_LanSearchDone = 9,
    LOT_Notify_RecordFileClosed = 10,
    LOT_Notify_MonitorEvent11 = 11,
    LOT_Notify_RecordDiskFull = 12,
    LOT_Notify_DecodeStatus = 14,
    LOT_Notify_GetConfigResult = 16,
    LOT_Notify_SetConfigResult = 17,
    LOT_Notify_StreamConfigResult = 18,
    LOT_Notify_ChannelNameResult = 19,
    LOT_Notify_DecoderStatusResult = 20,
    LOT_Notify_ConfigResult21 = 21,
    LOT_Notify_OemStatusResult = 22,
    LOT_Notify_GetConfigByFunctionResult = 23,
    LOT_Notify_SetConfigByFunctionResult = 24,
    LOT_Notify_BitRateResult = 25,
    LOT_Notify_RebootResult = 26,
    LOT_Notify_TimeSyncResult = 27,
    LOT_Notify_DevCtrlResult28 = 28,
    LOT_Notify_PtzResult = 29,
    LOT_Notify_SoundResult = 30,
    LOT_Notify_ColorResult = 31,
    LOT_Notify_UpdateDeviceUpgradeProgress = 32,
    LOT_Notify_DeviceLogout = 34,
    LOT_Notify_UnknownHandleDisconnect = 35,
    LOT_Notify_ClearLogResult = 36,
    LOT_Notify_DeviceReconnect = 37,
    LOT_Notify_DevCtrlResult38 = 38,
    LOT_Notify_DeviceOffline = 101,
    LOT_Notify_OpenVideo = 166,
    LOT_Notify_OpenSound = 169,
    LOT_Notify_CloseSound = 170,
    LOT_Notify_SetColor = 171,
    LOT_Notify_SetVolume = 172,
    LOT_Notify_GetVolume = 173,
    LOT_Notify_DisplayRegion = 175,
    LOT_Notify_SetRenderStatus = 176,
    LOT_Notify_SetFluencyLevel = 177,
    LOT_Notify_ProbeOpenGL = 178,
    LOT_Notify_CloseDeviceVideo = 179,
    LOT_Notify_LogoutDevice = 204,
    LOT_Notify_LogoutHandle = 205,
    LOT_Notify_FindFreeIp = 209,
    LOT_Notify_ModifyDeviceIp = 210,
    LOT_Notify_LanSearch = 275,  // to the configuration module: run a LAN search
    LOT_Notify_DeviceLogItem = 276,
    LOT_Notify_DeviceLogEnd = 277,
    LOT_Notify_StopTalkOnOffline = 354,
    LOT_Notify_TalkLoginEnded = 359,  // to the device-control module: a device login ended
    LOT_Notify_RecordFileFound = 402,
    LOT_Notify_HandleDisconnected = 701,
};

enum LogicRequestCode : int32_t {
    LOT_Request_CloseVideoByWndNo = 152,
    LOT_Request_CloseVideoByCamera = 153,
    LOT_Request_CloseVideoByDevID = 154,
    LOT_Request_StartManualRecord = 157,
    LOT_Request_StopManualRecord = 158,
    LOT_Request_StartPlanRecord = 159,
    LOT_Request_StopPlanRecord = 160,
    LOT_Request_StopAllRecord = 161,
    LOT_Request_MonitorRequest164 = 164,
    LOT_Request_Capture = 168,
    LOT_Request_LoginDevice = 202,
    LOT_Request_GetDeviceConfig = 263,
    LOT_Request_SetDeviceConfig = 264,
    LOT_Request_GetBitRate = 265,
    LOT_Request_GetBitRateByFrame = 266,
    LOT_Request_GetChannelName = 267,
    LOT_Request_GetDecoderStatus = 268,
    LOT_Request_GetOemDeviceStatus = 269,
    LOT_Request_GetConfigByFunction = 270,
    LOT_Request_SetConfigByFunction = 271,
    LOT_Request_StartDeviceUpgrade = 272,
    LOT_Request_SetFishEyeMode = 273,
    LOT_Request_ReleaseDeviceConfig = 274,
    LOT_Request_QueryDeviceLog = 276,
    LOT_Request_StartTalk = 352,
    LOT_Request_StopTalk = 353,
    LOT_Request_RebootDevice = 355,
    LOT_Request_SyncDeviceTime = 356,
    LOT_Request_ClearDeviceLog = 358,
    LOT_Request_SearchRecordFiles = 402,
};

// Codes of the playback module (the requests that follow the record search).
enum LogicPlaybackCode : int32_t {
    LOT_Request_StartPlayOrDownload = 403,
    LOT_Request_StopDownload = 404,
    LOT_Request_ClosePlaybackWindow = 405,
    LOT_Request_PausePlayback = 406,
    LOT_Request_SeekPlayback = 407,
    LOT_Request_FastPlayback = 408,
    LOT_Request_SlowPlayback = 409,
    LOT_Request_NextFrame = 410,
    LOT_Request_PrevFrame = 411,
    LOT_Notify_PlaybackRegion = 412,
    LOT_Notify_PlaybackSoundOn = 413,
    LOT_Notify_PlaybackSoundOff = 414,
    LOT_Request_PlaybackEcho = 415,
    // The host side tells the module that a device's login is gone (logged out, or its link lost).
    LOT_Notify_PlaybackLoginGone = 416,
};

// Requests of the configuration module that read and write raw device blocks; 279, 282 and 284
// have no task of their own.
enum LogicConfigureCode : int32_t {
    LOT_Request_CacheConfigBlock = 278,
    LOT_Request_ConfigRequest279 = 279,
    LOT_Request_GetRawConfig = 280,
    LOT_Request_SetRawConfig = 281,
    LOT_Request_ConfigRequest282 = 282,
    LOT_Request_GetDecoderScreen = 283,
    LOT_Request_ConfigRequest284 = 284,
    LOT_Request_GetExtConfig = 285,
};

// The code ranges by which the bus addresses a message of the host side: first and last code of
// each module's range. Codes outside every range go to the bus itself.
enum LogicCodeRange : int32_t {
    LOT_Range_MonitorFirst = 152,
    LOT_Range_MonitorLast = 199,
    LOT_Range_LoginDeviceFirst = 202,
    LOT_Range_LoginDeviceLast = 249,
    LOT_Range_ConfigureFirst = 252,
    LOT_Range_ConfigureLast = 349,
    LOT_Range_DevControlFirst = 352,
    LOT_Range_DevControlLast = 399,
    LOT_Range_PlaybackFirst = 402,
    LOT_Range_PlaybackLast = 499,
};

// Codes of the device login module.
enum LogicLoginDeviceCode : int32_t {
    LOT_Request_RemoveDevice = 203,
};

// PTZ requests of the configuration module, by command class.
enum LogicPtzRequestCode : int32_t {
    LOT_Request_PtzSetPreset = 253,
    LOT_Request_PtzDeletePreset = 254,
    LOT_Request_PtzGotoPreset = 255,
    LOT_Request_PtzAddTourPreset = 257,
    LOT_Request_PtzRemoveTourPreset = 258,
    LOT_Request_PtzClearTour = 259,
    LOT_Request_PtzMove = 260,
    LOT_Request_PtzLens = 261,
    LOT_Request_PtzTour = 262,
};

// Codes of the live-video module that the tables above do not hold yet.
enum LogicMonitorCode : int32_t {
    LOT_Notify_VolumeValue = 13,
    LOT_Request_StartAlarmRecord = 162,
    LOT_Request_StopAlarmRecord = 163,
    LOT_Notify_DrawRegion = 174,
};
