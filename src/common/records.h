// Records shared inside the library, and the constructors of the host-visible records. The public
// header is plain C, so what a record's constructor does there is a helper function here; code that
// makes one of these records uses the Make* form, which never leaves a byte indeterminate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TavroClient.h"

// The vendor types served by the maker's session (its LAN search reports them all as 0).
constexpr bool IsMakerVendor(int32_t vendor) {
    return vendor == VendorType_Maker || vendor == VendorType_Maker8 || vendor == VendorType_Maker9 ||
           vendor == VendorType_Maker10;
}

// The maker's families and ONVIF: their devices carry the stream parameter, and their recordings
// are AVI files.
constexpr bool IsMakerOrOnvifVendor(int32_t vendor) { return IsMakerVendor(vendor) || vendor == VendorType_Onvif; }

// One row of the local recording index in memory, also the file entry of the by-file playback and
// download tasks. Producers value-initialise it (LocalRecordInfo r{}) before filling it. Internal
// only, so its fields are wide enough for what they carry: window numbers go to 447, times are
// 64-bit, and FilePath holds a whole path as the messages that carry it do. No pointers: 360 bytes
// on every build.
struct LocalRecordInfo {
    uint32_t DevID;
    uint8_t IsLocalFile;  // 1 only when a by-file playback or download was given a local file
    uint8_t Reserved;
    uint8_t Type;  // record kind: 1 alarm, 2 motion, 3 timed, 4 manual, 0 not given
    uint8_t Reserved2;
    uint16_t Channel;  // 0-based
    uint16_t Wnd;      // window number
    uint32_t Reserved3;
    int64_t StartTime;  // seconds since 1970-01-01 00:00 UTC
    int64_t EndTime;
    char FilePath[256];  // zero-terminated, local 8-bit: at most 255 bytes of text
    uint32_t FileSize;   // KB
    char DeviceAddress[64];
    int32_t Provider;  // enum VendorType
};

// The longest path a recording file may have: what the host's record of a file (LocalRecordFile)
// holds. A file with a longer path could be indexed but never handed to the host.
constexpr int kLongestRecordFilePath = static_cast<int>(sizeof(LocalRecordFile{}.FilePath)) - 1;
// The longest name a recording gives its file: the 17 digits of its start time and ".h264" or
// ".h265" (an AVI file that turns out to hold H.265 goes on under the ".h265" name).
constexpr int kLongestRecordFileName = 17 + 5;
// What a plan, motion or alarm folder adds to the record path before the device name part at most:
// "/Ch<channel>_" of a channel number up to 256, and for motion and alarm files "/Motion" before it.
constexpr int kLongestChannelFolderHead = 7;
constexpr int kLongestTriggerFolder = 7;

// The condition of a device record search, passed by value to ISocketInterFace::SearchRecordFile
// (296 bytes, no pointers). Value-initialise it (RecordSearchCond c{}): the reserved words stay 0.
struct RecordSearchCond {
    uint32_t Reserved1;
    uint32_t Reserved2;
    int32_t LoginHandle;
    int32_t DeviceID;   // reported back as the first argument of the search callback
    int32_t Channel;    // 0-based
    int32_t StartTime;  // seconds since 1970, device's local clock
    int32_t EndTime;
    int32_t RecordType;  // filter; 0 any kind
    int32_t MaxCount;    // kRecordSearchMaxResults
    uint8_t Reserved3[260];
};

// The result limit every record search asks for.
constexpr int32_t kRecordSearchMaxResults = 512;

// The records' layouts are exchanged with the host and the device sessions byte for byte.
static_assert(sizeof(LanDeviceInfo) == 424, "LanDeviceInfo layout");
static_assert(offsetof(LanDeviceInfo, VendorType) == 244, "LanDeviceInfo layout");
static_assert(sizeof(ModifyIPInfo) == 588, "ModifyIPInfo layout");
static_assert(sizeof(LocalRecordFile) == 160, "LocalRecordFile layout");
static_assert(offsetof(LocalRecordFile, StartTime) == 144, "LocalRecordFile layout");
static_assert(sizeof(RecordFileInfo) == 196, "RecordFileInfo layout");
static_assert(sizeof(LocalRecordInfo) == 360, "LocalRecordInfo layout");
static_assert(offsetof(LocalRecordInfo, FilePath) == 32, "LocalRecordInfo layout");
static_assert(sizeof(RecordSettings) == 16 + TAVRO_RECORD_DISK_MAX * TAVRO_RECORD_DISK_PATH_SIZE,
              "RecordSettings layout");
