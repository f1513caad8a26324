// The device log through the configuration module on a real bus: the parsing of each entry kind,
// the pages of simulated logs of several sizes read through the maker's session (entries, re-sent
// flags, end notifications, positions, paging back and forth in every order, under UTC and under a
// zone with daylight saving time), and the answers of a scripted session (entry counts out of
// range, failed reads, the condition that reaches the device).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "corvex/corvex.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/configure_mdl.h"
#include "device/device_log_parser.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "sim/world.h"
#include "support/app_sink.h"
#include "support/module_bus_setup.h"
#include "support/null_session.h"
#include "support/probe_module.h"
#include "support/session_swap.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"
#include "support/store_setup.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using tavro::DeviceLogItem;
using tavro_test::AppSink;

// Both zones are POSIX texts that carry their own rules, so the tests do not depend on a zone
// database being installed.
constexpr const char *kUtc = "UTC0";
// Central European time: the hour from 02:00 to 03:00 local comes twice on 29 October 2023.
constexpr const char *kDstZone = "CET-1CEST,M3.5.0,M10.5.0/3";
// This is 22:00 UTC on 28 October. The clocks go back at 01:00 UTC, three hours later, so with
// entries 600 s apart entry 18 is the first one after the change.
constexpr int64_t kBeforeDstEnd = 1698530400;  // 2023-10-29 00:00 local in the zone above

