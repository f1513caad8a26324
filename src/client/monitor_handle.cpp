#include "client/monitor_handle.h"

#include "common/lifecycle.h"

namespace {
tavro::LazySingleton<CMonitorHandle> g_instance;
}

CMonitorHandle *CMonitorHandle::Instance() { return g_instance.Get(); }
void CMonitorHandle::UnInstance() { g_instance.Destroy(); }

void CMonitorHandle::OnReply(const LogicMessage &, const LogicMessage &) {}
void CMonitorHandle::OnNotify(const LogicMessage &) {}
