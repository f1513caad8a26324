#include "device/dev_control_mdl.h"

CDevControlMdl::CDevControlMdl(CLogicMdl *owner) : CProcessBase(owner, false) {}

CDevControlMdl::~CDevControlMdl() = default;