// Sets TZ for the test's scope and puts the old value back.
class ZoneScope {
public:
    // The old value is copied before setenv, because the pointer from getenv may no longer be
    // valid after it. TZ belongs to the whole process, so the module's threads and the simulator
    // convert with the same zone as the test. tzset makes the change take effect for conversions
    // that do not read TZ themselves.
    explicit ZoneScope(const char *zone) {
        const char *old = getenv("TZ");
        if (old != nullptr) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // not there is removed again and not set to an empty text.
    ~ZoneScope() {
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

// The item of 376 bytes starts at text1, which has 256, and runs 120 bytes on into text2. The copy
// therefore starts from the whole message plus an offset and not from the text1 array. It relies
// on text2 following text1 directly, which the layout test checks.
DeviceLogItem ItemOf(const ModuleMsg &m) {
    DeviceLogItem item;
    std::memcpy(&item, reinterpret_cast<const unsigned char *>(&m.msg) + offsetof(LogicMessage, text1), sizeof item);
    return item;
}

// ---- Layouts ---------------------------------------------------------------------------------------------

TEST(ConfigureLogRecords, LayoutsMatchTheMakersRecords) {
    // The condition is two 32-bit numbers and two times of eight numbers each: 8 + 32 + 32 = 72.
    // The result is a 4-byte count and 128 entries of 160 bytes: 4 + 20480 = 20484.
    EXPECT_EQ(sizeof(tavro::DeviceLogCondition), 72u);
    EXPECT_EQ(sizeof(tavro::RawDeviceLogEntry), 160u);
    EXPECT_EQ(tavro::kDeviceLogResultSize, 20484u);
    EXPECT_EQ(sizeof(DeviceLogItem), 376u);
    // These records cross the session interface as plain memory with no field-by-field conversion,
    // so a difference in size would shift the data of every later entry in a page.
    EXPECT_EQ(sizeof(CORVEX_LOG_CONDITION), sizeof(tavro::DeviceLogCondition));
    EXPECT_EQ(sizeof(CORVEX_LOG_ENTRY), sizeof(tavro::RawDeviceLogEntry));
    EXPECT_EQ(sizeof(CORVEX_LOG_RESULT), tavro::kDeviceLogResultSize);
    // Equal sizes alone would not notice two fields that changed places, so the offsets of the
    // fields that are read are compared too.
    EXPECT_EQ(offsetof(CORVEX_LOG_ENTRY, data), offsetof(tavro::RawDeviceLogEntry, data));
    EXPECT_EQ(offsetof(CORVEX_LOG_ENTRY, time), offsetof(tavro::RawDeviceLogEntry, time));
    EXPECT_EQ(offsetof(CORVEX_LOG_ENTRY, position), offsetof(tavro::RawDeviceLogEntry, position));
    // The entry runs from text 1 on into text 2.
    EXPECT_EQ(offsetof(LogicMessage, text2), offsetof(LogicMessage, text1) + 256);
}

// ---- Parsing one entry ----------------------------------------------------------------------------------

struct ParseCase {
    // The first two members are what the device sends, the other four what the parser must make of
    // it.
    const char *type;
    std::string data;
    int32_t category;
    int32_t subtype;
    std::string prefix;
    std::string detail;
};

// Puts the texts into fields of the device's sizes, 24 and 68 bytes, cutting longer ones and
// filling up with zeros. The item starts as 0x5A in every byte, so a field the parser leaves alone
// reads as 0x5A5A5A5A and a terminator it fails to write is noticed.
DeviceLogItem Parse(const std::string &type, const std::string &data) {
    char typeField[24] = {};
    char dataField[68] = {};
    std::memcpy(typeField, type.data(), std::min(type.size(), sizeof typeField));
    std::memcpy(dataField, data.data(), std::min(data.size(), sizeof dataField));
    DeviceLogItem item;
    std::memset(&item, 0x5A, sizeof item);
    CConfigureMdl::ParseDeviceLogItem(typeField, sizeof typeField, dataField, sizeof dataField, &item);
    return item;
}

TEST(ConfigureLogParse, EveryKindOfEntry) {
    // A prefix holds 63 bytes and its terminator. The case with 65 bytes before the colon must
    // come back cut to these 63.
    const std::string name63(63, 'n');
    // Type names must match whole and in case, so shutdown falls under category 8. Event names
    // match by their beginning: MotionDetect is name 3, so EventStart gives 3 and EventStop 12 + 3
    // = 15, and for some names the rest becomes the detail. An unknown event counts as name 0. A
    // FileSearch text that does not read as a time, a number and a letter, or whose number exceeds
    // 32 bits, is split at its first comma like ordinary text.
    const ParseCase cases[] = {
        // 1 system
        {"ShutDown", "Power[Abnormal]", 1, 0, "", "PowerAbnormal"},
        {"ShutDown", "Power[Normal]", 1, 0, "", "Power"},
        {"ShutDown", "admin,Normal", 1, 0, "admin", "Normal"},
        {"ShutDown", "", 1, 0, "", ""},
        {"TimeChanged", "2024-01-01", 1, 1, "", "TimeChanged"},
        {"ModifyTime", "x", 1, 2, "", "TimeChanged"},
        {"RecoverTime", "x", 1, 3, "", "RecoverTime"},
        {"NTP", "pool", 1, 4, "", "ServerError"},
        {"ClearLog", "admin", 1, 5, "", "admin"},
        {"Reboot", "Reboot", 1, 6, "", "Reboot"},
        {"Upgrade", "V2.0.0.1", 1, 7, "", "V2.0.0.1"},
        {"Update", "x", 1, 8, "", "UpdateFailed"},
        {"SetTime", "a,b", 1, 9, "", "a,b"},
        {"SaveSystemState", "state", 1, 11, "", "state"},
        {"NatServer", "Update host ip 10.0.0.1", 1, 10, "&Update host ip", ""},
        {"NatServer", "Register Status switch", 1, 10, "&Register Status switch", ""},
        {"NatServer", "Reboot for update host ip", 1, 10, "&Reboot for update host ip", ""},
        {"NatServer", "Something else", 1, 10, "", ""},
        // A data text shorter than a name agrees with it over its own length.
        {"NatServer", "", 1, 10, "&Reboot for update host ip", ""},
        {"NatServer", "Upd", 1, 10, "&Update host ip", ""},
        // 2 configuration
        {"SaveConfig", "General:Encode", 2, 0, "General", ":Encode"},
        {"SaveConfig", "Command:224", 2, 0, "Command", ":224"},
        {"SaveConfig", "NoColon,here", 2, 0, "", "NoColon,here"},
        {"SaveConfig", name63 + "xx:y", 2, 0, name63, ":y"},
        // 3 storage
        {"SetDriverType", "disk1,ReadWrite", 3, 0, "ReadWrite", "ReadWrite"},
        {"SetDriverType", "disk1", 3, 0, "", ""},
        {"ClearDriver", "x", 3, 1, "", "ClearDriver"},
        {"DiskOver", "", 3, 2, "", "DiskOver"},
        {"DiskChanged", "x", 3, 3, "", "DiskChanged"},
        {"StorageDeviceError", "x", 3, 4, "", "StorageDeviceError"},
        // 4 events: subtype k x 12 + the name's index
        {"EventStart", "MotionDetect3", 4, 3, "", "3"},
        {"EventStart", "MotionDetect", 4, 3, "", ""},
        {"EventStart", "LocalAlarm,2", 4, 0, "", ",2"},
        {"EventStart", "BlindDetect 1", 4, 5, "", " 1"},
        {"EventStart", "VideoSplit7", 4, 6, "", ""},
        {"EventStop", "NetAbort", 4, 21, "", ""},
        {"EventStop", "Motion", 4, 15, "", ""},
        {"EventStop", "NetIPConflict", 4, 23, "", ""},
        {"EventLatch", "AlarmNet9", 4, 25, "", "9"},
        {"EventLatch", "StorageLowSpace", 4, 32, "", ""},
        {"EventStart", "Nothing", 4, 0, "", ""},
        {"EventStop", "", 4, 12, "", ""},
        // 5 record
        {"Record", "Timing,Channel 2", 5, 1, "", "Channel 2"},
        {"Record", "Manual,1", 5, 0, "", "1"},
        {"Record", "Close,3", 5, 2, "", "3"},
        {"Record", "Other,4", 5, 0, "", "4"},
        {"Record", "Timing", 5, 0, "", ""},
        // 6 account
        {"LogIn", "admin,205", 6, 0, "admin", "islocked!"},
        {"LogIn", "admin,203", 6, 0, "admin", "islocked!"},
        {"LogIn", "admin,206", 6, 0, "admin", "acklist!"},
        {"LogIn", "admin,207", 6, 0, "admin", "haslanded!"},
        {"LogIn", "admin,208", 6, 0, "admin", "LogOut"},
        {"LogIn", "admin,204", 6, 0, "admin", ""},
        {"LogIn", "admin,205x", 6, 0, "admin", "islocked!"},
        {"LogIn", "admin,x,207", 6, 0, "admin", "haslanded!"},
        {"LogIn", "admin,20", 6, 0, "admin", ""},
        {"LogIn", "admin,2999999999999", 6, 0, "admin", ""},
        {"LogIn", "admin,127.0.0.1", 6, 0, "admin", "127.0.0.1"},
        {"LogIn", "admin", 6, 0, "", "admin"},
        {"LogOut", "admin,127.0.0.1", 6, 1, "admin", "LogOut"},
        {"LogOut", "admin", 6, 1, "", "admin"},
        {"AccountRestore", "x", 6, 2, "", "AccountManual"},
        {"AddUser", "bob", 6, 3, "", "bob"},
        {"ModifyUser", "bob", 6, 4, "", "bob"},
        {"DeleteUser", "bob", 6, 5, "", "bob"},
        {"ModifyPassword", "bob", 6, 6, "", "bob"},
        {"AddGroup", "g", 6, 7, "", "g"},
        {"DeleteGroup", "g", 6, 8, "", "g"},
        {"ModifyGroup", "g", 6, 9, "", "g"},
        // 7 file
        {"FileAccessError", "Read x", 7, 0, "", "ReadFileFailed"},
        {"FileAccessError", "Write x", 7, 0, "", "IWriteFileFailed"},
        {"FileAccessError", "Delete x", 7, 0, "", "DeleteFileFailed"},
        {"FileAccessError", "open x", 7, 0, "", ""},
        {"FileAccessError", "", 7, 0, "", ""},
        {"FileSearch", "2024-05-06 10:20:30, 3, A", 7, 1, "", "SearchAlarm"},
        {"FileSearch", "2024-05-06 10:20:30, 3, *", 7, 1, "", "SearchAll"},
        {"FileSearch", "2024-05-06 10:20:30, 3, ?", 7, 1, "", "SearchAll"},
        {"FileSearch", "2024-05-06 10:20:30, 3, H", 7, 1, "", "SearchHand"},
        {"FileSearch", "2024-05-06 10:20:30, 3, M", 7, 1, "", "SearchDetect"},
        {"FileSearch", "2024-05-06 10:20:30, 3, Z", 7, 1, "", ""},
        {"FileSearch", "2024-05-06 10:20:30,3,M", 7, 1, "", "SearchDetect"},
        {"FileSearch", " 2024- 5-6  1:2:3,\t3,  \tH trailing", 7, 1, "", "SearchHand"},
        {"FileSearch", "-2024-+5-06 1:2:3, -3, A", 7, 1, "", "SearchAlarm"},
        {"FileSearch", "2024-05-06 10:20:30, 3,", 7, 1, "2024-05-06 10:20:30", " 3,"},
        {"FileSearch", "2024-05-06 10:20:30, 3, ", 7, 1, "2024-05-06 10:20:30", " 3, "},
        {"FileSearch", "2024-05-06 10:20, 3, A", 7, 1, "2024-05-06 10:20", " 3, A"},
        {"FileSearch", "99999999999-05-06 10:20:30, 3, A", 7, 1, "99999999999-05-06 10:20:30", " 3, A"},
        {"FileSearch", "2024-05-06 10:20:30, 2147483648, A", 7, 1, "2024-05-06 10:20:30", " 2147483648, A"},
        {"FileSearch", "2024-05-06 10:20:30, 2147483647, A", 7, 1, "", "SearchAlarm"},
        {"FileSearch", "all", 7, 1, "", "all"},
        {"FileAccess", "PlayBack,ch1", 7, 2, "PlayBack", "PlayBack"},
        {"FileAccess", "Download,ch1", 7, 2, "Download", "Download"},
        {"FileAccess", "Backup,x", 7, 2, "Backup", "Backup"},
        {"FileAccess", "Other,x", 7, 2, "", ""},
        {"FileAccess", "PlayBack", 7, 2, "", "PlayBack"},
        // 8 other
        {"Custom", "a,b,c", 8, 0, "a", "b,c"},
        {"Custom", "abc", 8, 0, "", "abc"},
        {"shutdown", "x,y", 8, 0, "x", "y"},
        {"", "", 8, 0, "", ""},
        // Texts with "%" come through unchanged.
        {"Custom", "%s%n,%d%%", 8, 0, "%s%n", "%d%%"},
        {"SaveConfig", "%s%s:%n", 2, 0, "%s%s", ":%n"},
        {"LogIn", "%n%s,205", 6, 0, "%n%s", "islocked!"},
        {"ClearLog", "100%", 1, 5, "", "100%"},
    };
    // The trace names type and data, since many rows share a type and the failing row could not be
    // told from the values alone.
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " / " + c.data);
        const DeviceLogItem item = Parse(c.type, c.data);
        EXPECT_EQ(item.category, c.category);
        EXPECT_EQ(item.subtype, c.subtype);
        // The length is bounded by the field, so a text left without a terminator gives a failed
        // comparison and not a read past the item.
        EXPECT_EQ(std::string(item.prefix, strnlen(item.prefix, sizeof item.prefix)), c.prefix);
        EXPECT_EQ(std::string(item.detail, strnlen(item.detail, sizeof item.detail)), c.detail);
        // Only the four parsed fields change, and the texts end within their fields.
        EXPECT_EQ(item.resent, 0x5A5A5A5A);
        EXPECT_EQ(item.year, 0x5A5A5A5A);
        EXPECT_EQ(item.deviceId, 0x5A5A5A5A);
        EXPECT_EQ(item.pageCount, 0x5A5A5A5A);
        // The last byte was 0x5A before the call, so this holds only if the parser writes the end
        // of the field itself, for short texts too.
        EXPECT_EQ(item.prefix[sizeof item.prefix - 1], '\0');
        EXPECT_EQ(item.detail[sizeof item.detail - 1], '\0');
    }
}

TEST(ConfigureLogParse, FieldsWithoutAnEndAreReadWithinThemselves) {
    // The fields of a raw entry, each full to its last byte, with more text after them.
    struct {
        // The three arrays lie directly behind one another. A parser that looks for a terminator
        // instead of keeping to the sizes would run from type into data, and from data into after,
        // and its result would change.
        char type[24];
        char data[68];
        char after[64];
    } raw;
    std::memset(raw.type, 'T', sizeof raw.type);
    std::memset(raw.data, 'B', sizeof raw.data);
    // The data field is 30 letters A, a comma and 37 letters B: 30 + 1 + 37 = 68, with no room for
    // a terminator. Prefix and detail must come out as exactly those two runs.
    std::memset(raw.data, 'A', 30);
    raw.data[30] = ',';
    std::memset(raw.after, ',', sizeof raw.after);
    DeviceLogItem item{};
    CConfigureMdl::ParseDeviceLogItem(raw.type, sizeof raw.type, raw.data, sizeof raw.data, &item);
    EXPECT_EQ(item.category, 8);
    EXPECT_EQ(std::string(item.prefix), std::string(30, 'A'));
    EXPECT_EQ(std::string(item.detail), std::string(37, 'B'));

    // A type text that fills its field is not one of the names it starts with.
    std::memcpy(raw.type, "StorageDeviceErrorXXXXXX", 24);
    CConfigureMdl::ParseDeviceLogItem(raw.type, sizeof raw.type, raw.data, sizeof raw.data, &item);
    EXPECT_EQ(item.category, 8);
    // A 24-byte type name without its end, and a data text of 68 bytes without one.
    std::memset(raw.type, 0, sizeof raw.type);
    // The type is a proper LogIn again, so the data now goes through the search for a code after a
    // comma. The 2 and the 62 sevens behind it form one number that runs to the end of the field
    // and is too large for an integer.
    std::memcpy(raw.type, "LogIn", 5);
    std::memset(raw.data, '7', sizeof raw.data);
    std::memcpy(raw.data, "user,2", 6);
    CConfigureMdl::ParseDeviceLogItem(raw.type, sizeof raw.type, raw.data, sizeof raw.data, &item);
    EXPECT_EQ(item.category, 6);
    EXPECT_EQ(std::string(item.prefix), "user");
    EXPECT_EQ(std::string(item.detail), "") << "a 63-digit number is no known code";
    // Null texts read as empty ones.
    CConfigureMdl::ParseDeviceLogItem(nullptr, 24, nullptr, 68, &item);
    EXPECT_EQ(item.category, 8);
    EXPECT_EQ(item.prefix[0], '\0');
    // Nothing is left to compare when there is no item to fill; the call has to return without
    // writing.
    CConfigureMdl::ParseDeviceLogItem("LogIn", 24, nullptr, 68, nullptr);
}

TEST(ConfigureLogParse, PageReaderClampsTheCountAndReadsShortBuffers) {
    // The buffer is laid out as the device fills it: the count in the first 4 bytes, then entry i
    // at 4 + 160 * i.
    std::vector<uint8_t> buffer(tavro::kDeviceLogResultSize, 0);
    auto setCount = [&](int32_t n) { std::memcpy(buffer.data(), &n, sizeof n); };
    tavro::RawDeviceLogEntry raw{};
    std::memcpy(raw.type, "Reboot", 6);
    std::memcpy(raw.data, "r", 1);
    // The order is year, month, day, weekday, hour, minute, second. The weekday 4 is a Thursday,
    // which 29 February 2024 was, and must not appear in the item.
    const int32_t time[8] = {2024, 2, 29, 4, 23, 59, 58, 9};
    std::memcpy(raw.time, time, sizeof time);
    // All 128 places are filled whatever the count says, so the number of items must come from the
    // count and not from where the entries end. With positions from 1000 on, a page of n entries
    // ends at 1000 + n - 1 and continues at 1000 + n.
    for (int i = 0; i < tavro::kDeviceLogPageEntries; ++i) {
        raw.position = 1000 + i;
        std::memcpy(buffer.data() + 4 + i * sizeof raw, &raw, sizeof raw);
    }
    // Counts below 0 read as 0 and counts above 128 as 128. Two bytes cannot hold the count
    // itself, so that page is empty. The last row has room for the count, one whole entry and 10
    // bytes, yet keeps its count of 3.
    const struct {
        int32_t count;
        size_t size;
        int32_t pageCount;
        size_t items;
    } cases[] = {
        {-5, buffer.size(), 0, 0},        {0, buffer.size(), 0, 0},
        {1, buffer.size(), 1, 1},         {128, buffer.size(), 128, 128},
        {129, buffer.size(), 128, 128},   {INT32_MAX, buffer.size(), 128, 128},
        {INT32_MIN, buffer.size(), 0, 0}, {3, 2, 0, 0},
        {3, 4 + 160 + 10, 3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " in " + std::to_string(c.size) + " bytes");
        setCount(c.count);
        tavro::DeviceLogPage page;
        std::vector<DeviceLogItem> items;
        tavro::ReadDeviceLogPage(buffer.data(), c.size, 44, &page, &items);
        EXPECT_EQ(page.count, c.pageCount);
        EXPECT_EQ(page.entries.size(), static_cast<size_t>(c.pageCount));
        ASSERT_EQ(items.size(), c.items);
        // An empty page has no first entry to look at, so the checks of the fields end here.
        if (items.empty()) continue;
        EXPECT_EQ(items[0].category, 1);
        EXPECT_EQ(items[0].subtype, 6);
        EXPECT_EQ(items[0].year, 2024);
        EXPECT_EQ(items[0].month, 2);
        EXPECT_EQ(items[0].day, 29);
        EXPECT_EQ(items[0].reserved20, 0) << "the weekday is not passed on";
        EXPECT_EQ(items[0].hour, 23);
        EXPECT_EQ(items[0].minute, 59);
        EXPECT_EQ(items[0].second, 58);
        EXPECT_EQ(items[0].deviceId, 44);
        EXPECT_EQ(items[0].resent, 0);
        EXPECT_EQ(items[0].pageCount, 0);
        if (c.size == buffer.size()) {
            EXPECT_EQ(page.nextPosition, 1000 + c.pageCount);
        } else {
            // Entries past the buffer read as zeros.
            EXPECT_EQ(items.back().category, 8);
            // The third entry lies wholly past the buffer. Its empty type gives category 8, and
            // its position 0 makes the next one 0 + 1 = 1.
            EXPECT_EQ(page.nextPosition, 1);
        }
        // A kept page is turned into items again from its raw entries. The id 45 differs from the
        // 44 of the first reading, which shows that it is taken from this call, and the page count
        // is filled in only for a re-sent item.
        const DeviceLogItem again = tavro::ResentDeviceLogItem(page.entries[0], 45, page.count);
        EXPECT_EQ(again.resent, 1);
        EXPECT_EQ(again.deviceId, 45);
        EXPECT_EQ(again.pageCount, page.count);
        EXPECT_EQ(again.hour, 23);
        EXPECT_EQ(std::string(again.detail), "r");
    }
    // The position after the last entry stays within 32 bits.
    setCount(1);
    raw.position = INT32_MAX;
    std::memcpy(buffer.data() + 4, &raw, sizeof raw);
    tavro::DeviceLogPage page;
    std::vector<DeviceLogItem> items;
    tavro::ReadDeviceLogPage(buffer.data(), buffer.size(), 1, &page, &items);
    EXPECT_EQ(page.nextPosition, INT32_MAX);
    // Page and items still hold the entry read just before. The count of 0 shows that a null
    // buffer resets the page even though a size was given.
    tavro::ReadDeviceLogPage(nullptr, 100, 1, &page, &items);
    EXPECT_EQ(page.count, 0);
}

// ---- The module on a bus -----------------------------------------------------------------------------

// A session whose log answers are scripted: each query takes the next answer (result, count and
// entries) and keeps the condition it was given.
class ScriptedLogSession : public tavro_test::NullSession {
public:
    // Result, count and entries are independent, so a script can report 500 entries and write 128,
    // or fail and still leave data in the buffer. The defaults describe a successful page with
    // nothing in it, which is also the answer once the script has run out.
    struct Answer {
        int32_t result = 1;
        int32_t count = 0;
        int32_t entries = 0;  // entries written, "Reboot" with positions from 0
    };
    // Count and entries are written before the result is returned, whatever that result is. A
    // module that read the buffer after a failed call would therefore send entries, and the
    // scripts with negative results would notice.
    int32_t QueryDeviceLog(int32_t loginHandle, const void *condition, void *result, int32_t size, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        tavro::DeviceLogCondition c;
        std::memcpy(&c, condition, sizeof c);
        conditions.push_back(c);
        logins.push_back(loginHandle);
        sizes.push_back(size);
        Answer a;
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        auto *bytes = static_cast<uint8_t *>(result);
        std::memcpy(bytes, &a.count, sizeof a.count);
        // The bound of 128 is what the result buffer has room for after the count, so a script
        // cannot write past it.
        for (int32_t i = 0; i < a.entries && i < 128; ++i) {
            tavro::RawDeviceLogEntry raw{};
            std::memcpy(raw.type, "Reboot", 6);
            // 02:30 on the morning the clocks go forward in the zone of the test: a local time that
            // does not exist, as a device may still report it.
            const int32_t time[8] = {2023, 3, 26, 0, 2, 30, 15, 0};
            std::memcpy(raw.time, time, sizeof time);
            // Positions begin at 0 in each answer, so a full page ends at 127 and the query after
            // it must ask for 128.
            raw.position = i;
            std::memcpy(bytes + 4 + i * sizeof raw, &raw, sizeof raw);
        }
        return a.result;
    }

