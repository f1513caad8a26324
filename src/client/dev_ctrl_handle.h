// CDevCtrlHandle: the device-control front. Posts the talk, reboot, clock and log-clearing requests
// of the device-control module and turns its result notifications into host events of category 1.
#pragma once

#include <cstdint>

#include "common/logic_message.h"

class CDevCtrlHandle {
public:
    static CDevCtrlHandle *Instance();
    // Nothing calls it: the front holds no thread and no resources and lives for the process.
    static void UnInstance();

    // Each posts its request (352 with talk mode 2, 353, 355, 356, 358) with the device id in
    // parameter 6, also for a device the data centre does not know: the module answers for it.
    void StartTalk(int32_t deviceId);
    void StopTalk(int32_t deviceId);
    void RebootDevice(int32_t deviceId);
    void SycDeviceTime(int32_t deviceId);
    void ClearDevLog(int32_t deviceId);

    // Notifications 26, 27, 28 and 36 become (1, 7), (1, 9), (1, 8) and (1, 17) with the device
    // and the message's result; other codes raise nothing.
    void OnNotify(const LogicMessage &msg);
};
