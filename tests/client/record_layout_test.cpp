// Layouts of the records exchanged with the host, the device sessions and the SDKs, byte for byte, and
// the default states their constructors give them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "common/logic_message.h"
#include "common/records.h"
#include "corvex/corvex.h"
#include "dhnet/dhnet.h"

namespace {

// Offset and width are both compared because alignment can hide a change. In LocalRecordInfo the
// one-byte Type sits at 6 and Channel at 8: a Type of two bytes would move nothing, and just its
// width would give it away.
struct Field {
    const char *name;
    size_t offset;
    size_t width;
};

// One field as the record defines it and as this build lays it out.
struct FieldPair {
    Field expected;
    Field actual;
};

// One row of the table: what the record has to be, next to what the compiler made of it. The total
// size catches a member added behind the last listed field. Bytes without an entry are not
// compared by name, as between channel at 0 and size at 132 in DHNET_FILE_RECORD, so a new member
// needs its own entry.
struct Layout {
    const char *record;
    size_t size;
    size_t actualSize;
    std::vector<FieldPair> fields;
};

// Takes the member once and uses it for both sides, so the expected and the actual entry cannot
// speak of different members. A renamed or removed member stops the build instead of failing the
// test. sizeof(Record::Member) needs no object because its operand is not evaluated. offsetof is
// dependable for standard-layout types, which rules out virtual functions in these records.
#define TAVRO_FIELD(Record, Member, Offset, Width)                                                         \
    FieldPair {                                                                                            \
        Field{#Member, Offset, Width}, Field { #Member, offsetof(Record, Member), sizeof(Record::Member) } \
    }

// Picks the expected numbers for the records that hold pointers: DeviceInfo, LogicMessage with
// ModuleMsg around it, and PrivateFrameInfo. The other rows expect the same numbers on both
// builds, so a member whose width follows the pointer size, such as size_t, would break them on
// one of the two.
constexpr bool k64Bit = sizeof(void *) == 8;

// A row can be checked by adding up: offset plus width gives the next offset unless there is a
// gap, and the last end, rounded up to the record's alignment, gives the size. RecordSettings ends
// at 16 + 26 * 256 = 6672 and AlarmSettings at 8 + 9 * 268 = 2420. Nested records must agree with
// their own rows: LanDevice in ModifyIPInfo is 424 bytes wide, and Start and End in RecordFileInfo
// are 32 each, the size of RecordDateTime.
std::vector<Layout> Layouts() {
    // The device record holds the status-block pointer: on a 64-bit build the pointer is 8 bytes
    // wide and 8-aligned, which moves everything after it; the 32-bit original is 496 bytes.
    const size_t statusBlock = k64Bit ? 424 : 420;
    // On a 64-bit build this is 424 + 8 = 432: DeviceText runs to 496, RefCount to 500, Removed
    // takes byte 500, and the end at 501 is rounded up to 504 because the pointer makes the record
    // 8-aligned. On a 32-bit build it is 420 + 4 = 424, Removed takes byte 492, and 493 is rounded
    // up to 496.
    const size_t afterPointer = statusBlock + sizeof(void *);
    // LogicMessage on a 64-bit build: the parameters take 16 to 96, the texts end at 352 and 608,
    // the tag at 612, and alignment makes it 616. With 4-byte pointers the tag ends at 572, which
    // needs no rounding. ModuleMsg takes its expected numbers from sizeof(LogicMessage), so a
    // wrong message size is reported by the LogicMessage row alone. In PrivateFrameInfo the
    // pointer starts 4 bytes later and is 4 bytes wider on a 64-bit build, so the fields behind it
    // move by 8, Year from 12 to 20.
    return {
        Layout{"DeviceInfo",
               k64Bit ? 504 : 496,
               sizeof(DeviceInfo),
               {TAVRO_FIELD(DeviceInfo, ID, 0, 4),
                TAVRO_FIELD(DeviceInfo, GroupID, 4, 4),
                TAVRO_FIELD(DeviceInfo, Name, 8, 64),
                TAVRO_FIELD(DeviceInfo, Address, 72, 64),
                TAVRO_FIELD(DeviceInfo, UserName, 136, 64),
                TAVRO_FIELD(DeviceInfo, Password, 200, 64),
                TAVRO_FIELD(DeviceInfo, MAC, 264, 32),
                TAVRO_FIELD(DeviceInfo, CloudID, 296, 64),
                TAVRO_FIELD(DeviceInfo, Port, 360, 4),
                TAVRO_FIELD(DeviceInfo, AnalogChan, 364, 4),
                TAVRO_FIELD(DeviceInfo, DigitalChan, 368, 4),
                TAVRO_FIELD(DeviceInfo, AlarmInputChan, 372, 4),
                TAVRO_FIELD(DeviceInfo, AlarmChan, 376, 4),
                TAVRO_FIELD(DeviceInfo, LoginResult, 380, 4),
                TAVRO_FIELD(DeviceInfo, LoginType, 384, 4),
                TAVRO_FIELD(DeviceInfo, LoginHandle, 388, 4),
                TAVRO_FIELD(DeviceInfo, DeviceType, 392, 4),
                TAVRO_FIELD(DeviceInfo, Vendor, 396, 4),
                TAVRO_FIELD(DeviceInfo, Reserved, 400, 4),
                TAVRO_FIELD(DeviceInfo, CloudListFlag, 404, 4),
                TAVRO_FIELD(DeviceInfo, SecondLoginHandle, 408, 4),
                TAVRO_FIELD(DeviceInfo, ThirdLoginHandle, 412, 4),
                TAVRO_FIELD(DeviceInfo, UpgradeHandle, 416, 4),
                TAVRO_FIELD(DeviceInfo, StatusBlock, statusBlock, sizeof(void *)),
                TAVRO_FIELD(DeviceInfo, DeviceText, afterPointer, 64),
                TAVRO_FIELD(DeviceInfo, RefCount, afterPointer + 64, 4),
                TAVRO_FIELD(DeviceInfo, Removed, afterPointer + 68, 1)}},
        Layout{"GroupInfo",
               68,
               sizeof(GroupInfo),
               {TAVRO_FIELD(GroupInfo, ID, 0, 4), TAVRO_FIELD(GroupInfo, Name, 4, 64)}},
        Layout{"LanDeviceInfo",
               424,
               sizeof(LanDeviceInfo),
               {TAVRO_FIELD(LanDeviceInfo, Name, 0, 64), TAVRO_FIELD(LanDeviceInfo, IP, 64, 16),
                TAVRO_FIELD(LanDeviceInfo, Mask, 80, 16), TAVRO_FIELD(LanDeviceInfo, Gateway, 96, 16),
                TAVRO_FIELD(LanDeviceInfo, CloudSn, 112, 64), TAVRO_FIELD(LanDeviceInfo, MAC, 176, 32),
                TAVRO_FIELD(LanDeviceInfo, Port, 208, 4), TAVRO_FIELD(LanDeviceInfo, ReplyValues, 212, 28),
                TAVRO_FIELD(LanDeviceInfo, ReplyFlag, 240, 1), TAVRO_FIELD(LanDeviceInfo, VendorType, 244, 4),
                TAVRO_FIELD(LanDeviceInfo, VendorValue, 248, 4), TAVRO_FIELD(LanDeviceInfo, Reserved, 252, 4),
                TAVRO_FIELD(LanDeviceInfo, SearchText1, 256, 32), TAVRO_FIELD(LanDeviceInfo, SearchText2, 288, 64),
                TAVRO_FIELD(LanDeviceInfo, SearchText3, 352, 64), TAVRO_FIELD(LanDeviceInfo, Reserved2, 416, 8)}},
        Layout{"ModifyIPInfo",
               588,
               sizeof(ModifyIPInfo),
               {TAVRO_FIELD(ModifyIPInfo, LanDevice, 0, 424), TAVRO_FIELD(ModifyIPInfo, UserName, 424, 64),
                TAVRO_FIELD(ModifyIPInfo, Password, 488, 64), TAVRO_FIELD(ModifyIPInfo, LocalMAC, 552, 32),
                TAVRO_FIELD(ModifyIPInfo, Flag, 584, 4)}},
        Layout{"LocalRecordFile",
               160,
               sizeof(LocalRecordFile),
               {TAVRO_FIELD(LocalRecordFile, DevID, 0, 4), TAVRO_FIELD(LocalRecordFile, Channel, 4, 4),
                TAVRO_FIELD(LocalRecordFile, Wnd, 8, 4), TAVRO_FIELD(LocalRecordFile, Source, 12, 4),
                TAVRO_FIELD(LocalRecordFile, Type, 16, 4), TAVRO_FIELD(LocalRecordFile, Reserved, 20, 4),
                TAVRO_FIELD(LocalRecordFile, FileSize, 24, 4), TAVRO_FIELD(LocalRecordFile, Provider, 28, 4),
                TAVRO_FIELD(LocalRecordFile, FilePath, 32, 112), TAVRO_FIELD(LocalRecordFile, StartTime, 144, 8),
                TAVRO_FIELD(LocalRecordFile, EndTime, 152, 8)}},
        Layout{"RecordTimeSpan",
               256,
               sizeof(RecordTimeSpan),
               {TAVRO_FIELD(RecordTimeSpan, DevID, 0, 4), TAVRO_FIELD(RecordTimeSpan, Channel, 4, 4),
                TAVRO_FIELD(RecordTimeSpan, StartTime, 16, 8), TAVRO_FIELD(RecordTimeSpan, EndTime, 24, 8),
                TAVRO_FIELD(RecordTimeSpan, Text, 32, 224)}},
        Layout{"RecordDateTime",
               32,
               sizeof(RecordDateTime),
               {TAVRO_FIELD(RecordDateTime, Year, 0, 4), TAVRO_FIELD(RecordDateTime, Month, 4, 4),
                TAVRO_FIELD(RecordDateTime, Day, 8, 4), TAVRO_FIELD(RecordDateTime, Hour, 16, 4),
                TAVRO_FIELD(RecordDateTime, Minute, 20, 4), TAVRO_FIELD(RecordDateTime, Second, 24, 4)}},
        Layout{"RecordFileInfo",
               196,
               sizeof(RecordFileInfo),
               {TAVRO_FIELD(RecordFileInfo, Channel, 0, 4), TAVRO_FIELD(RecordFileInfo, FileSize, 4, 4),
                TAVRO_FIELD(RecordFileInfo, Type, 8, 4), TAVRO_FIELD(RecordFileInfo, FileName, 12, 108),
                TAVRO_FIELD(RecordFileInfo, Start, 120, 32), TAVRO_FIELD(RecordFileInfo, End, 152, 32),
                TAVRO_FIELD(RecordFileInfo, VendorWord1, 184, 4), TAVRO_FIELD(RecordFileInfo, VendorWord2, 188, 4),
                TAVRO_FIELD(RecordFileInfo, Provider, 192, 4)}},
        Layout{"RecordSearchCond",
               296,
               sizeof(RecordSearchCond),
               {TAVRO_FIELD(RecordSearchCond, Reserved1, 0, 4), TAVRO_FIELD(RecordSearchCond, Reserved2, 4, 4),
                TAVRO_FIELD(RecordSearchCond, LoginHandle, 8, 4), TAVRO_FIELD(RecordSearchCond, DeviceID, 12, 4),
                TAVRO_FIELD(RecordSearchCond, Channel, 16, 4), TAVRO_FIELD(RecordSearchCond, StartTime, 20, 4),
                TAVRO_FIELD(RecordSearchCond, EndTime, 24, 4), TAVRO_FIELD(RecordSearchCond, RecordType, 28, 4),
                TAVRO_FIELD(RecordSearchCond, MaxCount, 32, 4), TAVRO_FIELD(RecordSearchCond, Reserved3, 36, 260)}},
        // The records the device sessions exchange with the SDKs for record searches, playback and
        // download.
        Layout{"CORVEX_FILE_RECORD",
               188,
               sizeof(CORVEX_FILE_RECORD),
               {TAVRO_FIELD(CORVEX_FILE_RECORD, channel, 0, 4), TAVRO_FIELD(CORVEX_FILE_RECORD, sizeKb, 4, 4),
                TAVRO_FIELD(CORVEX_FILE_RECORD, fileName, 8, 108), TAVRO_FIELD(CORVEX_FILE_RECORD, begin, 116, 32),
                TAVRO_FIELD(CORVEX_FILE_RECORD, end, 148, 32), TAVRO_FIELD(CORVEX_FILE_RECORD, recordId, 180, 4),
                TAVRO_FIELD(CORVEX_FILE_RECORD, reserved184, 184, 4)}},
        Layout{"CORVEX_TIME_CONDITION",
               96,
               sizeof(CORVEX_TIME_CONDITION),
               {TAVRO_FIELD(CORVEX_TIME_CONDITION, channel, 0, 4), TAVRO_FIELD(CORVEX_TIME_CONDITION, fileType, 4, 4),
                TAVRO_FIELD(CORVEX_TIME_CONDITION, begin, 8, 24), TAVRO_FIELD(CORVEX_TIME_CONDITION, end, 32, 24),
                TAVRO_FIELD(CORVEX_TIME_CONDITION, fileName, 56, 32),
                TAVRO_FIELD(CORVEX_TIME_CONDITION, reserved, 88, 8)}},
        Layout{"DHNET_FILE_RECORD",
               196,
               sizeof(DHNET_FILE_RECORD),
               {TAVRO_FIELD(DHNET_FILE_RECORD, channel, 0, 4), TAVRO_FIELD(DHNET_FILE_RECORD, size, 132, 4),
                TAVRO_FIELD(DHNET_FILE_RECORD, begin, 136, 24), TAVRO_FIELD(DHNET_FILE_RECORD, end, 160, 24),
                TAVRO_FIELD(DHNET_FILE_RECORD, drive, 184, 4), TAVRO_FIELD(DHNET_FILE_RECORD, startCluster, 188, 4),
                TAVRO_FIELD(DHNET_FILE_RECORD, recordType, 192, 1), TAVRO_FIELD(DHNET_FILE_RECORD, importance, 193, 1),
                TAVRO_FIELD(DHNET_FILE_RECORD, hint, 194, 1)}},
        Layout{"DHNET_LOGIN_ANSWER",
               53,
               sizeof(DHNET_LOGIN_ANSWER),
               {TAVRO_FIELD(DHNET_LOGIN_ANSWER, alarmInputs, 48, 1), TAVRO_FIELD(DHNET_LOGIN_ANSWER, channels, 52, 1)}},
        // The bus message: four 32-bit words, ten pointer-sized parameters, two texts, the tag.
        Layout{"LogicMessage",
               k64Bit ? 616 : 572,
               sizeof(LogicMessage),
               {TAVRO_FIELD(LogicMessage, code, 0, 4), TAVRO_FIELD(LogicMessage, kind, 4, 4),
                TAVRO_FIELD(LogicMessage, seq, 8, 4), TAVRO_FIELD(LogicMessage, result, 12, 4),
                TAVRO_FIELD(LogicMessage, param, 16, 10 * sizeof(void *)),
                TAVRO_FIELD(LogicMessage, text1, 16 + 10 * sizeof(void *), 256),
                TAVRO_FIELD(LogicMessage, text2, 272 + 10 * sizeof(void *), 256),
                TAVRO_FIELD(LogicMessage, tag, 528 + 10 * sizeof(void *), 4)}},
        Layout{
            "ModuleMsg",
            sizeof(LogicMessage) + 8,
            sizeof(ModuleMsg),
            {TAVRO_FIELD(ModuleMsg, msg, 0, sizeof(LogicMessage)), TAVRO_FIELD(ModuleMsg, src, sizeof(LogicMessage), 4),
             TAVRO_FIELD(ModuleMsg, dst, sizeof(LogicMessage) + 4, 4)}},
        // Internal: wide enough for window numbers up to 447, 64-bit times and a whole path.
        Layout{"LocalRecordInfo",
               360,
               sizeof(LocalRecordInfo),
               {TAVRO_FIELD(LocalRecordInfo, DevID, 0, 4), TAVRO_FIELD(LocalRecordInfo, IsLocalFile, 4, 1),
                TAVRO_FIELD(LocalRecordInfo, Reserved, 5, 1), TAVRO_FIELD(LocalRecordInfo, Type, 6, 1),
                TAVRO_FIELD(LocalRecordInfo, Channel, 8, 2), TAVRO_FIELD(LocalRecordInfo, Wnd, 10, 2),
                TAVRO_FIELD(LocalRecordInfo, StartTime, 16, 8), TAVRO_FIELD(LocalRecordInfo, EndTime, 24, 8),
                TAVRO_FIELD(LocalRecordInfo, FilePath, 32, 256), TAVRO_FIELD(LocalRecordInfo, FileSize, 288, 4),
                TAVRO_FIELD(LocalRecordInfo, DeviceAddress, 292, 64), TAVRO_FIELD(LocalRecordInfo, Provider, 356, 4)}},
        Layout{"RecordSettings",
               6672,
               sizeof(RecordSettings),
               {TAVRO_FIELD(RecordSettings, LeaveSpace, 0, 4), TAVRO_FIELD(RecordSettings, PackageTime, 4, 4),
                TAVRO_FIELD(RecordSettings, IsCover, 8, 1), TAVRO_FIELD(RecordSettings, DiskCount, 12, 4),
                TAVRO_FIELD(RecordSettings, Disks, 16, 26 * 256)}},
        Layout{"WndRecordPlan",
               24,
               sizeof(WndRecordPlan),
               {TAVRO_FIELD(WndRecordPlan, Wnd, 0, 4), TAVRO_FIELD(WndRecordPlan, Enable, 4, 1),
                TAVRO_FIELD(WndRecordPlan, DaysOfWeek, 6, 2), TAVRO_FIELD(WndRecordPlan, Begin, 8, 4),
                TAVRO_FIELD(WndRecordPlan, End, 12, 4), TAVRO_FIELD(WndRecordPlan, bDaysWeek, 16, 1),
                TAVRO_FIELD(WndRecordPlan, bMon, 17, 1), TAVRO_FIELD(WndRecordPlan, bTue, 18, 1),
                TAVRO_FIELD(WndRecordPlan, bWedn, 19, 1), TAVRO_FIELD(WndRecordPlan, bThur, 20, 1),
                TAVRO_FIELD(WndRecordPlan, bFri, 21, 1), TAVRO_FIELD(WndRecordPlan, bSat, 22, 1),
                TAVRO_FIELD(WndRecordPlan, bSun, 23, 1)}},
        Layout{"AlarmSettingItem",
               268,
               sizeof(AlarmSettingItem),
               {TAVRO_FIELD(AlarmSettingItem, Type, 0, 4), TAVRO_FIELD(AlarmSettingItem, Enable, 4, 1),
                TAVRO_FIELD(AlarmSettingItem, Sound, 5, 1), TAVRO_FIELD(AlarmSettingItem, MaxWnd, 6, 1),
                TAVRO_FIELD(AlarmSettingItem, Reserved, 8, 4), TAVRO_FIELD(AlarmSettingItem, SoundFile, 12, 256)}},
        Layout{"AlarmSettings",
               2420,
               sizeof(AlarmSettings),
               {TAVRO_FIELD(AlarmSettings, DevID, 0, 4), TAVRO_FIELD(AlarmSettings, Channel, 4, 4),
                TAVRO_FIELD(AlarmSettings, items, 8, 9 * 268)}},
        // The host's frame information: the payload pointer is pointer-sized and 8-aligned on a
        // 64-bit build, which moves everything after it; the 32-bit original is 52 bytes.
        Layout{"PrivateFrameInfo",
               k64Bit ? 64 : 52,
               sizeof(PrivateFrameInfo),
               {TAVRO_FIELD(PrivateFrameInfo, Payload, k64Bit ? 8 : 4, sizeof(void *)),
                TAVRO_FIELD(PrivateFrameInfo, Year, k64Bit ? 20 : 12, 4),
                TAVRO_FIELD(PrivateFrameInfo, Month, k64Bit ? 24 : 16, 4),
                TAVRO_FIELD(PrivateFrameInfo, Day, k64Bit ? 28 : 20, 4),
                TAVRO_FIELD(PrivateFrameInfo, Hour, k64Bit ? 32 : 24, 4),
                TAVRO_FIELD(PrivateFrameInfo, Minute, k64Bit ? 36 : 28, 4),
                TAVRO_FIELD(PrivateFrameInfo, Second, k64Bit ? 40 : 32, 4),
                TAVRO_FIELD(PrivateFrameInfo, FrameRate, k64Bit ? 52 : 44, 4),
                TAVRO_FIELD(PrivateFrameInfo, Width, k64Bit ? 56 : 48, 2),
                TAVRO_FIELD(PrivateFrameInfo, Height, k64Bit ? 58 : 50, 2)}},
    };
}

// EXPECT lets the loops go on after a mismatch, so one run lists all differences. The first one in
// a record usually tells the cause: a member that grew is reported with a wrong width, while those
// behind it just have shifted offsets.
TEST(RecordLayout, SizesOffsetsAndWidthsAreTheExchangedOnes) {
    for (const Layout &layout : Layouts()) {
        // Puts the record's name into the failures of this round. Field names such as Channel,
        // Type and Reserved occur in several records and would not tell them apart.
        SCOPED_TRACE(layout.record);
        EXPECT_EQ(layout.actualSize, layout.size);
        for (const FieldPair &f : layout.fields) {
            EXPECT_EQ(f.actual.offset, f.expected.offset) << f.expected.name;
            EXPECT_EQ(f.actual.width, f.expected.width) << f.expected.name;
        }
    }
}

// A byte pattern that no reset writes, to tell kept bytes from set ones.
constexpr unsigned char kFill = 0xA5;

// The constructor of T runs first, and memset then overwrites whatever it set, so the caller sees
// the work of the reset function alone. This suits only trivially copyable records: a std::string
// member, for example, would have its internals overwritten and then be destroyed in that state.
template <class T>
T Filled() {
    T record;
    std::memset(&record, kFill, sizeof record);
    return record;
}

// Reads the record through unsigned char, which C++ permits for objects of other types, so bytes
// between the members are compared along with the members. A size of 0 returns true.
bool AllBytes(const void *begin, size_t size, unsigned char value) {
    const auto *p = static_cast<const unsigned char *>(begin);
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != value) return false;
    }
    return true;
}

