// The errors a player face finds itself, kept per port next to the engine's own.
//
// A face checks some arguments before it asks the engine; such an error is kept here until the next
// call of the port reaches the engine. Each face keeps its own instance and maps the engine's errors
// to its own codes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "player_engine.h"

namespace tavro_player {

class FaceErrors {
public:
    // No error of the face's own: the engine's last error of the port holds.
    static constexpr int32_t kNone = -1;

    // Clears the port's own error, as the call reached the engine, and returns the face's 1 or 0.
    int32_t Result(int32_t port, bool ok) {
        Set(port, kNone);
        return ok ? 1 : 0;
    }

    // Keeps `error` as the port's error and returns the face's failure, 0.
    int32_t Fail(int32_t port, int32_t error) {
        Set(port, error);
        return 0;
    }

    // The port's own error, or kNone; a port outside the engine's range has none kept.
    int32_t Get(int32_t port) const { return Valid(port) ? m_errors[Index(port)].value.load() : kNone; }

    static bool Valid(int32_t port) { return port >= 0 && port < kPortCount; }

private:
    struct Slot {
        std::atomic<int32_t> value{kNone};
    };

    static size_t Index(int32_t port) { return static_cast<size_t>(port); }
    void Set(int32_t port, int32_t error) {
        if (Valid(port)) m_errors[Index(port)].value.store(error);
    }

    std::array<Slot, kPortCount> m_errors;
};

}  // namespace tavro_player
