// alarmlink.xml as a user may hand it over. Besides the checks of every XML store: each device is
// held under the key of its own ids, and the sound paths stay within their field.
#include <cstring>

#include "data/xml_alarm_link_manager.h"
#include "data/xml_store.h"
#include "xml_store_fuzz.h"

using namespace tavro::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto load = [](CXmlAlarmLinkManager &store, const std::string &path) {
        const int32_t result = store.Load(path.c_str());
        for (const auto &entry : store.Devices()) {
            const CXmlAlarmDevice &d = *entry.second;
            TAVRO_FUZZ_CHECK(entry.first ==
                             CXmlAlarmLinkManager::DeviceKey(d.GetDevID(), d.GetChannel(), d.GetChannelType()));
        }
        for (int16_t code = 0; code < 4; ++code)
            if (const CXmlAlarmSet *set = store.GetAlarmSet(code))
                TAVRO_FUZZ_CHECK(strnlen(set->SoundPath, sizeof set->SoundPath) < sizeof set->SoundPath);
        return result;
    };
    const auto save = [](CXmlAlarmLinkManager &store, const std::string &path) { return store.Save(path.c_str()); };
    xml_fuzz::CheckLoadAndRoundTrip<CXmlAlarmLinkManager>(data, size, {kOk, kFileFailed, kNoRoot, kNumberMissing}, load,
                                                          save);
    return 0;
}
