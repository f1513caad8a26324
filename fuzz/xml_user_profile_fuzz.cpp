// A user-profile file as a user may hand it over. Besides the checks of every XML store: the texts
// stay within their fields, and the password read back is the one saved.
#include <cstring>

#include "data/xml_store.h"
#include "data/xml_user_profile.h"
#include "xml_store_fuzz.h"

using namespace tavro::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto load = [](CXmlUserProfile &store, const std::string &path) {
        const int32_t result = store.Load(path.c_str());
        TAVRO_FUZZ_CHECK(std::strlen(store.GetUserName()) < 256 && std::strlen(store.GetUserPhone()) < 128);
        TAVRO_FUZZ_CHECK(std::strlen(store.GetUserPassword()) < 64);
        return result;
    };
    const auto save = [](CXmlUserProfile &store, const std::string &path) { return store.Save(path.c_str()); };
    xml_fuzz::CheckLoadAndRoundTrip<CXmlUserProfile>(
        data, size, {kOk, kFileFailed, kNoRoot, kNumberMissing, kTextMissing}, load, save);

    CXmlUserProfile first;
    first.Load(xml_fuzz::PathOf("input.xml").c_str());
    CXmlUserProfile second;
    TAVRO_FUZZ_CHECK(second.Load(xml_fuzz::PathOf("one.xml").c_str()) == kOk);
    TAVRO_FUZZ_CHECK(std::strcmp(first.GetUserPassword(), second.GetUserPassword()) == 0);
    return 0;
}
