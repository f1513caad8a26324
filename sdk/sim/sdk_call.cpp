/*
 * Gives each SDK call a printable name and tells which SDK it belongs to. The names sit in one
 * constant table indexed by the enum's value, and checks at compile time hold table and enum
 * together, so a lookup needs no search. The SDK is derived from the start of the name, so there
 * is no second table to maintain. A new call needs its enum value and a row at the same position,
 * and a name with a new prefix also needs its own branch in SdkOfCall.
 */
#include "sim/sdk_call.h"

#include <cstddef>
#include <ostream>
#include <string_view>

namespace tavro_sim {
namespace {

// Lookups read only `name`; `call` is there so that the compiler can check the row's position. The
// text is a label and not always a bare function name: some entries add a part after a colon, as
// in "CORVEX_PlayBackControl:seek".
struct CallName {
    SdkCall call;
    const char *name;
};

// In the enum's order, so that an entry's name is found by its value.
constexpr CallName kNames[] = {
    {SdkCall::CorvexLogin, "CORVEX_Login"},
    {SdkCall::CorvexLogout, "CORVEX_Logout"},
    {SdkCall::CorvexStartRealPlay, "CORVEX_StartRealPlay"},
    {SdkCall::CorvexMakeKeyFrame, "CORVEX_MakeKeyFrame"},
    {SdkCall::CorvexStartAlarmListen, "CORVEX_StartAlarmListen"},
    {SdkCall::CorvexGetDevConfig, "CORVEX_GetDevConfig"},
    {SdkCall::CorvexSetDevConfig, "CORVEX_SetDevConfig"},
    {SdkCall::CorvexGetDevConfigJsonV2, "CORVEX_GetDevConfig_JsonV2"},
    {SdkCall::CorvexSetDevConfigJsonV2, "CORVEX_SetDevConfig_JsonV2"},
    {SdkCall::CorvexGetChannelAbilityJson, "CORVEX_GetChannelAbility_Json"},
    {SdkCall::CorvexQueryDevState, "CORVEX_QueryDevState"},
    {SdkCall::CorvexSetConfigNoLogin, "CORVEX_SetConfigNoLogin"},
    {SdkCall::CorvexControlDevice, "CORVEX_ControlDevice"},
    {SdkCall::CorvexFindDevLog, "CORVEX_FindDevLog"},
    {SdkCall::CorvexPTZControl, "CORVEX_PTZControl"},
    {SdkCall::CorvexPTZControlValues, "CORVEX_PTZControlValues"},
    {SdkCall::CorvexPTZControlEx, "CORVEX_PTZControlEx"},
    {SdkCall::CorvexStartTalk, "CORVEX_StartTalk"},
    {SdkCall::CorvexSendTalkData, "CORVEX_SendTalkData"},
    {SdkCall::CorvexStopTalk, "CORVEX_StopTalk"},
    {SdkCall::CorvexFindFile, "CORVEX_FindFile"},
    {SdkCall::CorvexPlayBackByName, "CORVEX_PlayBackByName"},
    {SdkCall::CorvexPlayBackByTime, "CORVEX_PlayBackByTime"},
    {SdkCall::CorvexPlayBackControl, "CORVEX_PlayBackControl"},
    {SdkCall::CorvexPlayBackControlSeek, "CORVEX_PlayBackControl:seek"},
    {SdkCall::CorvexGetFileByName, "CORVEX_GetFileByName"},
    {SdkCall::CorvexGetFileByTime, "CORVEX_GetFileByTime"},
    {SdkCall::CorvexSearchDevice, "CORVEX_SearchDevice"},
    {SdkCall::CorvexSearchDeviceByCallback, "CORVEX_SearchDeviceByCallback"},
    {SdkCall::CorvexUpgrade, "CORVEX_Upgrade"},
    {SdkCall::CorvexUpgradeEx, "CORVEX_UpgradeEx"},
    {SdkCall::CorvexUpgradeTransfer, "CORVEX_Upgrade:transfer"},
    {SdkCall::DhnetLogin, "DHNET_Login"},
    {SdkCall::DhnetQueryRecordFile, "DHNET_QueryRecordFile"},
    {SdkCall::DhnetPlayBackByTime, "DHNET_PlayBackByTime"},
    {SdkCall::DhnetPausePlayBack, "DHNET_PausePlayBack"},
    {SdkCall::DhnetSeekPlayBack, "DHNET_SeekPlayBack"},
    {SdkCall::DhnetDownloadByRecordFile, "DHNET_DownloadByRecordFile"},
    {SdkCall::DhnetStartListen, "DHNET_StartListen"},
    {SdkCall::DhnetStopListen, "DHNET_StopListen"},
    {SdkCall::DhnetRealPlay, "DHNET_RealPlay"},
    {SdkCall::DhnetSetRealDataCallback, "DHNET_SetRealDataCallback"},
    {SdkCall::DhnetMakeKeyFrame, "DHNET_MakeKeyFrame"},
    {SdkCall::DhnetPTZControl, "DHNET_PTZControl"},
    {SdkCall::DhnetPTZControlEx, "DHNET_PTZControlEx"},
    {SdkCall::DhnetSetDeviceTime, "DHNET_SetDeviceTime"},
    {SdkCall::DhnetRebootDevice, "DHNET_RebootDevice"},
    {SdkCall::DhnetSearchDevices, "DHNET_SearchDevices"},
    {SdkCall::NetDvrLoginV30, "NET_DVR_Login_V30"},
    {SdkCall::NetDvrLogout, "NET_DVR_Logout"},
    {SdkCall::NetDvrRealPlayV30, "NET_DVR_RealPlay_V30"},
    {SdkCall::NetDvrMakeKeyFrame, "NET_DVR_MakeKeyFrame"},
    {SdkCall::NetDvrMakeKeyFrameSub, "NET_DVR_MakeKeyFrameSub"},
    {SdkCall::NetDvrRebootDVR, "NET_DVR_RebootDVR"},
    {SdkCall::OndrelLogin, "ONDREL_Login"},
    {SdkCall::OndrelLogout, "ONDREL_Logout"},
    {SdkCall::OndrelGetDeviceInfo, "ONDREL_GetDeviceInfo"},
    {SdkCall::OndrelGetConfig, "ONDREL_GetConfig"},
    {SdkCall::OndrelGetParameter, "ONDREL_GetParameter"},
    {SdkCall::OndrelStartRealPlay, "ONDREL_StartRealPlay"},
    {SdkCall::OndrelMakeKeyFrame, "ONDREL_MakeKeyFrame"},
    {SdkCall::OndrelPTZControl, "ONDREL_PTZControl"},
    {SdkCall::OndrelDeviceControl, "ONDREL_DeviceControl"},
    {SdkCall::OndrelStartAlarm, "ONDREL_StartAlarm"},
    {SdkCall::OndrelStopAlarm, "ONDREL_StopAlarm"},
    {SdkCall::OndrelSearchDevice, "ONDREL_SearchDevice"},
    {SdkCall::CorvexInit, "CORVEX_Init"},
    {SdkCall::CorvexCleanup, "CORVEX_Cleanup"},
    {SdkCall::CorvexSetServerAddress, "CORVEX_SetServerAddress"},
    {SdkCall::CorvexSetMessageCallback, "CORVEX_SetMessageCallback"},
    {SdkCall::CorvexSetReconnectCallback, "CORVEX_SetReconnectCallback"},
    {SdkCall::CorvexSetConnectTime, "CORVEX_SetConnectTime"},
    {SdkCall::CorvexStopAlarmListen, "CORVEX_StopAlarmListen"},
    {SdkCall::CorvexStopRealPlay, "CORVEX_StopRealPlay"},
    {SdkCall::CorvexSetRealDataCallback, "CORVEX_SetRealDataCallback"},
    {SdkCall::CorvexGetUpgradeState, "CORVEX_GetUpgradeState"},
    {SdkCall::CorvexCloseUpgradeHandle, "CORVEX_CloseUpgradeHandle"},
    {SdkCall::CorvexStopPlayBack, "CORVEX_StopPlayBack"},
    {SdkCall::CorvexStopGetFile, "CORVEX_StopGetFile"},
    {SdkCall::DhnetInit, "DHNET_Init"},
    {SdkCall::DhnetCleanup, "DHNET_Cleanup"},
    {SdkCall::DhnetSetAutoReconnect, "DHNET_SetAutoReconnect"},
    {SdkCall::DhnetSetConnectTime, "DHNET_SetConnectTime"},
    {SdkCall::DhnetSetNetworkParam, "DHNET_SetNetworkParam"},
    {SdkCall::DhnetLogout, "DHNET_Logout"},
    {SdkCall::DhnetStopRealPlay, "DHNET_StopRealPlay"},
    {SdkCall::DhnetStopPlayBack, "DHNET_StopPlayBack"},
    {SdkCall::DhnetStopDownload, "DHNET_StopDownload"},
    {SdkCall::NetDvrInit, "NET_DVR_Init"},
    {SdkCall::NetDvrCleanup, "NET_DVR_Cleanup"},
    {SdkCall::NetDvrStopRealPlay, "NET_DVR_StopRealPlay"},
    {SdkCall::OndrelInit, "ONDREL_Init"},
    {SdkCall::OndrelCleanup, "ONDREL_Cleanup"},
    {SdkCall::OndrelSetDisconnectCallback, "ONDREL_SetDisconnectCallback"},
    {SdkCall::OndrelSetConnectTime, "ONDREL_SetConnectTime"},
    {SdkCall::OndrelStopRealPlay, "ONDREL_StopRealPlay"},
};

// Runs at compile time over the table's own length, so it stays within bounds even when the table
// and the enum differ in size.
constexpr bool InEnumOrder() {
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        // Each row must hold the value equal to its index. If the first two rows were swapped, row
        // 0 would hold value 1 and the check would fail. A row entered twice fails too, since both
        // copies cannot match their index.
        if (static_cast<size_t>(kNames[i].call) != i) return false;
    }
    return true;
}
// Catches a call added to the enum without a row. The order check alone would miss one missing at
// the end, because the rows that are present would still match. SdkCallName relies on this too: it
// tests the index against Count, not against the table's length.
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(SdkCall::Count), "a name for every call");
// Catches a row put in the wrong place, which would otherwise compile and give calls each other's
// names.
static_assert(InEnumOrder(), "the names follow the enum's order");

}  // namespace

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char *SdkCallName(SdkCall call) {
    // The conversion to an unsigned type lets one comparison reject bad values on both sides, as a
    // negative one would become a huge index.
    const auto index = static_cast<size_t>(call);
    // Count itself is not a call and gets "?", as does any value beyond it.
    return index < static_cast<size_t>(SdkCall::Count) ? kNames[index].name : "?";
}

// Goes by the name's prefix: NetDvrLogout is named "NET_DVR_Logout" and so gives "hcnet". The
// returned text is a literal as well.
const char *SdkOfCall(SdkCall call) {
    const std::string_view name = SdkCallName(call);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix without scanning the rest of the name.
    if (name.rfind("CORVEX_", 0) == 0) return "corvex";
    if (name.rfind("DHNET_", 0) == 0) return "dhnet";
    // The one answer that is not simply its prefix in lower case.
    if (name.rfind("NET_DVR_", 0) == 0) return "hcnet";
    if (name.rfind("ONDREL_", 0) == 0) return "ondrel";
    // Reached for "?", the name of a value out of range, and for a name with none of the four
    // prefixes.
    return "";
}

// Lets a call be written to a stream as its name; a value out of range prints as "?".
std::ostream &operator<<(std::ostream &out, SdkCall call) { return out << SdkCallName(call); }

}  // namespace tavro_sim
