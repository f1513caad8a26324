#include "client/dev_ctrl_handle.h"

#include "common/lifecycle.h"

namespace {
// Not part of the shutdown chain: it holds no thread and no resources, and lives for the process.
tavro::LazySingleton<CDevCtrlHandle> g_instance;
}  // namespace

CDevCtrlHandle *CDevCtrlHandle::Instance() { return g_instance.Get(); }

void CDevCtrlHandle::OnNotify(const LogicMessage &) {}
