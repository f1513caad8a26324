#include "client/playback_handle.h"

#include "common/lifecycle.h"

namespace {
tavro::LazySingleton<CPlaybackHandle> g_instance;
}

CPlaybackHandle *CPlaybackHandle::Instance() { return g_instance.Get(); }
void CPlaybackHandle::UnInstance() { g_instance.Destroy(); }

void CPlaybackHandle::OnReply(const LogicMessage &, const LogicMessage &) {}
void CPlaybackHandle::OnNotify(const LogicMessage &) {}
