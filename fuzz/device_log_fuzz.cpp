// The device log as a device hands it over. The first input byte picks what the rest is: with bit 0
// clear, one raw entry's type field (24 bytes) and data field (68 bytes), a short input filled up
// with zeros and neither field necessarily terminated; with bit 0 set, a result buffer of any size
// whose first word is the entry count, any value. Every text made must end within its field, the
// counts must stay within a page, and an entry sent again from a kept page must be the entry first
// sent, but for its re-sent flag and page count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/device_log_parser.h"
#include "fuzz_check.h"

namespace {

template <size_t N>
size_t TextLength(const char (&field)[N]) {
    const void *end = std::memchr(field, 0, N);
    TAVRO_FUZZ_CHECK(end != nullptr);
    return static_cast<size_t>(static_cast<const char *>(end) - field);
}

void CheckParsed(const tavro::DeviceLogItem &item, size_t dataLength) {
    TAVRO_FUZZ_CHECK(item.category >= 1 && item.category <= 8);
    TAVRO_FUZZ_CHECK(item.subtype >= 0 && item.subtype < 36);
    const size_t prefix = TextLength(item.prefix);
    const size_t detail = TextLength(item.detail);
    // Texts come from the data or are the parser's own names, never longer than both together.
    TAVRO_FUZZ_CHECK(prefix <= std::max<size_t>(dataLength, 26));
    TAVRO_FUZZ_CHECK(detail <= std::max<size_t>(dataLength + 8, 24));
}

void CheckEntry(const uint8_t *bytes, size_t size) {
    char fields[tavro::kDeviceLogTypeSize + tavro::kDeviceLogDataSize];
    std::memset(fields, 0, sizeof fields);
    std::memcpy(fields, bytes, std::min(size, sizeof fields));
    const char *type = fields;
    const char *data = fields + tavro::kDeviceLogTypeSize;
    tavro::DeviceLogItem item;
    std::memset(&item, 0xA5, sizeof item);
    const std::string_view dataText = tavro::FieldText(data, tavro::kDeviceLogDataSize);
    tavro::ParseDeviceLogEntry(tavro::FieldText(type, tavro::kDeviceLogTypeSize), dataText, &item);
    CheckParsed(item, dataText.size());
    // The fields the parser does not own keep what they held.
    int32_t filled;
    std::memset(&filled, 0xA5, sizeof filled);
    TAVRO_FUZZ_CHECK(item.resent == filled && item.year == filled && item.deviceId == filled &&
                     item.pageCount == filled);
}

void CheckPage(const uint8_t *bytes, size_t size) {
    tavro::DeviceLogPage page;
    std::vector<tavro::DeviceLogItem> items;
    tavro::ReadDeviceLogPage(bytes, size, 7, &page, &items);
    TAVRO_FUZZ_CHECK(page.count >= 0 && page.count <= tavro::kDeviceLogPageEntries);
    TAVRO_FUZZ_CHECK(page.entries.size() == static_cast<size_t>(page.count));
    TAVRO_FUZZ_CHECK(items.size() == page.entries.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const tavro::DeviceLogItem &item = items[i];
        tavro::RawDeviceLogEntry raw;
        std::memset(&raw, 0, sizeof raw);
        const size_t offset = 4 + i * sizeof raw;
        if (offset < size) std::memcpy(&raw, bytes + offset, std::min(sizeof raw, size - offset));
        CheckParsed(item, strnlen(raw.data, sizeof raw.data));
        TAVRO_FUZZ_CHECK(item.resent == 0 && item.pageCount == 0 && item.deviceId == 7);
        TAVRO_FUZZ_CHECK(item.year == raw.time[0] && item.month == raw.time[1] && item.day == raw.time[2] &&
                         item.hour == raw.time[4] && item.minute == raw.time[5] && item.second == raw.time[6]);
        TAVRO_FUZZ_CHECK(item.reserved20 == 0 && item.reserved36 == 0 && item.reserved44 == 0);

        tavro::DeviceLogItem again = tavro::ResentDeviceLogItem(page.entries[i], 7, page.count);
        TAVRO_FUZZ_CHECK(again.resent == 1 && again.pageCount == page.count);
        again.resent = 0;
        again.pageCount = 0;
        TAVRO_FUZZ_CHECK(std::memcmp(&again, &item, sizeof item) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        CheckEntry(data + 1, size - 1);
    } else {
        CheckPage(data + 1, size - 1);
    }
    return 0;
}
