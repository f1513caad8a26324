// The "CloudID_MAC" key a host passes to look a device up. An accepted key splits into two parts of
// 1 to 31 bytes that join back to the key, the first without "_"; a refused key leaves both parts
// as they were.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "data/cloud_id_mac.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The host's text ends at its first zero byte, as a C string does.
    const std::string input(reinterpret_cast<const char *>(data), size);
    const char *text = input.c_str();
    const std::string key(text);

    std::string cloudId = "cloud", mac = "mac";
    if (!tavro::SplitCloudIdAndMac(text, &cloudId, &mac)) {
        TAVRO_FUZZ_CHECK(cloudId == "cloud" && mac == "mac");
        return 0;
    }
    TAVRO_FUZZ_CHECK(!cloudId.empty() && cloudId.size() <= tavro::kCloudKeyPartMaxBytes);
    TAVRO_FUZZ_CHECK(!mac.empty() && mac.size() <= tavro::kCloudKeyPartMaxBytes);
    TAVRO_FUZZ_CHECK(cloudId.find('_') == std::string::npos);
    TAVRO_FUZZ_CHECK(cloudId + "_" + mac == key);

    // The store's finder takes the same key only below 36 characters.
    std::string limitedId, limitedMac;
    const bool limited = tavro::SplitCloudIdAndMac(text, &limitedId, &limitedMac, 36);
    TAVRO_FUZZ_CHECK(limited == (key.size() < 36));
    if (limited) TAVRO_FUZZ_CHECK(limitedId == cloudId && limitedMac == mac);
    return 0;
}