    // Guards the script and the three records below it. The module calls in while the test fills
    // or reads them, so a test takes this lock for each access and must let go of it before it
    // sends a request.
    std::mutex mutex;
    std::deque<Answer> answers;
    std::vector<tavro::DeviceLogCondition> conditions;
    std::vector<int32_t> logins;
    std::vector<int32_t> sizes;
};

class ConfigureLogTest : public ::testing::Test {
public:
    // The order matters: the world and the store must be there before the module is put on the
    // bus, since a request can reach it from then on. A failed ASSERT in SetUp also keeps the test
    // body from running on null pointers.
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::FreshWorld(50);
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        ASSERT_TRUE(tavro_test::BindTestUserStore(home.File(QStringLiteral("data/users/tester")), &store));
        cfg = new CConfigureMdl(nullptr);
        CLogicMdl::Probes probes;
        probes.cfg = cfg;
        probes.logDev = new tavro_test::ProbeModule();
        ASSERT_TRUE(tavro_test::InstallTestBus(probes, &sink, &bus));
    }
    void TearDown() override {
        // Only a test that used the simulated recorder has a login to end. The tests with a
        // scripted session leave makerLogin at 0, so this call does not go to a session that was
        // swapped in.
        if (makerLogin > 0) GetSocketInterFace(0, VendorType_Maker)->DisconnectDevice(makerLogin);
        CAppCenter::UnInstance();
        CDataCenter::UnInstance();
        // The swapped sessions are put back before the loop releases the session of each family,
        // so the loop works on the real ones.
        sessions.Restore();
        for (int32_t family : tavro_test::SessionSwap::kFamilies) ReleaseSocketInterFace(0, family);
        tavro::Lifecycle::Close();
    }

