#include "data/data_center.h"

#include "client/write_log_thread.h"
#include "common/lifecycle.h"

namespace {
tavro::LazySingleton<CDataCenter> g_instance;
}

CDataCenter::CDataCenter() { CWriteLogThread::Instance(); }

CDataCenter::~CDataCenter() { CWriteLogThread::UnInstance(); }

CDataCenter *CDataCenter::Instance() { return g_instance.Get(); }
CDataCenter *CDataCenter::Existing() { return g_instance.Existing(); }
void CDataCenter::UnInstance() { g_instance.Destroy(); }

void CDataCenter::SaveDevice(int32_t) {}
