// Exports of the library's life cycle. Init and UnInit answer 0 (TAVRO_NOTHING, the code of a call
// that has nothing further to report) when done and TAVRO_FAILED when refused or failed.
#include <QDebug>
#include <exception>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/configure_handle.h"
#include "client/export_guard.h"
#include "client/layer_links.h"
#include "client/net_manager.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/thread_util.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"

namespace {

// Serializes starts and stops; the dispatcher pointer is read and written only under it. Taken
// without a deferral scope: the stop deletes the hub under it, and the events of the start and the
// stop are raised as they come, as the host's own calls raise them.
tavro::Mutex g_lifeMutex;
CAppThread *g_appThread GUARDED_BY(g_lifeMutex) = nullptr;

constexpr int kLanSearchPollMs = 10;
constexpr int kLanSearchWaitMs = 10000;

// A LAN search in progress still writes into the configuration front, the data centre and the
// maker's session; the stop waits until it has ended.
void WaitForLanSearch() {
    CConfigureHandle *cfg = CConfigureHandle::Existing();
    if (cfg == nullptr) return;
    tavro::Deadline deadline(kLanSearchWaitMs);
    bool logged = false;
    while (!cfg->IsIdle()) {
        if (!logged && deadline.Expired()) {
            CWriteLogThread::Log(QStringLiteral("Stop waits for the LAN device search still in progress"));
            logged = true;
        }
        tavro::Clock::SleepMs(kLanSearchPollMs);
    }
}

int32_t StartLibrary(AppEventCallback callback, void *user, int32_t clientType) {
    if (tavro::IsLibraryThread()) {
        // From inside the event callback a start can only replace the callback and the client
        // type: the stop that may be running holds the life-cycle lock and waits for this thread.
        if (CAppCenter *hub = CAppCenter::Existing()) hub->SetHostCallback(callback, user);
        if (CDataCenter *dc = CDataCenter::Existing()) dc->SetClientType(clientType);
        return TAVRO_NOTHING;
    }
    tavro::SerialMutexLock lock(&g_lifeMutex);
    tavro::Lifecycle::Open();
    tavro::RegisterLayerLinks();
    if (CAppCenter *hub = CAppCenter::Instance()) hub->SetHostCallback(callback, user);
    if (g_appThread == nullptr) g_appThread = new CAppThread();
    if (CDataCenter *dc = CDataCenter::Instance()) dc->SetClientType(clientType);
    if (CNetManager *net = CNetManager::Instance()) net->SetCallback(callback, user);
    // Calls are let in only now that everything they may reach exists.
    tavro::TraceStep("Tavro_Client_Init ExportGate::Open() before");
    tavro::ExportGate::Open();
    return TAVRO_NOTHING;
}

int32_t StopLibrary() {
    // A stop from the library's own threads (an event callback) or from inside another export (an
    // event raised on the host's calling thread) would wait for itself.
    if (tavro::IsLibraryThread() || tavro::ExportGate::CallerInside()) {
        CWriteLogThread::Log(QStringLiteral("Tavro_Client_UnInit called from inside the library; refused"));
        return TAVRO_FAILED;
    }
    tavro::SerialMutexLock lock(&g_lifeMutex);
    // From here on every export answers -1; the chain starts once the calls inside have left.
    tavro::ExportGate::CloseAndDrain();
    if (g_appThread == nullptr) return TAVRO_NOTHING;
    WaitForLanSearch();
    tavro::TraceStep("Tavro_Client_UnInit m_appThread->Stop() before");
    g_appThread->Stop();
    delete g_appThread;
    g_appThread = nullptr;
    tavro::TraceStep("Tavro_Client_UnInit after");
    return TAVRO_NOTHING;
}

// Runs a life-cycle step so that nothing it throws reaches the host: the failure is written to the
// error log and answered -1.
template <class Step>
int32_t RunCaught(const char *exportName, Step &&step) noexcept {
    try {
        return step();
    } catch (const std::exception &e) {
        tavro::LogExportFailure(exportName, e.what());
    } catch (...) {
        tavro::LogExportFailure(exportName, "unknown exception");
    }
    return TAVRO_FAILED;
}

}  // namespace

extern "C" {

TAVRO_API int32_t TAVRO_CALL Tavro_Client_Init(void *reserved, AppEventCallback callback, void *user,
                                               int32_t clientType) {
    (void)reserved;
    return RunCaught("Tavro_Client_Init", [&] { return StartLibrary(callback, user, clientType); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_UnInit(void) {
    return RunCaught("Tavro_Client_UnInit", [] { return StopLibrary(); });
}

}  // extern "C"
