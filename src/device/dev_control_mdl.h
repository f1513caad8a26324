// CDevControlMdl: bus module 2. Device control and voice talk.
#pragma once

#include "client/process_base.h"

class CDevControlMdl : public CProcessBase {
public:
    explicit CDevControlMdl(CLogicMdl *owner);
    ~CDevControlMdl() override;

    // None of this module's requests is carried out yet: each is answered at once with
    // TAVRO_NOT_SUPPORTED, so that its sender does not wait for it (nor keep it pending).
    int32_t HandleRequest(ModuleMsg *msg) override;
};
