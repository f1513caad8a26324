#include "device/dev_control_mdl.h"

#include "TavroClient.h"

CDevControlMdl::CDevControlMdl(CLogicMdl *owner) : CProcessBase(owner, false) {}

CDevControlMdl::~CDevControlMdl() = default;

int32_t CDevControlMdl::HandleRequest(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
