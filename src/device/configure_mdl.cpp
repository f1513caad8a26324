#include "device/configure_mdl.h"

CConfigureMdl::CConfigureMdl(CLogicMdl *owner) : CProcessBase(owner, false) {}

CConfigureMdl::~CConfigureMdl() = default;
