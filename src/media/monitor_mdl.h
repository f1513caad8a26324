// CMonitorMdl: bus module 1. Opens and closes live video, takes snapshots, controls recording.
#pragma once

#include "client/process_base.h"

class CMonitorMdl : public CProcessBase {
public:
    explicit CMonitorMdl(CLogicMdl *owner);
    ~CMonitorMdl() override;

    // Recording state 1 (plan recording) of a device channel.
    bool IsRecording(int32_t deviceId, int32_t channel);
};
