// The LAN record of one device found by the maker's LAN search, made from one 560-byte answer that
// the SDK hands over as it came from the network.
#pragma once

#include "TavroClient.h"
#include "corvex/corvex.h"

namespace tavro {

// Fills a LAN record from one SDK answer: name, address texts, port, reply words, MAC and serial;
// with searchTexts also the three texts of the mode-1 search. An answer without a serial first gets
// the id made from its MAC written into it. The record's vendor word and the word after it become
// 0; its other fields are left as they are. The answer's texts need no terminating zero.
void FillLanDeviceInfo(CORVEX_LAN_ANSWER *answer, LanDeviceInfo *entry, bool searchTexts);

}  // namespace tavro