    // The login handle is set by hand, so no login takes place and a test can choose 0 or a
    // negative one for a device that is offline. The lock covers the lookup and the write, as the
    // pointer into the store may only be used while it is held.
    int32_t AddDevice(const char *name, int32_t loginHandle) {
        const int32_t id = tavro_test::AddStoredDevice(name, "127.0.0.77", "x");
        EXPECT_GT(id, 0) << name;
        CDeviceInfoManager::DeviceLock lock(store);
        DeviceInfo *d = dc->GetDeviceInfo(id);
        if (d != nullptr) d->LoginHandle = loginHandle;
        return id;
    }
    // The default world's recorder, logged in through the maker's session, with a log of `entries`
    // entries ten minutes apart from `first` on, of varied kinds.
    int32_t AddRecorderWithLog(int entries, int64_t first) {
        ISocketInterFace *maker = GetSocketInterFace(0, VendorType_Maker);
        EXPECT_NE(maker, nullptr);
        if (maker == nullptr) return -1;
        // The login happens once per test and so does adding the device. Later calls change
        // nothing but the log, so the device id stays the same over the cases of RunPaging.
        if (makerLogin <= 0) {
            DeviceInfo record{};
            record.LoginType = LoginType_Address;
            tavro_test::Put(record.Address, "127.0.0.10");
            record.Port = 34567;
            tavro_test::Put(record.UserName, "admin");
            tavro_test::Put(record.Password, "admin123");
            DeviceInfo live = record;
            makerLogin = maker->ConnectDevice(record, &live);
            EXPECT_GT(makerLogin, 0);
        }
        SetLog(entries, first);
        if (recorderId <= 0) recorderId = AddDevice("recorder", makerLogin);
        return recorderId;
    }
    // The five kinds repeat, so entry i has kind i % 5: the event start is entry 2, 7, 12 and so
    // on, 20 of them in a log of 100. The percent sign in the last kind shows that texts pass
    // through the bus without being taken as a format.
    void SetLog(int entries, int64_t first) {
        static const char *const kinds[][2] = {
            {"LogIn", "admin,205"},
            {"SaveConfig", "General:Encode"},
            {"EventStart", "MotionDetect1"},
            {"Record", "Timing,ch2"},
            {"Reboot", "100%"},
        };
        tavro_sim::World::Instance().EditDevice("recorder", [&](tavro_sim::DeviceProfile &d) {
            d.logs.clear();
            for (int i = 0; i < entries; ++i) {
                tavro_sim::LogEntry e;
                e.type = kinds[i % 5][0];
                e.user = "admin";
                e.data = kinds[i % 5][1];
                e.time = static_cast<time_t>(first + 600 * i);
                d.logs.push_back(e);
            }
        });
    }

