// The "CloudID_MAC" key by which a host names a device: its cloud id and its MAC text joined by "_".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro {

// Each part of a "CloudID_MAC" text holds 1 to 31 bytes.
constexpr size_t kCloudKeyPartMaxBytes = 31;

// The two parts of a zero-terminated "CloudID_MAC" text, split at its first "_" (the MAC part may
// hold further ones). False, with both outputs untouched, for a null text, a text of `maxTextBytes`
// bytes or more, a text without "_", or a part that is empty or longer than kCloudKeyPartMaxBytes.
// Every reader of such a key in the library goes through this one parser.
bool SplitCloudIdAndMac(const char *text, std::string *cloudId, std::string *mac, size_t maxTextBytes = SIZE_MAX);

}  // namespace tavro
