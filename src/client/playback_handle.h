// CPlaybackHandle: the playback front for device and local-file playback windows and downloads.
#pragma once

#include "common/logic_message.h"

class CPlaybackHandle {
public:
    static CPlaybackHandle *Instance();
    static void UnInstance();

    void OnReply(const LogicMessage &request, const LogicMessage &reply);
    void OnNotify(const LogicMessage &msg);
};
