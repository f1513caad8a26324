// A monitor-scheme file as a user may hand it over. Besides the checks of every XML store: a
// failed load leaves its message, windows exist only below their task's count, and a task created
// afterwards gets an id that no held task has.
#include "data/xml_monitor_scheme.h"
#include "data/xml_store.h"
#include "xml_store_fuzz.h"

using namespace tavro::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto load = [](XMLMonitorScheme &store, const std::string &path) {
        const int32_t result = store.Load(path.c_str());
        TAVRO_FUZZ_CHECK(result == kOk || !store.GetErrorText().empty());
        for (const auto &task : store.Tasks())
            for (int32_t i = 0; i < XMLTask::kMaxWindows; ++i)
                if (task->GetWindow(i) != nullptr) TAVRO_FUZZ_CHECK(i < task->GetWindowCount());
        return result;
    };
    xml_fuzz::CheckLoadAndRoundTrip<XMLMonitorScheme>(data, size, {kOk, kFileFailed, kNoRoot, kAttributeMissing}, load,
                                                      xml_fuzz::SaveToStoredPathThenMove<XMLMonitorScheme>);

    XMLMonitorScheme store;
    store.Load(xml_fuzz::PathOf("input.xml").c_str());
    const size_t held = store.Tasks().size();
    if (XMLTask *created = store.CreateTask("new", 1)) {
        for (size_t i = 0; i < held; ++i) TAVRO_FUZZ_CHECK(store.Tasks()[i]->GetId() != created->GetId());
    }
    return 0;
}
