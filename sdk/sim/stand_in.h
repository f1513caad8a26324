// What the network-SDK stand-ins share on their side of the world: the record of one call of their
// C interface in the device's call log and what the world armed for it, the wait of a record
// search that the world holds, and the file that a download writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sim/sdk_call.h"
#include "sim/world.h"

namespace tavro_sim {

// Sleeps `ms` milliseconds (nothing for 0 or less).
void SleepMs(int64_t ms);

// One call of a stand-in's C interface as the call log of the device it reached keeps it: the SDK
// and operation, the device ("" until the call knows it) and the arguments worth checking.
class StandInCall {
public:
    // A call logged under its entry (and the entry's function name); the world can arm it when the
    // entry is one of the armable ones (sim/sdk_call.h).
    StandInCall(const char *sdk, SdkCall call) : m_sdk(sdk), m_operation(SdkCallName(call)), m_call(call) {}

    void SetDevice(const std::string &id) { m_device = id; }
    void Detail(std::string text) { m_detail = std::move(text); }
    const std::string &Device() const { return m_device; }
    const char *Operation() const { return m_operation; }
    SdkCall Entry() const { return m_call; }

    // What the world armed for this call and its device (consumed); nothing for a call it never
    // arms.
    World::Armed TakeArmed() const;
    // Waits out the armed delay of the call's device, if one is armed (World::WaitArmedDelay);
    // false when the SDK's clean-up ended it.
    bool WaitArmedDelay() const { return World::Instance().WaitArmedDelay(m_sdk, m_device); }

    // Adds the call with its result and SDK error (0 on success) to the device's call log, with the
    // calling thread.
    void Record(int32_t result, int32_t error) const;

private:
    const char *m_sdk;
    const char *m_operation;
    SdkCall m_call;
    std::string m_device;
    std::string m_detail;
};

// A record search of a device whose searches the world holds sits here until the hold is lifted:
// true when it was (or there is none), false when the search's wait (`waitMs`, scaled by the world)
// ran out or `goOn` said no first; it is asked every few milliseconds (the login has ended, the SDK
// was cleaned up). The search counts as held meanwhile.
bool WaitOutSearchHold(const std::string &deviceId, int64_t waitMs, const std::function<bool()> &goOn);

// The file a download writes, owned from the transfer's start: the stream thread writes to it and
// closes it at the end report, so that the file is complete before its end is reported; a transfer
// that goes first closes it when it goes. Declare it before the transfer's stream, so that the stream
// has stopped when the file closes.
class DownloadFile {
public:
    DownloadFile() = default;
    ~DownloadFile() { Close(); }
    DownloadFile(const DownloadFile &) = delete;
    DownloadFile &operator=(const DownloadFile &) = delete;

    void Adopt(FILE *file) {
        Close();
        m_file = file;
    }
    void Write(const void *data, size_t size) {
        if (m_file) std::fwrite(data, 1, size, m_file);
    }
    void Close() {
        if (m_file) std::fclose(m_file);
        m_file = nullptr;
    }

private:
    FILE *m_file = nullptr;
};

}  // namespace tavro_sim
