// ILiveFront: the live-video front as the layers below client/ drive it. The data centre closes a
// removed device's media and runs the record plans through it; the live and recording modules and
// the alarm linkage close windows and stop recordings through it. client/'s front implements it and
// registers itself on the link when the library starts.
#pragma once

#include <cstdint>

#include "common/upper_link.h"

class CPlayWindow;

class ILiveFront {
public:
    virtual ~ILiveFront() = default;

    // Closes what the window shows; answers its record, null for an unknown window.
    virtual CPlayWindow *StopPreviewByWnd(int32_t wndNo, int32_t flag) = 0;
    // Closes the device's windows and talk; its logout follows the close.
    virtual void CloseDeviceMedia(int32_t deviceId) = 0;
    // Closes the windows of a device whose record has gone, without a logout: nothing that an open
    // started during the removal streams on.
    virtual void CloseRemovedDeviceVideo(int32_t deviceId) = 0;
    virtual bool StartPlanRecordByWnd(int32_t wndNo, const char *path) = 0;
    virtual bool StopPlanRecordByWnd(int32_t wndNo) = 0;
    virtual bool StartPlanRecord(int32_t deviceId, int32_t channel, const char *path) = 0;
    virtual bool StopPlanRecord(int32_t deviceId, int32_t channel) = 0;
    virtual void StopAllRecord() = 0;
};

namespace tavro {

// Existing(): the front if it exists. Instance(): the front, made on first use while the library
// runs.
UpperLink<ILiveFront> &LiveFrontLink();

}  // namespace tavro
