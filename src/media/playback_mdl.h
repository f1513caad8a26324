// CPlayBackMdl: bus module 3. Record searches, playback and download.
#pragma once

#include "client/process_base.h"

class CPlayBackMdl : public CProcessBase {
public:
    explicit CPlayBackMdl(CLogicMdl *owner);
    ~CPlayBackMdl() override;
};
