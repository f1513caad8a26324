// CDevCtrlHandle: the device-control front (talk, reboot, clock, log clearing).
#pragma once

#include "common/logic_message.h"

class CDevCtrlHandle {
public:
    static CDevCtrlHandle *Instance();

    void OnNotify(const LogicMessage &msg);
};
