// The links through which the layers below client/ reach the hub, the live-video front, the module
// bus and the talk audio of the decode-channel pool (common/host_link.h, common/live_front.h,
// data/device_link.h, device/talk_audio.h). Registering them is idempotent; they stay registered
// for the life of the process, since what they reach answers null once it is gone.
#pragma once

namespace tavro {

void RegisterLayerLinks();

}  // namespace tavro
