// Dahua: what a test scripts for the next answers of the Dahua SDK stand-in (sdk/dhnet) that the
// world's devices cannot describe: LAN-search answers as raw 156-byte blocks (short or unterminated
// texts, a byte count that is not a whole number of answers) and record queries that report more
// files than they hand over, or records with extreme values. Each script is used once, by the next
// call of its kind, and is then gone; Clear drops what was not used.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavro_sim {

struct DahuaLanScript {
    // The answers, in this order, instead of the world's Dahua answers; each is cut or filled up
    // with zeros to the answer size.
    std::vector<std::vector<uint8_t>> answers;
    // Bytes reported beyond the whole answers (zeros in the buffer where they fit); the count
    // reported is never more than the buffer holds.
    int extraBytes = 0;
};

struct DahuaQueryScript {
    // Records (raw, each cut or filled up to the record size) handed over instead of the device's
    // files, as many as fit the buffer.
    std::vector<std::vector<uint8_t>> records;
    // The file count the query reports, whatever it handed over (-1: the number handed over).
    int32_t reportedCount = -1;
};

// The next LAN search of the Dahua stand-in answers `script`.
void ScriptDahuaLan(DahuaLanScript script);
std::optional<DahuaLanScript> TakeDahuaLanScript();

// The next record query of the Dahua stand-in (any device) answers `script`.
void ScriptDahuaQuery(DahuaQueryScript script);
std::optional<DahuaQueryScript> TakeDahuaQueryScript();

// Drops both scripts.
void ClearDahuaScripts();

}  // namespace tavro_sim