    // Posts a request; its reply's result (INT32_MIN when none came).
    int32_t Request(LogicMessage m, std::chrono::milliseconds timeout = 10000ms) {
        m.kind = LOT_Kind_Request;
        // Each request gets a number of its own, and the wait is for that number. A late reply to
        // an earlier request cannot be mistaken for this one.
        m.seq = ++seq;
        bus->PostRequest(m);
        return sink.ReplyResult(m.code, m.seq, timeout);
    }
    // One page request: what reached the host before its reply.
    struct Answer {
        // INT32_MIN is none of the results the tests expect, so a missing reply cannot pass for an
        // answer.
        int32_t reply = INT32_MIN;
        std::vector<ModuleMsg> items;
        std::vector<ModuleMsg> ends;
    };
    // The default times reach from 0 to a point well after the simulated log, so a test that does
    // not care about them gets every entry.
    Answer Page(int32_t variant, int32_t deviceId, int64_t begin = 0, int64_t end = 2000000000, int32_t type = 0) {
        // What earlier requests left in the sink is dropped before the new one is posted;
        // otherwise their notifications would be counted as part of this page.
        sink.Clear();
        LogicMessage m = MakeLogicMessage(LOT_Request_QueryDeviceLog, LOT_Kind_Request);
        m.param[6] = deviceId;
        m.param[1] = type;
        m.param[2] = variant;
        m.param[7] = static_cast<intptr_t>(begin);
        m.param[8] = static_cast<intptr_t>(end);
        Answer a;
        a.reply = Request(m);
        // The notifications are collected once the reply is there, with no further wait. This
        // works because the module sends the items and the end before its reply; a change of that
        // order would make pages look short.
        a.items = sink.Of(LOT_Kind_Notify, LOT_Notify_DeviceLogItem);
        a.ends = sink.Of(LOT_Kind_Notify, LOT_Notify_DeviceLogEnd);
        for (const ModuleMsg &n : a.items) {
            EXPECT_EQ(n.src, MDL_ID_CONFIGURE);
            EXPECT_EQ(n.dst, MDL_ID_APP);
            EXPECT_EQ(static_cast<int32_t>(n.msg.param[6]), deviceId);
        }
        return a;
    }
    // The positions the device was asked for, in order.
    static std::vector<int> AskedPositions() {
        // The simulator's call log is cumulative, so the list covers every page read since the
        // world was made or the logs were last cleared. A page served from the module's memory
        // leaves no trace here, which is how the tests tell the two apart. The offset 9 is the
        // length of the text searched for, and -1 marks a call without a position.
        std::vector<int> positions;
        for (const tavro_sim::CallRecord &r : tavro_sim::World::Instance().CallLog("recorder")) {
            if (r.call != tavro_sim::SdkCall::CorvexFindDevLog) continue;
            const size_t at = r.detail.find("position=");
            positions.push_back(at == std::string::npos ? -1 : std::atoi(r.detail.c_str() + at + 9));
        }
        return positions;
    }

