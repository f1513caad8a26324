// Two readers of what a Dahua device or the host hands back. The first input byte picks one:
// bit 0 clear, the record-file name parser over the rest as a name (a name that parses must be the
// name its record is given again, with the byte fields and the times in range); bit 0 set, the LAN
// answer converter over the rest as the search buffer, with the byte count from the second byte and
// room for a few entries (every text ends within its field, nothing is written past the entries
// filled, and no more entries are filled than there is room for or whole answers).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/dh_connect.h"
#include "fuzz_check.h"

namespace {

constexpr unsigned char kFill = 0xA5;

template <size_t N>
bool Terminated(const char (&field)[N]) {
    return std::memchr(field, 0, N) != nullptr;
}

bool Untouched(const LanDeviceInfo &entry) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&entry);
    return std::all_of(bytes, bytes + sizeof entry, [](unsigned char b) { return b == kFill; });
}

void CheckName(const uint8_t *data, size_t size) {
    const std::string name(reinterpret_cast<const char *>(data), size);
    DHNET_FILE_RECORD record;
    std::memset(&record, kFill, sizeof record);
    const DHNET_FILE_RECORD before = record;
    if (!CDHConnect::ParseRecordFileName(name.c_str(), &record)) {
        TAVRO_FUZZ_CHECK(std::memcmp(&record, &before, sizeof record) == 0);
        return;
    }
    TAVRO_FUZZ_CHECK(name.size() <= CDHConnect::kRecordNameMax);
    TAVRO_FUZZ_CHECK(CDHConnect::RecordFileName(record) == name);
    TAVRO_FUZZ_CHECK(record.channel >= 0);
    TAVRO_FUZZ_CHECK(record.begin.month >= 1 && record.begin.month <= 12 && record.begin.day >= 1);
    TAVRO_FUZZ_CHECK(record.begin.hour >= 0 && record.begin.hour <= 23 && record.end.hour >= 0 &&
                     record.end.hour <= 23);
    TAVRO_FUZZ_CHECK(record.size == 0 && record.reserved128 == 0 && record.reserved195 == 0);
}

void CheckAnswers(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const int32_t bytesOut = static_cast<int32_t>(data[0]) * 8;
    const std::vector<char> buffer(data + 1, data + size);
    constexpr int32_t kRoom = 3;
    LanDeviceInfo entries[kRoom + 1];
    std::memset(entries, kFill, sizeof entries);
    const int32_t filled = CDHConnect::ConvertLanAnswers(buffer.data(), buffer.size(), bytesOut, entries, kRoom);
    const size_t whole = std::min(static_cast<size_t>(bytesOut), buffer.size()) / DHNET_LAN_ANSWER_SIZE;
    TAVRO_FUZZ_CHECK(filled >= 0 && filled <= kRoom && static_cast<size_t>(filled) <= whole);
    for (int32_t i = 0; i < filled; ++i) {
        const LanDeviceInfo &e = entries[i];
        TAVRO_FUZZ_CHECK(Terminated(e.IP) && Terminated(e.MAC) && Terminated(e.CloudSn) && Terminated(e.Mask) &&
                         Terminated(e.Gateway));
        TAVRO_FUZZ_CHECK(std::strlen(e.IP) > 5);
        TAVRO_FUZZ_CHECK(e.VendorType == 3 && e.VendorValue == 0);
    }
    for (int32_t i = filled; i <= kRoom; ++i) TAVRO_FUZZ_CHECK(Untouched(entries[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        CheckName(data + 1, size - 1);
    } else {
        CheckAnswers(data + 1, size - 1);
    }
    return 0;
}
