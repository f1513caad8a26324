#include "client/export_guard.h"

#include <QString>

#include "common/mutex.h"
#include "common/write_log_thread.h"

namespace tavro {
namespace {

tavro::Mutex g_gateMutex;
tavro::CondVar g_gateDrained;
bool g_gateOpen GUARDED_BY(g_gateMutex) = false;
int64_t g_callsInside GUARDED_BY(g_gateMutex) = 0;
// Calls of this thread inside the gate (an export may call another, or the host may call one from an
// event raised inside an export).
thread_local int32_t t_depth = 0;

}  // namespace

void ExportGate::Open() {
    tavro::MutexLock lock(&g_gateMutex);
    g_gateOpen = true;
}

void ExportGate::CloseAndDrain() {
    tavro::MutexLock lock(&g_gateMutex);
    g_gateOpen = false;
    while (g_callsInside != 0) g_gateDrained.Wait(&g_gateMutex);
}

bool ExportGate::CallerInside() { return t_depth > 0; }

bool ExportGate::Enter() {
    tavro::MutexLock lock(&g_gateMutex);
    if (!g_gateOpen) return false;
    ++g_callsInside;
    ++t_depth;
    return true;
}

void ExportGate::Leave() {
    tavro::MutexLock lock(&g_gateMutex);
    --t_depth;
    if (--g_callsInside == 0) g_gateDrained.SignalAll();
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
