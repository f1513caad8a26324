// What the ONVIF client library hands the session: LAN-search answers (720 bytes each) and the
// channel table with its index. The first input byte picks the converter (bit 0 set: the channel
// table). LAN answers: the rest is cut into answers, a short last one filled up with zeros; every
// text of the record made from an answer must end within its field, and the fields the conversion
// does not own must keep what they held. Channel table: the next four bytes are the index, the rest
// the table (as long as it is); the counts are taken only for an index of the table whose entry
// lies inside it and whose sums fit, and they are then the 64-bit sums.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/md5_hex.h"
#include "device/onvif_connect.h"
#include "fuzz_check.h"

namespace {

constexpr unsigned char kFill = 0xA5;

template <size_t N>
bool Terminated(const char (&field)[N]) {
    return std::memchr(field, 0, N) != nullptr;
}

bool Unchanged(const LanDeviceInfo &a, const LanDeviceInfo &b, size_t from, size_t to) {
    return std::memcmp(reinterpret_cast<const uint8_t *>(&a) + from, reinterpret_cast<const uint8_t *>(&b) + from,
                       to - from) == 0;
}

void CheckAnswer(const uint8_t *bytes, size_t size) {
    ONDREL_LAN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    std::memcpy(&answer, bytes, std::min(size, sizeof answer));
    LanDeviceInfo entry;
    std::memset(&entry, kFill, sizeof entry);
    const LanDeviceInfo before = entry;
    COnvifConnect::FillLanDevice(answer, &entry);

    TAVRO_FUZZ_CHECK(Terminated(entry.Name) && Terminated(entry.IP) && Terminated(entry.Mask) &&
                     Terminated(entry.Gateway) && Terminated(entry.CloudSn) && Terminated(entry.MAC));
    TAVRO_FUZZ_CHECK(entry.Port == answer.port && entry.ReplyValues[0] == answer.httpPort &&
                     entry.ReplyValues[1] == answer.httpsPort);
    TAVRO_FUZZ_CHECK(entry.VendorType == VendorType_Onvif && entry.VendorValue == answer.profile);
    TAVRO_FUZZ_CHECK(
        Unchanged(entry, before, offsetof(LanDeviceInfo, ReplyValues) + 8, offsetof(LanDeviceInfo, VendorType)));
    TAVRO_FUZZ_CHECK(Unchanged(entry, before, offsetof(LanDeviceInfo, Reserved), sizeof entry));
    // The serial when there is one, else the id made from the MAC, else nothing.
    char serial[sizeof answer.serial + 1] = {};
    std::memcpy(serial, answer.serial, sizeof answer.serial);
    if (serial[0] != '\0') {
        TAVRO_FUZZ_CHECK(std::strcmp(entry.CloudSn, serial) == 0);
        return;
    }
    char mac[sizeof answer.mac + 1] = {};
    std::memcpy(mac, answer.mac, sizeof answer.mac);
    char id[17] = {};
    const bool derived = MacToDeviceId(mac, id, sizeof id);
    TAVRO_FUZZ_CHECK(std::strcmp(entry.CloudSn, derived ? id : "") == 0);
}

void CheckTable(const uint8_t *bytes, size_t size) {
    if (size < 4) return;
    int32_t index;
    std::memcpy(&index, bytes, sizeof index);
    const std::vector<uint8_t> table(bytes + 4, bytes + size);
    int32_t digital = -7, analog = -7;
    const bool taken = COnvifConnect::ChannelCountsOf(table.data(), table.size(), index, &digital, &analog);
    const size_t at = ONDREL_CHANNEL_TABLE_HEADER + static_cast<size_t>(std::max(index, 0)) * ONDREL_CHANNEL_ENTRY_SIZE;
    const bool inside = index >= 0 && index < ONDREL_CHANNEL_ENTRIES && table.size() >= at + ONDREL_CHANNEL_ENTRY_SIZE;
    if (!inside) {
        TAVRO_FUZZ_CHECK(!taken && digital == -7 && analog == -7);
        return;
    }
    int64_t sums[2] = {0, 0};
    for (int half = 0; half < 2; ++half) {
        for (size_t i = 0; i < 6; ++i) {
            int32_t w;
            std::memcpy(&w, table.data() + at + static_cast<size_t>(half) * (ONDREL_CHANNEL_ENTRY_SIZE / 2) + i * 4,
                        sizeof w);
            sums[half] += w;
        }
    }
    const bool fit = sums[0] >= 0 && sums[0] <= INT32_MAX && sums[1] >= 0 && sums[1] <= INT32_MAX;
    TAVRO_FUZZ_CHECK(taken == fit);
    if (fit) {
        TAVRO_FUZZ_CHECK(digital == sums[0] && analog == sums[1]);
    } else {
        TAVRO_FUZZ_CHECK(digital == -7 && analog == -7);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t *rest = data + 1;
    const size_t bytes = size - 1;
    if ((data[0] & 1) != 0) {
        CheckTable(rest, bytes);
        return 0;
    }
    for (size_t offset = 0; offset < bytes; offset += ONDREL_LAN_ANSWER_SIZE) {
        CheckAnswer(rest + offset, std::min<size_t>(bytes - offset, ONDREL_LAN_ANSWER_SIZE));
    }
    return 0;
}
