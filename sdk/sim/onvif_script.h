// ONVIF: what the ONVIF client stand-in (sdk/ondrel) answers for a device beyond its profile, set by
// tests. A device without a script answers from its profile alone (README.md, "ONVIF devices").
//
// Scripts are kept by device id; a device's script goes when the device leaves the world (it is
// removed, or the world is loaded or reset), and ClearOnvifScripts drops every script and the
// world-wide ONVIF options. Every call is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavro_sim {

struct OnvifScript {
    // The serial text of the device-information read; absent: the device's serial.
    std::optional<std::string> serialText;
    // The device kind (word 65 of the device information); absent: 3 for a device with digital
    // channels, else 0.
    std::optional<int32_t> kind;
    // The alarm count (word 7 of configuration 0); absent: the device's alarm outputs.
    std::optional<int32_t> alarmCount;
    // The channel-table index that read 46 answers (any value, out of the table's range too).
    int32_t channelIndex = 0;
    // Entries of the channel table (configuration 11) by index 0..31: words 0-5 are the first six
    // words of the entry's first half, words 6-11 those of its second half. Absent entirely: the
    // entry at channelIndex (when in range) holds the digital channels in word 0 and the analogue
    // channels in word 6, and every other entry is zero.
    std::optional<std::map<int, std::array<int32_t, 12>>> channelEntries;
    // Refused logins answer with the negative code as their handle (error out 0) instead of
    // handle 0 with the code in the error out.
    bool failureAsHandle = false;
    // Words 0, 12 and 13 of every frame-information block of the device's streams; absent:
    // 1 (video), the picture width and the picture height.
    std::optional<std::array<int32_t, 3>> frameWords;
    // Stream handles of the device's real plays are the lowest free values (a stopped stream's
    // handle goes to the next start) instead of counting up.
    bool reuseStreamHandles = false;
};

// World-wide ONVIF options.
struct OnvifOptions {
    // A LAN search reports this many devices more found than it was asked for (it still writes at
    // most the number asked).
    int32_t lanExtraFound = 0;
};

void SetOnvifScript(const std::string &deviceId, const OnvifScript &script);
OnvifScript OnvifScriptOf(const std::string &deviceId);
// Lasts until ClearOnvifScripts or until a device leaves the world (every load and reset).
void SetOnvifOptions(const OnvifOptions &options);
OnvifOptions OnvifOptionsNow();
void ClearOnvifScripts();

}  // namespace tavro_sim
