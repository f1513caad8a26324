#include "device/configure_mdl.h"

#include "TavroClient.h"

CConfigureMdl::CConfigureMdl(CLogicMdl *owner) : CProcessBase(owner, false) {}

CConfigureMdl::~CConfigureMdl() = default;

int32_t CConfigureMdl::HandleRequest(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
