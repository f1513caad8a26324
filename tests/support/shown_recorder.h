// The default world's recorder as a host shows it: logged in and its first channel live in window 0.
#pragma once

#include <chrono>
#include <cstdint>

#include "support/event_recorder.h"

namespace tavro_test {

// True once the player has decoded `frames` more pictures on `port` than when called; false when it
// has not within `timeout`.
bool DecodesMore(int32_t port, uint64_t frames, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Adds the default world's recorder (127.0.0.10:34567) under `name`, waits for its login, opens its
// channel 0 in window 0 (which the host has created), waits for the open result and for `frames`
// decoded pictures; its id. Each step that fails is a test failure.
int32_t ShowRecorder(EventRecorder &events, uint64_t frames, const char *name = "Lobby");

}  // namespace tavro_test
