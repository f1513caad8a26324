// CConfigureMdl: bus module 4. Reads and writes device configuration on request.
#pragma once

#include "client/process_base.h"

class CConfigureMdl : public CProcessBase {
public:
    explicit CConfigureMdl(CLogicMdl *owner);
    ~CConfigureMdl() override;

    // None of this module's requests is carried out yet: each is answered at once with
    // TAVRO_NOT_SUPPORTED, so that its sender does not wait for it (nor keep it pending).
    int32_t HandleRequest(ModuleMsg *msg) override;
};
