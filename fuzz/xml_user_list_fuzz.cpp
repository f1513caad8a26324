// A user-list file as a user may hand it over. Besides the checks of every XML store: a user added
// afterwards never replaces a held one.
#include <cstdio>

#include "data/xml_store.h"
#include "data/xml_user_list.h"
#include "xml_store_fuzz.h"

using namespace tavro::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto load = [](CXmlUserList &store, const std::string &path) { return store.Load(path.c_str()); };
    const auto save = [](CXmlUserList &store, const std::string &path) { return store.Save(path.c_str()); };
    xml_fuzz::CheckLoadAndRoundTrip<CXmlUserList>(data, size, {kOk, kFileFailed, kNoRoot, kNumberMissing, kTextMissing},
                                                  load, save);

    CXmlUserList store;
    store.Load(xml_fuzz::PathOf("input.xml").c_str());
    const auto before = store.Users();
    UserListEntry entry;
    std::snprintf(entry.UserName, sizeof entry.UserName, "fuzz-new-user");
    const bool nameHeld = store.HasUserName(entry.UserName);
    const int32_t id = store.AddUser(entry);
    if (id == -1) {
        TAVRO_FUZZ_CHECK(store.Users().size() == before.size());
    } else {
        TAVRO_FUZZ_CHECK(!nameHeld && id >= 1 && before.count(id) == 0);
        TAVRO_FUZZ_CHECK(store.Users().size() == before.size() + 1);
    }
    return 0;
}
