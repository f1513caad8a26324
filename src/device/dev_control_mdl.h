// CDevControlMdl: bus module 2. Device control and voice talk.
#pragma once

#include "client/process_base.h"

class CDevControlMdl : public CProcessBase {
public:
    explicit CDevControlMdl(CLogicMdl *owner);
    ~CDevControlMdl() override;
};
