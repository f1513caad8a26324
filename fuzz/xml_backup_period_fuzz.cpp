// backupPeriod.xml as a user may hand it over. Besides the checks of every XML store: the periods
// of each week are numbered from 0 in their order.
#include "data/xml_backup_period_time_manager.h"
#include "data/xml_store.h"
#include "xml_store_fuzz.h"

using namespace tavro::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto load = [](CXmlBackupPeriodTimeManager &store, const std::string &path) {
        const int32_t result = store.Load(path.c_str());
        for (const auto &week : store.Weeks()) {
            int32_t index = 0;
            for (const auto &period : week->Periods()) TAVRO_FUZZ_CHECK(period->index == index++);
        }
        return result;
    };
    xml_fuzz::CheckLoadAndRoundTrip<CXmlBackupPeriodTimeManager>(
        data, size, {kOk, kFileFailed, kNoRoot}, load, xml_fuzz::SaveToStoredPathThenMove<CXmlBackupPeriodTimeManager>);
    return 0;
}
