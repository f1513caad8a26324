#include "client/export_guard.h"

#include <QString>
#include <condition_variable>
#include <mutex>

#include "common/write_log_thread.h"

namespace tavro {
namespace {

std::mutex g_gateMutex;
std::condition_variable g_gateDrained;
bool g_gateOpen = false;    // guarded by g_gateMutex
int64_t g_callsInside = 0;  // guarded by g_gateMutex
// Calls of this thread inside the gate (an export may call another, or the host may call one from an
// event raised inside an export).
thread_local int32_t t_depth = 0;

}  // namespace

void ExportGate::Open() {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = true;
}

void ExportGate::CloseAndDrain() {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_gateOpen = false;
    g_gateDrained.wait(lock, [] { return g_callsInside == 0; });
}

bool ExportGate::CallerInside() { return t_depth > 0; }

bool ExportGate::Enter() {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    if (!g_gateOpen) return false;
    ++g_callsInside;
    ++t_depth;
    return true;
}

void ExportGate::Leave() {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    --t_depth;
    if (--g_callsInside == 0) g_gateDrained.notify_all();
}

void LogExportFailure(const char *exportName, const char *what) noexcept {
    try {
        CWriteLogThread::Log(
            QStringLiteral("%1 failed: %2").arg(QLatin1String(exportName), QString::fromLocal8Bit(what)));
    } catch (...) {
        // Nothing more can be said; the export answers -1 all the same.
    }
}

}  // namespace tavro
