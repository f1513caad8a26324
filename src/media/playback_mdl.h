// CPlayBackMdl: bus module 3. Record searches, playback and download.
#pragma once

#include "client/process_base.h"

class CPlayBackMdl : public CProcessBase {
public:
    explicit CPlayBackMdl(CLogicMdl *owner);
    ~CPlayBackMdl() override;

    // None of this module's requests is carried out yet: each is answered at once with
    // TAVRO_NOT_SUPPORTED, so that its sender does not wait for it (nor keep it pending).
    int32_t HandleRequest(ModuleMsg *msg) override;
};
