// CConfigureMdl: bus module 4. Reads and writes device configuration on request.
#pragma once

#include "client/process_base.h"

class CConfigureMdl : public CProcessBase {
public:
    explicit CConfigureMdl(CLogicMdl *owner);
    ~CConfigureMdl() override;
};
