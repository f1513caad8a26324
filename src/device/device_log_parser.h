// The device log as the maker's devices hand it over: the query condition, the raw page of up to
// 128 entries, and the parsed entry that the host receives (DeviceLogItem), with the reader that
// turns one raw page into parsed entries and the entries the configuration module keeps of it.
//
// Everything read from the device is read within its field: texts end at their first zero or at
// the end of the field, numbers are read with checked parsers, the page's entry count is clamped
// to 0..128.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavro {

constexpr int32_t kDeviceLogPageEntries = 128;
constexpr size_t kDeviceLogTypeSize = 24;
constexpr size_t kDeviceLogUserSize = 32;
constexpr size_t kDeviceLogDataSize = 68;
constexpr size_t kDeviceLogPrefixSize = 64;
constexpr size_t kDeviceLogDetailSize = 256;

// The log query condition exchanged with the device session (72 bytes). Times are local: year,
// month (1-12), day, weekday (0: not set), hour, minute, second, reserved.
struct DeviceLogCondition {
    int32_t logType;
    int32_t position;  // where the device starts the page
    int32_t begin[8];
    int32_t end[8];
};
static_assert(sizeof(DeviceLogCondition) == 72, "DeviceLogCondition layout");

// One raw entry of a page (160 bytes).
struct RawDeviceLogEntry {
    char type[kDeviceLogTypeSize];  // the entry's kind, zero-terminated when shorter than the field
    char user[kDeviceLogUserSize];  // not used
    char data[kDeviceLogDataSize];  // the entry's data text
    int32_t time[8];                // year, month, day, weekday, hour, minute, second, reserved
    int32_t position;               // the entry's position in the device's log
};
static_assert(sizeof(RawDeviceLogEntry) == 160, "RawDeviceLogEntry layout");

// The result buffer of one query: a 32-bit entry count, then up to 128 raw entries.
constexpr size_t kDeviceLogResultSize = 4 + kDeviceLogPageEntries * sizeof(RawDeviceLogEntry);
static_assert(kDeviceLogResultSize == 20484, "device log result size");

// One parsed entry as the host receives it (376 bytes).
struct DeviceLogItem {
    int32_t resent;    // 1 for an entry re-sent from a kept page, 0 for one just read from the device
    int32_t category;  // 1 system, 2 configuration, 3 storage, 4 events, 5 record, 6 account, 7 file, 8 other
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t reserved20;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t reserved36;
    int32_t deviceId;
    int32_t reserved44;
    char prefix[kDeviceLogPrefixSize];  // zero-terminated
    int32_t pageCount;                  // the page's entry count, in re-sent entries only
    char detail[kDeviceLogDetailSize];  // zero-terminated
    int32_t subtype;                    // within the category
};
static_assert(sizeof(DeviceLogItem) == 376, "DeviceLogItem layout");
static_assert(offsetof(DeviceLogItem, prefix) == 48 && offsetof(DeviceLogItem, pageCount) == 112 &&
                  offsetof(DeviceLogItem, detail) == 116 && offsetof(DeviceLogItem, subtype) == 372,
              "DeviceLogItem offsets");

// What the module keeps of one entry to send it again: the parsed texts and the entry's own six
// time fields (year, month, day, hour, minute, second), re-sent as the device gave them, and the
// entry time in seconds read as local time.
struct KeptDeviceLogEntry {
    int32_t category = 0;
    int32_t subtype = 0;
    char prefix[kDeviceLogPrefixSize] = {};
    char detail[kDeviceLogDetailSize] = {};
    int32_t time[6] = {};
    int64_t seconds = 0;
};

// One page read from the device.
struct DeviceLogPage {
    int32_t count = 0;         // entries, 0 to 128
    int32_t nextPosition = 0;  // the position after the page's last entry (0 for an empty page)
    std::vector<KeptDeviceLogEntry> entries;
};

// Fills category, subtype, prefix and detail of one entry from its type and data texts (each
// already cut to its field); the other fields of `item` are left as they are. Texts are copied as
// plain text, the prefix cut to 63 and the detail to 255 bytes.
void ParseDeviceLogEntry(std::string_view type, std::string_view data, DeviceLogItem *item);

// Reads a result buffer of `size` bytes (missing bytes read as zeros): the clamped count, the
// parsed entries as they go to the host (re-sent flag 0, device id set) into `items`, and what is
// kept of them into `page`.
void ReadDeviceLogPage(const void *result, size_t size, int32_t deviceId, DeviceLogPage *page,
                       std::vector<DeviceLogItem> *items);

// The entry as it is sent again from a kept page.
DeviceLogItem ResentDeviceLogItem(const KeptDeviceLogEntry &kept, int32_t deviceId, int32_t pageCount);

// The text of a fixed field up to its first zero, never past the field.
std::string_view FieldText(const char *field, size_t size);

}  // namespace tavro
