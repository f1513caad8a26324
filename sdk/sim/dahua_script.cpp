/*
 * Holds at most one pending script of each kind, LAN search and record query, in process-wide
 * slots under one mutex. Setting a script replaces an unused one; taking it empties the slot, so a
 * second take gets nothing until another is set.
 */
#include "sim/dahua_script.h"

#include <mutex>
#include <utility>

namespace tavro_sim {

namespace {

struct Scripts {
    std::mutex mutex;
    std::optional<DahuaLanScript> lan;
    std::optional<DahuaQueryScript> query;
};

Scripts &TheScripts() {
    static Scripts scripts;
    return scripts;
}

}  // namespace

void ScriptDahuaLan(DahuaLanScript script) {
    std::lock_guard<std::mutex> lock(TheScripts().mutex);
    TheScripts().lan = std::move(script);
}

std::optional<DahuaLanScript> TakeDahuaLanScript() {
    std::lock_guard<std::mutex> lock(TheScripts().mutex);
    // A plain move would leave the optional engaged with a moved-from script; the exchange empties
    // it.
    return std::exchange(TheScripts().lan, std::nullopt);
}

void ScriptDahuaQuery(DahuaQueryScript script) {
    std::lock_guard<std::mutex> lock(TheScripts().mutex);
    TheScripts().query = std::move(script);
}

std::optional<DahuaQueryScript> TakeDahuaQueryScript() {
    std::lock_guard<std::mutex> lock(TheScripts().mutex);
    return std::exchange(TheScripts().query, std::nullopt);
}

void ClearDahuaScripts() {
    std::lock_guard<std::mutex> lock(TheScripts().mutex);
    TheScripts().lan.reset();
    TheScripts().query.reset();
}

}  // namespace tavro_sim