static_assert(offsetof(RecordSettings, PackageTime) == 4, "RecordSettings layout");
static_assert(offsetof(RecordSettings, IsCover) == 8, "RecordSettings layout");
static_assert(offsetof(RecordSettings, DiskCount) == 12, "RecordSettings layout");
static_assert(offsetof(RecordSettings, Disks) == 16, "RecordSettings layout");
static_assert(sizeof(WndRecordPlan) == 24, "WndRecordPlan layout");
static_assert(offsetof(WndRecordPlan, DaysOfWeek) == 6, "WndRecordPlan layout");
static_assert(offsetof(WndRecordPlan, Begin) == 8, "WndRecordPlan layout");
static_assert(offsetof(WndRecordPlan, bDaysWeek) == 16, "WndRecordPlan layout");
static_assert(offsetof(WndRecordPlan, bSun) == 23, "WndRecordPlan layout");
static_assert(sizeof(RecordSearchCond) == 296, "RecordSearchCond layout");
static_assert(sizeof(RecordPlanDevice) == 456, "RecordPlanDevice layout");
static_assert(offsetof(RecordPlanDevice, Port) == 136 && offsetof(RecordPlanDevice, Password) == 300 &&
                  offsetof(RecordPlanDevice, RecordChannel) == 364 && offsetof(RecordPlanDevice, StreamType) == 432 &&
                  offsetof(RecordPlanDevice, AlarmRecordLen) == 452,
              "RecordPlanDevice layout");
static_assert(sizeof(RecordPlanPeriod) == 12 && sizeof(RecordPlanDay) == 76, "RecordPlanDay layout");
static_assert(sizeof(RecordPlanTime) == 540 && offsetof(RecordPlanTime, Days) == 8, "RecordPlanTime layout");

// Offsets of the LanDeviceInfo parts that a reset sets: the reply block from the reply values to the
// reserved word, and the trailing reserved bytes.
constexpr size_t kLanReplyBlockBegin = offsetof(LanDeviceInfo, ReplyValues);
constexpr size_t kLanReplyBlockEnd = offsetof(LanDeviceInfo, SearchText1);
static_assert(kLanReplyBlockBegin == 212 && kLanReplyBlockEnd == 256, "LanDeviceInfo reply block");

// The LanDeviceInfo constructor, also used as a reset: empties the six texts, sets the default port,
// zeroes the reply block (offsets 212 to 255) and the last 8 bytes. The three search texts are kept.
inline void ResetLanDeviceInfo(LanDeviceInfo *info) {
    if (info == nullptr) return;
    std::memset(info->Name, 0, sizeof info->Name);
    std::memset(info->IP, 0, sizeof info->IP);
    std::memset(info->Mask, 0, sizeof info->Mask);
    std::memset(info->Gateway, 0, sizeof info->Gateway);
    std::memset(info->CloudSn, 0, sizeof info->CloudSn);
    std::memset(info->MAC, 0, sizeof info->MAC);
    info->Port = TAVRO_DEFAULT_DEVICE_PORT;
    std::memset(reinterpret_cast<unsigned char *>(info) + kLanReplyBlockBegin, 0,
                kLanReplyBlockEnd - kLanReplyBlockBegin);
    std::memset(info->Reserved2, 0, sizeof info->Reserved2);
}

// A new LanDeviceInfo in its default state; the bytes that the reset keeps start zeroed.
inline LanDeviceInfo MakeLanDeviceInfo() {
    LanDeviceInfo info{};
    ResetLanDeviceInfo(&info);
    return info;
}

// The ModifyIPInfo constructor: the leading LanDeviceInfo in its default state and every other byte
// zero (user, password, PC MAC and flag, which every sender would zero-fill anyway).
inline void ResetModifyIPInfo(ModifyIPInfo *info) {
    if (info == nullptr) return;
    std::memset(info, 0, sizeof *info);
    ResetLanDeviceInfo(&info->LanDevice);
}

inline ModifyIPInfo MakeModifyIPInfo() {
    ModifyIPInfo info{};
    ResetModifyIPInfo(&info);
    return info;
}

// The RecordFileInfo constructor: its defined effect is a record kind of 0 and both vendor words at
// 0; the whole entry is zeroed so that no byte of a result array is indeterminate.
inline void ResetRecordFileInfo(RecordFileInfo *info) {
    if (info == nullptr) return;
    std::memset(info, 0, sizeof *info);
}
