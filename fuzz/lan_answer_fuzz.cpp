// Answers of the maker's LAN search, 560 bytes each as they came from the network. The first input
// byte picks the mode-1 search texts (bit 0); the rest is cut into answers, a short last one filled
// up with zeros. Every text of the record made from an answer must end within its field, the
// address texts must be dotted IPv4 texts, and the fields the conversion does not own must keep
// what they held.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "data/md5_hex.h"
#include "device/lan_answer.h"
#include "fuzz_check.h"

namespace {

constexpr unsigned char kFill = 0xA5;

template <size_t N>
bool Terminated(const char (&field)[N]) {
    return std::memchr(field, 0, N) != nullptr;
}

template <size_t N>
bool Untouched(const char (&field)[N]) {
    for (const char c : field)
        if (static_cast<unsigned char>(c) != kFill) return false;
    return true;
}

template <size_t N>
bool Untouched(const uint8_t (&field)[N]) {
    return std::all_of(field, field + N, [](uint8_t b) { return b == kFill; });
}

template <size_t N>
bool IsIPv4(const char (&field)[N]) {
    in_addr address{};
    return Terminated(field) && inet_pton(AF_INET, field, &address) == 1;
}

void CheckOne(const uint8_t *bytes, size_t size, bool searchTexts) {
    CORVEX_LAN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    std::memcpy(&answer, bytes, std::min(size, sizeof answer));
    const CORVEX_LAN_ANSWER received = answer;

    LanDeviceInfo entry;
    std::memset(&entry, kFill, sizeof entry);
    tavro::FillLanDeviceInfo(&answer, &entry, searchTexts);

    TAVRO_FUZZ_CHECK(Terminated(entry.Name) && Terminated(entry.MAC) && Terminated(entry.CloudSn));
    TAVRO_FUZZ_CHECK(IsIPv4(entry.IP) && IsIPv4(entry.Mask) && IsIPv4(entry.Gateway));
    TAVRO_FUZZ_CHECK(entry.Port == received.port && entry.ReplyFlag == received.dhcp);
    TAVRO_FUZZ_CHECK(entry.VendorType == 0 && entry.VendorValue == 0);
    TAVRO_FUZZ_CHECK(Untouched(entry.Padding) && Untouched(entry.Reserved2));
    int32_t filled;
    std::memset(&filled, kFill, sizeof filled);
    TAVRO_FUZZ_CHECK(entry.Reserved == filled);
    if (searchTexts) {
        TAVRO_FUZZ_CHECK(Terminated(entry.SearchText1) && Terminated(entry.SearchText2) &&
                         Terminated(entry.SearchText3));
    } else {
        TAVRO_FUZZ_CHECK(Untouched(entry.SearchText1) && Untouched(entry.SearchText2) && Untouched(entry.SearchText3));
    }
    // Only the serial of an answer that had none may change: it becomes the id made from the MAC.
    TAVRO_FUZZ_CHECK(std::memcmp(&answer, &received, offsetof(CORVEX_LAN_ANSWER, serial)) == 0);
    if (received.serial[0] != '\0') {
        TAVRO_FUZZ_CHECK(std::memcmp(&answer, &received, sizeof answer) == 0);
        return;
    }
    char mac[sizeof received.mac + 1] = {};
    std::memcpy(mac, received.mac, sizeof received.mac);
    char id[17] = {};
    const bool derived = MacToDeviceId(mac, id, sizeof id);
    TAVRO_FUZZ_CHECK(std::strcmp(entry.CloudSn, derived ? id : "") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool searchTexts = (data[0] & 1) != 0;
    const uint8_t *answers = data + 1;
    const size_t bytes = size - 1;
    for (size_t offset = 0; offset < bytes; offset += CORVEX_LAN_ANSWER_SIZE) {
        CheckOne(answers + offset, std::min<size_t>(bytes - offset, CORVEX_LAN_ANSWER_SIZE), searchTexts);
    }
    return 0;
}
