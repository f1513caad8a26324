// CMonitorHandle: the live-video front. Turns the host's live-video calls into bus messages and
// the replies and notifications of the live-video module into window records and host events.
#pragma once

#include "common/logic_message.h"

class CMonitorHandle {
public:
    static CMonitorHandle *Instance();
    static void UnInstance();

    void OnReply(const LogicMessage &request, const LogicMessage &reply);
    void OnNotify(const LogicMessage &msg);
};
