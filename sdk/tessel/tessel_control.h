// Test read-out of the configuration library stand-in (C++ only): the raw exchanges the typed calls
// made, the registrations, and direct calls of a registered device's callbacks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro_tessel {

// One raw exchange of a typed call: `function` the typed call's name (e.g.
// "TesselApi_GetRecordConfigInfo"), the raw command, channel and size it gave the callback and the
// callback's answer. A typed call that makes no exchange (the stream-value calls, a call refused
// before its exchange) logs one entry with command -1 and its own result.
struct TesselCall {
    std::string function;
    int32_t deviceId;
    int32_t command;
    int32_t channel;
    int32_t size;
    int32_t result;
};

// The typed calls made since the last take, in order (the log keeps the latest 10000).
std::vector<TesselCall> TakeCalls();
// Device ids registered now, ascending.
std::vector<int32_t> RegisteredDevices();

// The next typed call of the device that reaches its callbacks waits `ms` inside the exchange
// (counted as in flight, so a TesselApi_UnInit of the device waits for it) before it calls them.
// 0 disarms. Used by one call.
void DelayNextCall(int32_t deviceId, int32_t ms);
// Typed calls of the device inside their exchange now (the delay above included).
int InFlightCalls(int32_t deviceId);

// Calls the registered callbacks of a device directly (test entry): get / set / json. The
// callback's answer, or TESSEL_ERR_NOT_REGISTERED. Nothing is logged.
int32_t InvokeGetForTests(int32_t deviceId, int32_t command, int32_t channel, void *buf, int32_t size, int32_t *bytes);
int32_t InvokeSetForTests(int32_t deviceId, int32_t command, int32_t channel, const void *buf, int32_t size);
int32_t InvokeJsonForTests(int32_t deviceId, int32_t ability, int32_t channel, void *structure);

}  // namespace tavro_tessel
