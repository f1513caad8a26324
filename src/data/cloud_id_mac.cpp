/*
 * Cuts a device key into its two parts, finishing every check before either output is written.
 */
#include "data/cloud_id_mac.h"

#include <cstring>

namespace tavro {

bool SplitCloudIdAndMac(const char *text, std::string *cloudId, std::string *mac, size_t maxTextBytes) {
    if (text == nullptr) return false;
    // Comes before strchr and strlen, which would read past a field without a terminator.
    if (maxTextBytes != SIZE_MAX && strnlen(text, maxTextBytes) >= maxTextBytes) return false;
    const char *sep = std::strchr(text, '_');
    if (sep == nullptr) return false;
    const size_t first = static_cast<size_t>(sep - text);
    // Later separators count as well: "AB_C_D" gives lengths 2 and 3.
    const size_t second = std::strlen(sep + 1);
    if (first == 0 || first > kCloudKeyPartMaxBytes || second == 0 || second > kCloudKeyPartMaxBytes) return false;
    cloudId->assign(text, first);
    mac->assign(sep + 1, second);
    return true;
}

}  // namespace tavro
