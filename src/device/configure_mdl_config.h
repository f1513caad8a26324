// How much of the host's buffer a typed configuration read (request 263) writes and a typed write
// (request 264) reads, taken from the configuration module's own tables, and which by-function
// requests use a buffer at all. The configuration front refuses a request whose buffer cannot hold
// what the module would touch, so that the module never runs past it.
#pragma once

#include <cstdint>

namespace tavro_configure {

struct HostBufferNeed {
    // False when the request cannot carry what the type needs (a read of type 53 wants a video
    // format that request 263 has no place for).
    bool usable = true;
    // The least length the buffer must have; 0 when any length will do, because the type copies
    // at most `length` bytes, uses no buffer or is not one the module knows.
    int32_t bytes = 0;
};

// A read of `type`; `extra` is parameter 3 (the search protocol of type 65 chooses its list).
HostBufferNeed GetConfigBufferNeed(int32_t type, int32_t extra);
// A write of `type`.
HostBufferNeed SetConfigBufferNeed(int32_t type);

// Whether the by-function read (270) or write (271) of `functionType` uses the host's buffer: the
// plate-check alarm (12) both ways and raw command 235 (13, its first 16 bytes) when written. The
// other function types do without one.
bool ByFunctionUsesBuffer(bool write, int32_t functionType);

}  // namespace tavro_configure
