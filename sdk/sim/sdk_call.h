// The calls of the network-SDK stand-ins that the world logs and counts (World::CallLog,
// World::CallCount). The entries up to `LastArmable` are the calls that the world can also make
// fail (World::FailNext) or answer with a scripted result (World::AnswerNext): each is one C
// function of a stand-in that asks the world what is armed for it, and a step inside a call that can
// fail on its own has an entry of its own (the seek of CORVEX_PlayBackControl, the file transfer of a
// running upgrade). The entries after it are calls that never ask the world (set-up and clean-up,
// callback setters, stops of streams and transfers): they are only counted, and arming one is a
// slip that the world stops at.
//
// Tests name calls by entry, never by text, so that a misspelt call cannot count 0 in silence. The
// call logs also keep the function names as texts for messages; SdkCallName gives the name an entry
// stands for.
#pragma once

#include <iosfwd>

namespace tavro_sim {

enum class SdkCall {
    // The maker's network SDK (sdk/corvex).
    CorvexLogin,
    CorvexLogout,
    CorvexStartRealPlay,
    CorvexMakeKeyFrame,
    CorvexStartAlarmListen,
    CorvexGetDevConfig,
    CorvexSetDevConfig,
    CorvexGetDevConfigJsonV2,
    CorvexSetDevConfigJsonV2,
    CorvexGetChannelAbilityJson,
    CorvexQueryDevState,
    CorvexSetConfigNoLogin,
    CorvexControlDevice,
    CorvexFindDevLog,
    CorvexPTZControl,
    CorvexPTZControlValues,
    CorvexPTZControlEx,
    CorvexStartTalk,
    CorvexSendTalkData,
    CorvexStopTalk,
    CorvexFindFile,
    CorvexPlayBackByName,
    CorvexPlayBackByTime,
    CorvexPlayBackControl,
    CorvexPlayBackControlSeek,  // a seek through CORVEX_PlayBackControl, after the call's own check
    CorvexGetFileByName,
    CorvexGetFileByTime,
    CorvexSearchDevice,
    CorvexSearchDeviceByCallback,
    CorvexUpgrade,
    CorvexUpgradeEx,
    CorvexUpgradeTransfer,  // the file transfer of a running upgrade, asked once halfway through
    // The Dahua network SDK (sdk/dhnet).
    DhnetLogin,
    DhnetQueryRecordFile,
    DhnetPlayBackByTime,
    DhnetPausePlayBack,
    DhnetSeekPlayBack,
    DhnetDownloadByRecordFile,
    DhnetStartListen,
    DhnetStopListen,
    DhnetRealPlay,
    DhnetSetRealDataCallback,
    DhnetMakeKeyFrame,
    DhnetPTZControl,
    DhnetPTZControlEx,
    DhnetSetDeviceTime,
    DhnetRebootDevice,
    DhnetSearchDevices,
    // The Hikvision network SDK (sdk/hcnet).
    NetDvrLoginV30,
    NetDvrLogout,
    NetDvrRealPlayV30,
    NetDvrMakeKeyFrame,
    NetDvrMakeKeyFrameSub,
    NetDvrRebootDVR,
    // The ONVIF library (sdk/ondrel).
    OndrelLogin,
    OndrelLogout,
    OndrelGetDeviceInfo,
    OndrelGetConfig,
    OndrelGetParameter,
    OndrelStartRealPlay,
    OndrelMakeKeyFrame,
    OndrelPTZControl,
    OndrelDeviceControl,
    OndrelStartAlarm,
    OndrelStopAlarm,
    OndrelSearchDevice,
    LastArmable = OndrelSearchDevice,
    // Calls that are only counted.
    CorvexInit,
    CorvexCleanup,
    CorvexSetServerAddress,
    CorvexSetMessageCallback,
    CorvexSetReconnectCallback,
    CorvexSetConnectTime,
    CorvexStopAlarmListen,
    CorvexStopRealPlay,
    CorvexSetRealDataCallback,
    CorvexGetUpgradeState,
    CorvexCloseUpgradeHandle,
    CorvexStopPlayBack,
    CorvexStopGetFile,
    DhnetInit,
    DhnetCleanup,
    DhnetSetAutoReconnect,
    DhnetSetConnectTime,
    DhnetSetNetworkParam,
    DhnetLogout,
    DhnetStopRealPlay,
    DhnetStopPlayBack,
    DhnetStopDownload,
    NetDvrInit,
    NetDvrCleanup,
    NetDvrStopRealPlay,
    OndrelInit,
    OndrelCleanup,
    OndrelSetDisconnectCallback,
    OndrelSetConnectTime,
    OndrelStopRealPlay,
    Count
};

// The C function an entry stands for ("CORVEX_Login"); a step of a call is named after the call
// with the step behind a colon ("CORVEX_PlayBackControl:seek"). "?" for a value outside the enum.
const char *SdkCallName(SdkCall call);

// Whether the world can arm the call (an entry up to LastArmable).
constexpr bool SdkCallArmable(SdkCall call) { return call <= SdkCall::LastArmable; }

// The stand-in whose function the entry is: "corvex", "dhnet", "hcnet" or "ondrel" (as the world's
// per-SDK counters name them, World::Sdk), "" for a value outside the enum.
const char *SdkOfCall(SdkCall call);

// Writes SdkCallName(call), so that test messages and GoogleTest name the call.
std::ostream &operator<<(std::ostream &out, SdkCall call);

}  // namespace tavro_sim
