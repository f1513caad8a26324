// What the two parts of the live-video front share: whether a window shows a device channel, and
// raising a host event through the hub.
#pragma once

#include <cstdint>

#include "client/app_center.h"
#include "common/play_window.h"

namespace tavro_monitor {

inline bool ShowsChannel(const CPlayWindow *w, int32_t deviceId, int32_t channel) {
    return w != nullptr && w->GetDeviceId() == deviceId && w->GetChannel() == channel;
}

inline void Raise(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4 = 0, intptr_t v5 = 0,
                  int32_t v6 = 0) {
    if (CAppCenter *hub = CAppCenter::Existing()) hub->NotifyHost(category, code, v1, v2, v3, v4, v5, v6);
}

}  // namespace tavro_monitor
