// The pause of the configuration module after a write of a device's network settings (set type
// 10): the device restarts its network, so the module waits before it takes the next request.
#pragma once

#include <cstdint>
#include <functional>

namespace tavro_configure {

// The pause after a network write whose raw device answer was `result`: 3000 ms for the answers
// that mean the device applies the change at once (601, 908, 909, 910), 8000 ms for every other.
int64_t NetworkSettleMs(int32_t result);

// Test control: called on the module thread with the pause the module asks for, just before it
// sleeps (through the clock seam). An empty function removes the observer.
void SetSettleObserverForTests(std::function<void(int64_t ms)> observer);

}  // namespace tavro_configure
