#include "media/monitor_mdl.h"

CMonitorMdl::CMonitorMdl(CLogicMdl *owner) : CProcessBase(owner, false) {}

CMonitorMdl::~CMonitorMdl() = default;

bool CMonitorMdl::IsRecording(int32_t, int32_t) { return false; }
