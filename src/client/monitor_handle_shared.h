// What the two parts of the live-video front share: whether a window shows a device channel.
#pragma once

#include <cstdint>

#include "client/app_center.h"
#include "common/play_window.h"
#include "common/window_ranges.h"

namespace tavro_monitor {

inline bool ShowsChannel(const CPlayWindow *w, int32_t deviceId, int32_t channel) {
    return w != nullptr && w->GetDeviceId() == deviceId && w->GetChannel() == channel;
}

// Frees the records of the live windows on the device's second and third logins (320-447). They
// raise no host events; their streams are closed by the device's close or offline request, and their
// logins go with the device's own, so a record left as it was would tell the host the window still
// plays and keep its next open from starting afresh.
inline void ResetExtraLoginWindowsOf(CAppCenter *hub, int32_t deviceId) {
    if (hub == nullptr) return;
    for (int32_t n = tavro::kSecondLoginWindowFirst; n < tavro::kThirdLoginWindowEnd; ++n) {
        CPlayWindow *wnd = hub->GetLiveWindow(n);
        if (wnd != nullptr && wnd->GetDeviceId() == deviceId) wnd->Reset();
    }
}

}  // namespace tavro_monitor
