// backup.xml as a user may hand it over. Besides the checks of every XML store: the cover flag is 0
// or 1 and the names stay within their fields.
#include <cstring>

#include "data/xml_back_up_manager.h"
#include "data/xml_store.h"
#include "xml_store_fuzz.h"

using namespace tavro::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto load = [](CXmlBackUpManager &store, const std::string &path) {
        const int32_t result = store.Load(path.c_str());
        TAVRO_FUZZ_CHECK(store.GetCover() == 0 || store.GetCover() == 1);
        TAVRO_FUZZ_CHECK(std::strlen(store.GetName()) < CXmlBackUpManager::kNameSize);
        for (const auto &channel : store.Channels())
            TAVRO_FUZZ_CHECK(strnlen(channel->Name, sizeof channel->Name) < sizeof channel->Name);
        TAVRO_FUZZ_CHECK(store.GetPath() == path);
        return result;
    };
    xml_fuzz::CheckLoadAndRoundTrip<CXmlBackUpManager>(data, size, {kOk, kFileFailed, kNoRoot, kAttributeMissing}, load,
                                                       xml_fuzz::SaveToStoredPathThenMove<CXmlBackUpManager>);
    return 0;
}