    // Declared first and therefore destroyed last, so the directory outlives the other members.
    tavro_test::TempHome home;
    AppSink sink;
    tavro_test::SessionSwap sessions;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    CConfigureMdl *cfg = nullptr;
    CLogicMdl *bus = nullptr;
    std::atomic<int32_t> seq{1000};
    // Zero means not logged in yet; AddRecorderWithLog and TearDown both decide by it.
    int32_t makerLogin = 0;
    int32_t recorderId = 0;
};

// One step of a paging script and what it must bring.
struct Step {
    int variant;  // 0 new query, 1 previous, 2 next
    int32_t reply;
    int items;   // notifications 276
    int first;   // log index of the first entry sent (-1: none or the empty entry)
    int resent;  // the re-sent flag of the entries
    int ends;    // -1: no 277, else earlier * 10 + later
};

struct PagingCase {
    int entries;
    std::vector<Step> steps;
    std::vector<int> positions;  // the positions the device was asked for
};

// A new query sends an end notification only when its page is full. With 168 entries it brings 0
// to 127 and end code 1, nothing earlier but more to come. The next page starts at 128, has 40
// entries and gives 10. Asking again reads position 128 once more, because a short page does not
// move the position, and the result is kept as a third page. Going back then gives page 2 with 11
// and page 1 with 1, without a device call.
const PagingCase kPagingCases[] = {
    {0, {{0, 1, 1, -1, 0, -1}, {1, 0, 0, -1, 0, -1}, {2, 1, 0, -1, 0, 10}, {1, 1, 0, -1, 1, 1}}, {0, 0}},
    {40,
     {{0, 1, 40, 0, 0, -1}, {2, 1, 40, 0, 0, 10}, {1, 1, 40, 0, 1, 1}, {1, 0, 0, -1, 0, -1}, {2, 1, 40, 0, 1, 10}},
     {0, 0}},
    {128,
     {{0, 1, 128, 0, 0, 1}, {2, 1, 0, -1, 0, 10}, {1, 1, 128, 0, 1, 1}, {2, 1, 0, -1, 1, 10}, {2, 1, 0, -1, 0, 10}},
     {0, 128, 128}},
    {168,
     {{0, 1, 128, 0, 0, 1},
      {2, 1, 40, 128, 0, 10},
      {2, 1, 40, 128, 0, 10},  // the newest page again: read once more from the device
      {1, 1, 40, 128, 1, 11},
      {1, 1, 128, 0, 1, 1},
      {1, 0, 0, -1, 0, -1},
      {2, 1, 40, 128, 1, 11},  // kept page 1, not the newest
      {2, 1, 40, 128, 1, 10}},
     {0, 128, 128}},
    {256,
     {{0, 1, 128, 0, 0, 1},
      {2, 1, 128, 128, 0, 11},
      {2, 1, 0, -1, 0, 10},
      {1, 1, 128, 128, 1, 11},
      {1, 1, 128, 0, 1, 1},
      {2, 1, 128, 128, 1, 11},
      {2, 1, 0, -1, 1, 10},
      {0, 1, 128, 0, 0, 1}},
     {0, 128, 256, 0}},
};

void RunPaging(ConfigureLogTest *t, int64_t first) {
    for (const PagingCase &c : kPagingCases) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries");
        // Cleared for each case, so that the positions compared at the end belong to this log
        // alone.
        tavro_sim::World::Instance().ClearCallLogs();
        const int32_t id = t->AddRecorderWithLog(c.entries, first);
        // A copy of the recorder as the simulator holds it, taken after the log was set. It is the
        // source of the expected entries.
        const std::optional<tavro_sim::DeviceProfile> device = tavro_sim::World::Instance().Device("recorder");
        ASSERT_TRUE(device);
        int n = 0;
        for (const Step &s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            // The range begins an hour before the first entry and ends at least an hour after the
            // last, so the times leave no entry out.
            const ConfigureLogTest::Answer a = t->Page(s.variant, id, first - 3600, first + 600 * c.entries + 3600);
            EXPECT_EQ(a.reply, s.reply);
            ASSERT_EQ(a.items.size(), static_cast<size_t>(s.items));
            if (s.ends < 0) {
                EXPECT_TRUE(a.ends.empty());
            } else {
                ASSERT_EQ(a.ends.size(), 1u);
                EXPECT_EQ(static_cast<int32_t>(a.ends[0].msg.param[6]), id);
                EXPECT_EQ(
                    static_cast<int32_t>(a.ends[0].msg.param[0]) * 10 + static_cast<int32_t>(a.ends[0].msg.param[1]),
                    s.ends);
            }
            // A page of no entries on a new query: one all-zero entry with count 0.
            if (s.items == 1 && s.first < 0) {
                const DeviceLogItem empty = ItemOf(a.items[0]);
                const DeviceLogItem zero{};
                EXPECT_EQ(std::memcmp(&empty, &zero, sizeof zero), 0);
                EXPECT_EQ(static_cast<int32_t>(a.items[0].msg.param[0]), 0);
                // The empty entry has no counterpart in the log, and its first index of -1 must
                // not be used below.
                continue;
            }
            for (int i = 0; i < s.items; ++i) {
                const DeviceLogItem item = ItemOf(a.items[static_cast<size_t>(i)]);
                const tavro_sim::LogEntry &e = device->logs[static_cast<size_t>(s.first + i)];
                // The conversion uses the zone the test has set, so the expected fields are the
                // local times of that zone.
                const tavro_sim::LocalTime local = tavro_sim::FromTime(e.time);
                SCOPED_TRACE("entry " + std::to_string(s.first + i));
                EXPECT_EQ(item.resent, s.resent);
                // The count travels in two places: the message parameter has it for new and
                // re-sent entries alike, while the field within the item is filled for re-sent
                // ones and 0 otherwise.
                EXPECT_EQ(static_cast<int32_t>(a.items[static_cast<size_t>(i)].msg.param[0]), s.items);
                EXPECT_EQ(item.pageCount, s.resent != 0 ? s.items : 0);
                EXPECT_EQ(item.deviceId, id);
                EXPECT_EQ(item.year, local.year);
                EXPECT_EQ(item.month, local.month);
                EXPECT_EQ(item.day, local.day);
                EXPECT_EQ(item.hour, local.hour);
                EXPECT_EQ(item.minute, local.minute);
                EXPECT_EQ(item.second, local.second);
                // The expected texts come from the parser itself, whose rules the table above
                // covers. What is tested here is that the right entry arrives, and arrives
                // complete.
                DeviceLogItem parsed{};
                tavro::ParseDeviceLogEntry(e.type, e.data, &parsed);
                EXPECT_EQ(item.category, parsed.category);
                EXPECT_EQ(item.subtype, parsed.subtype);
                EXPECT_STREQ(item.prefix, parsed.prefix);
                EXPECT_STREQ(item.detail, parsed.detail);
            }
        }
        // Going back and forth over kept pages must add no position, so an extra device call fails
        // here even when the entries sent were right.
        EXPECT_EQ(ConfigureLogTest::AskedPositions(), c.positions);
    }
}

