// What the two parts of the live-video front share: whether a window shows a device channel.
#pragma once

#include <cstdint>

#include "client/app_center.h"
#include "common/play_window.h"

namespace tavro_monitor {

inline bool ShowsChannel(const CPlayWindow *w, int32_t deviceId, int32_t channel) {
    return w != nullptr && w->GetDeviceId() == deviceId && w->GetChannel() == channel;
}

}  // namespace tavro_monitor