TEST(RecordDefaults, LanDeviceResetSetsTextsPortAndReplyBlockAndKeepsTheSearchTexts) {
    LanDeviceInfo info = Filled<LanDeviceInfo>();
    ResetLanDeviceInfo(&info);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&info);
    // Byte ranges of the record around the port and what the reset leaves in them.
    struct Range {
        // Offsets from the start of the record, end excluded, matching the LanDeviceInfo row
        // above. 0 to 208 is Name to MAC, 212 to 256 is ReplyValues to Reserved, 256 to 416 is the
        // three search texts (32 + 64 + 64 = 160 bytes) and 416 to 424 is Reserved2. Port at 208
        // to 212 is left out and compared on its own below. The second range includes bytes 241 to
        // 243 between ReplyFlag and VendorType, so clearing the listed members one by one would
        // not satisfy it.
        size_t begin, end;
        unsigned char value;
    } ranges[] = {{0, 208, 0}, {212, 256, 0}, {256, 416, kFill}, {416, 424, 0}};
    for (const Range &r : ranges) {
        EXPECT_TRUE(AllBytes(bytes + r.begin, r.end - r.begin, r.value)) << r.begin << "-" << r.end;
    }
    EXPECT_EQ(info.Port, 34567);
}

TEST(RecordDefaults, NewRecordsAreZeroButForThePort) {
    LanDeviceInfo lan = MakeLanDeviceInfo();
    EXPECT_EQ(lan.Port, 34567);
    // The port has had its own check, so setting it to 0 lets a single comparison cover all 424
    // bytes. The search texts must be zero here too, although ResetLanDeviceInfo leaves them as
    // they were.
    lan.Port = 0;
    EXPECT_TRUE(AllBytes(&lan, sizeof lan, 0));

    ModifyIPInfo modify = Filled<ModifyIPInfo>();
    // The nested LanDevice starts out filled with 0xA5 as well, search texts included, and the
    // comparison below expects zeros there. Calling ResetLanDeviceInfo on it would therefore not
    // be enough: bytes 256 to 416 would keep the pattern, so this reset has to clear them itself.
    ResetModifyIPInfo(&modify);
    EXPECT_EQ(modify.LanDevice.Port, 34567);
    modify.LanDevice.Port = 0;
    EXPECT_TRUE(AllBytes(&modify, sizeof modify, 0));
    EXPECT_EQ(MakeModifyIPInfo().LanDevice.Port, 34567);

    RecordFileInfo entry = Filled<RecordFileInfo>();
    // There is no port to except here, so the whole 196 bytes must be zero. That takes in the
    // bytes of Start and End which the RecordDateTime row does not list, 12 to 16 and 28 to 32 of
    // each; zeroing just the six listed numbers would leave 0xA5 in them.
    ResetRecordFileInfo(&entry);
    EXPECT_TRUE(AllBytes(&entry, sizeof entry, 0));
}

}  // namespace