TEST_F(ConfigureLogTest, PagesOfSimulatedLogsUnderUtc) {
    ZoneScope zone(kUtc);
    // The same instants as in the other zone, but in UTC no hour is skipped or repeated. A failure
    // in just one of the two tests points to the time conversion.
    RunPaging(this, kBeforeDstEnd);
}

TEST_F(ConfigureLogTest, PagesOfSimulatedLogsInAZoneWithDaylightSavingTime) {
    ZoneScope zone(kDstZone);
    // The log runs through the night the clocks go back: 02:00 to 03:00 local comes twice, and the
    // entries of both hours come back, also from kept pages, with the times the device gave.
    RunPaging(this, kBeforeDstEnd);
    // Read after the last paging case, so this is the log of 256 entries.
    const std::optional<tavro_sim::DeviceProfile> device = tavro_sim::World::Instance().Device("recorder");
    ASSERT_TRUE(device);
    int repeated = 0;
    // Six entries are 3600 s, so entries i and i + 6 show the same local time only where the hour
    // repeats. Entries 12 to 17 run from 02:00 to 02:50 before the change and 18 to 23 after it,
    // which makes six pairs. Adding 6 on the left avoids an unsigned wraparound for a short log.
    for (size_t i = 0; i + 6 < device->logs.size(); ++i) {
        const tavro_sim::LocalTime a = tavro_sim::FromTime(device->logs[i].time);
        const tavro_sim::LocalTime b = tavro_sim::FromTime(device->logs[i + 6].time);
        if (a.hour == 2 && b.hour == 2 && a.minute == b.minute) ++repeated;
    }
    EXPECT_EQ(repeated, 6) << "the log crosses the repeated hour";
}

TEST_F(ConfigureLogTest, AQueryBelongsToItsDevice) {
    const int32_t id = AddRecorderWithLog(168, kBeforeDstEnd);
    // Both devices share one login, so the recorder would answer for either. That a page is
    // refused can therefore only come from the module comparing device ids.
    const int32_t other = AddDevice("other", makerLogin);

    // Before any query: "next" has nothing to follow, "previous" nothing to show.
    Answer a = Page(2, id);
    // Without a query the two directions differ: next is refused with -1, while previous answers
    // 0, the same as at the first page of a query.
    EXPECT_EQ(a.reply, -1);
    EXPECT_TRUE(a.items.empty() && a.ends.empty());
    a = Page(1, id);
    EXPECT_EQ(a.reply, 0);
    EXPECT_TRUE(a.items.empty() && a.ends.empty());
    EXPECT_TRUE(AskedPositions().empty());

    ASSERT_EQ(Page(0, id).items.size(), 128u);
    ASSERT_EQ(Page(2, id).items.size(), 40u);
    // Another device's "next" or "previous" reads nothing and sends nothing.
    for (int variant : {1, 2}) {
        // While another device owns the query, previous gives -1 too, and not the 0 it gives when
        // there is no query at all.
        a = Page(variant, other);
        EXPECT_EQ(a.reply, -1);
        EXPECT_TRUE(a.items.empty() && a.ends.empty());
    }
    EXPECT_EQ(AskedPositions(), (std::vector<int>{0, 128}));
    // The query goes on for its own device.
    a = Page(1, id);
    EXPECT_EQ(a.items.size(), 128u);
    // Other variants answer -1.
    EXPECT_EQ(Page(3, id).reply, -1);
    EXPECT_EQ(Page(-1, id).reply, -1);

    // A new query for the other device takes the query over.
    a = Page(0, other);
    EXPECT_EQ(a.reply, 1);
    EXPECT_EQ(a.items.size(), 128u);
    // The pages of the first device are gone with the takeover: it can neither go on nor go back
    // until it starts a new query.
    EXPECT_EQ(Page(2, id).reply, -1);
    EXPECT_EQ(Page(1, id).reply, -1);
    a = Page(2, other);
    EXPECT_EQ(a.items.size(), 40u);
    // The new query starts at 0 again. The refused requests in between have left no entry.
    EXPECT_EQ(AskedPositions(), (std::vector<int>{0, 128, 0, 128}));
}

TEST_F(ConfigureLogTest, TheLogTypeAndTimesReachTheDevice) {
    const int32_t id = AddRecorderWithLog(100, kBeforeDstEnd);
    // Type 4 (events): every fifth entry is an event start.
    Answer a = Page(0, id, 0, 2000000000, 4);
    // One entry in five is an event start, so the 100 entries hold 20.
    EXPECT_EQ(a.items.size(), 20u);
    for (const ModuleMsg &m : a.items) EXPECT_EQ(ItemOf(m).category, 4);
    // Ten entries within the time range: 600 s apart from the first on.
    a = Page(0, id, kBeforeDstEnd + 600 * 10, kBeforeDstEnd + 600 * 19);
    ASSERT_EQ(a.items.size(), 10u);
    EXPECT_EQ(ItemOf(a.items[0]).minute, tavro_sim::FromTime(static_cast<time_t>(kBeforeDstEnd + 6000)).minute);
}

