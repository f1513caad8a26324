// A drive-list file as a user may hand it over. Besides the checks of every XML store: no path is
// held twice.
#include "data/xml_drives_info.h"
#include "data/xml_store.h"
#include "xml_store_fuzz.h"

using namespace tavro::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto load = [](CXmlDrivesInfo &store, const std::string &path) {
        const int32_t result = store.Load(path.c_str());
        QStringList drives = store.Drives();
        TAVRO_FUZZ_CHECK(drives.removeDuplicates() == 0);
        return result;
    };
    const auto save = [](CXmlDrivesInfo &store, const std::string &path) { return store.Save(path.c_str()); };
    xml_fuzz::CheckLoadAndRoundTrip<CXmlDrivesInfo>(data, size, {kOk, kFileFailed, kNoRoot, kAttributeMissing}, load,
                                                    save);
    return 0;
}
