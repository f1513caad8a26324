// Window numbers. One number names a play window, its decode channel and its player port:
//   0-255    live windows
//   256-319  playback windows
//   320-383  live windows shown over a device's second login
//   384-447  live windows shown over a device's third login
//   490      the extra channel for snapshots of channels that no window shows
//   499      the talk-audio port (used by the channel pool, never by a channel)
#pragma once

#include <cstdint>

namespace tavro {

// Each range is given by its first number and the number one past its last.
constexpr int32_t kLiveWindowFirst = 0;
constexpr int32_t kLiveWindowEnd = 256;
constexpr int32_t kPlaybackWindowFirst = kLiveWindowEnd;
constexpr int32_t kPlaybackWindowEnd = 320;
constexpr int32_t kSecondLoginWindowFirst = kPlaybackWindowEnd;
constexpr int32_t kSecondLoginWindowEnd = 384;
constexpr int32_t kThirdLoginWindowFirst = kSecondLoginWindowEnd;
constexpr int32_t kThirdLoginWindowEnd = 448;

constexpr int32_t kLiveWindowCount = kLiveWindowEnd - kLiveWindowFirst;
constexpr int32_t kPlaybackWindowCount = kPlaybackWindowEnd - kPlaybackWindowFirst;
// The decode channels of the window numbers 0-447.
constexpr int32_t kDecodeChannelCount = kThirdLoginWindowEnd;
constexpr int32_t kSnapshotChannel = 490;
constexpr int32_t kTalkPort = 499;

constexpr bool IsLiveWindow(int32_t n) { return n >= kLiveWindowFirst && n < kLiveWindowEnd; }
constexpr bool IsPlaybackWindow(int32_t n) { return n >= kPlaybackWindowFirst && n < kPlaybackWindowEnd; }
constexpr bool IsSecondLoginWindow(int32_t n) { return n >= kSecondLoginWindowFirst && n < kSecondLoginWindowEnd; }
constexpr bool IsThirdLoginWindow(int32_t n) { return n >= kThirdLoginWindowFirst && n < kThirdLoginWindowEnd; }
// A live window over a device's second or third login (320-447).
constexpr bool IsExtraLoginWindow(int32_t n) { return IsSecondLoginWindow(n) || IsThirdLoginWindow(n); }

}  // namespace tavro