TEST_F(ConfigureLogTest, ScriptedAnswers) {
    ZoneScope zone(kDstZone);
    ScriptedLogSession fake;
    sessions.UseForAll(&fake);
    // The handle 321 is arbitrary but distinct, and is looked for again in the calls the session
    // recorded.
    const int32_t id = AddDevice("scripted", 321);
    // An end value of -1 means no notification, otherwise it is earlier * 10 + later as in the
    // paging steps. A count of -5 reads as an empty page, so a new query sends the one empty
    // entry. For results of 0 and below, the 7 or 3 entries in the buffer must not be sent. The
    // replies -15 and 0 to a next after a failed query show that it still goes to the device.
    const struct {
        const char *name;
        std::vector<ScriptedLogSession::Answer> answers;  // for a new query, then a "next"
        int32_t queryReply;
        size_t queryItems;
        int queryEnd;  // -1: none
        int32_t nextReply;
        size_t nextItems;
        int nextEnd;
    } cases[] = {
        {"a count below 0 reads as none", {{1, -5, 0}, {1, 0, 0}}, 1, 1, -1, 1, 0, 10},
        {"a count past 128 reads as 128", {{1, 500, 128}, {1, 3, 3}}, 1, 128, 1, 1, 3, 10},
        {"the device answers 0", {{0, 7, 7}, {0, 0, 0}}, 0, 0, -1, 0, 0, -1},
        {"the device fails", {{-25, 7, 7}, {-15, 3, 3}}, -25, 0, -1, -15, 0, -1},
        {"a failed next adds no page", {{1, 128, 128}, {-15, 3, 3}}, 1, 128, 1, -15, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block releases the lock before the request is sent. The session takes the
            // same lock in QueryDeviceLog, so holding it here would keep the module waiting until
            // the request timed out.
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.answers.assign(c.answers.begin(), c.answers.end());
        }
        Answer a = Page(0, id);
        EXPECT_EQ(a.reply, c.queryReply);
        EXPECT_EQ(a.items.size(), c.queryItems);
        EXPECT_EQ(a.ends.empty() ? -1
                                 : static_cast<int32_t>(a.ends[0].msg.param[0]) * 10 +
                                       static_cast<int32_t>(a.ends[0].msg.param[1]),
                  c.queryEnd);
        a = Page(2, id);
        EXPECT_EQ(a.reply, c.nextReply);
        EXPECT_EQ(a.items.size(), c.nextItems);
        EXPECT_EQ(a.ends.empty() ? -1
                                 : static_cast<int32_t>(a.ends[0].msg.param[0]) * 10 +
                                       static_cast<int32_t>(a.ends[0].msg.param[1]),
                  c.nextEnd);
    }
    // After the failed "next" the first page is still the newest: "next" reads the device again.
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.answers.assign({{1, 2, 2}});
        // Forgetting the earlier conditions makes the first one below that of the next request.
        fake.conditions.clear();
    }
    Answer a = Page(2, id);
    EXPECT_EQ(a.items.size(), 2u);
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        ASSERT_EQ(fake.conditions.size(), 1u);
        EXPECT_EQ(fake.conditions[0].position, 128) << "after the full page, its last position plus 1";
    }
    a = Page(1, id);
    ASSERT_EQ(a.items.size(), 128u);
    ASSERT_EQ(a.ends.size(), 1u);
    // Nothing earlier than this page exists, so neither the failed next nor the queries of the
    // earlier cases have left a page in front of it.
    EXPECT_EQ(static_cast<int32_t>(a.ends[0].msg.param[0]), 0);
    // Kept entries come back with the time fields the device gave.
    const DeviceLogItem again = ItemOf(a.items[0]);
    EXPECT_EQ(again.resent, 1);
    EXPECT_EQ(again.year, 2023);
    EXPECT_EQ(again.month, 3);
    EXPECT_EQ(again.day, 26);
    // The time 02:30 does not exist on that day. Had the module passed it through a time value on
    // the way, the C library would have moved it by an hour, so 2 and 30 show that the fields were
    // kept as they came.
    EXPECT_EQ(again.hour, 2);
    EXPECT_EQ(again.minute, 30);
    EXPECT_EQ(again.second, 15);

    // The condition of a new query: the log type, the two times in local fields, position 0.
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.conditions.clear();
        fake.logins.clear();
        fake.sizes.clear();
    }
    // Begin lies after end as an instant, 800 s past the change of the clocks against an hour
    // before it. Each is converted on its own, and the local fields carry no sign of which of the
    // two hours is meant.
    const int64_t begin = 1698542000;  // 2023-10-29 02:13:20 local, the second time (CET)
    const int64_t end = 1698537600;    // 2023-10-29 02:00:00 local, the first time (CEST)
    Page(0, id, begin, end, 6);
    // The lock is now held until the test ends, so no further request may follow. It is declared
    // after the session and so is released before the session is destroyed.
    std::lock_guard<std::mutex> lock(fake.mutex);
    ASSERT_EQ(fake.conditions.size(), 1u);
    const tavro::DeviceLogCondition &cond = fake.conditions[0];
    EXPECT_EQ(fake.logins[0], 321);
    EXPECT_EQ(fake.sizes[0], 20484);
    EXPECT_EQ(cond.logType, 6);
    EXPECT_EQ(cond.position, 0);
    // The fields stand in the same order as in the device's entries, with the hour fifth. Both
    // expected times therefore have a 2 there.
    const int32_t wantBegin[8] = {2023, 10, 29, 0, 2, 13, 20, 0};
    const int32_t wantEnd[8] = {2023, 10, 29, 0, 2, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(cond.begin[i], wantBegin[i]) << i;
        EXPECT_EQ(cond.end[i], wantEnd[i]) << i;
    }
}

// A request for a device that cannot be asked must fail with -1 before it gets to a session. The
// scripted session would answer with success, so a call that slipped through would show in the
// reply as well as in its records.
TEST_F(ConfigureLogTest, NoDeviceCallWithoutALoggedInDevice) {
    ScriptedLogSession fake;
    sessions.UseForAll(&fake);
    const int32_t offline = AddDevice("offline", 0);
    const int32_t negative = AddDevice("negative", -3);
    // Handles of 0 and -3 both count as not logged in, and 99999 is an id that is not in the
    // store.
    for (int32_t id : {offline, negative, 99999}) {
        SCOPED_TRACE(id);
        const Answer a = Page(0, id);
        EXPECT_EQ(a.reply, -1);
        EXPECT_TRUE(a.items.empty() && a.ends.empty());
    }
    // This device has a valid handle, so the check of the login passes and it is the missing
    // session that has to be noticed.
    sessions.Use(VendorType_Maker, nullptr);
    const int32_t sessionless = AddDevice("sessionless", 5);
    EXPECT_EQ(Page(0, sessionless).reply, -1);
    std::lock_guard<std::mutex> lock(fake.mutex);
    EXPECT_TRUE(fake.conditions.empty());
}

}  // namespace
