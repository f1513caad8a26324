// CConfigureHandle: the configuration front. Turns configuration calls into bus messages, merges
// the LAN search results of the vendor sessions and drives batch firmware upgrades.
#pragma once

#include <atomic>

#include "common/logic_message.h"

class CConfigureHandle {
public:
    static CConfigureHandle *Instance();
    static CConfigureHandle *Existing();
    static void UnInstance();

    void OnReply(const LogicMessage &request, const LogicMessage &reply);
    void OnNotify(const LogicMessage &msg);
    // Starts the next device of a batch upgrade after one ended.
    void StartNextBatchUpgrade();
    // A host's login or logout of a device, handed to the live-video front.
    void LoginDevice(int32_t deviceId);
    void LogoutDevice(int32_t deviceId);
    // A device logged out: its configuration session is released (request 274).
    void ReleaseDeviceConfig(int32_t deviceId);

    // Clear while a LAN device search runs.
    bool IsIdle() const { return m_idle.load(std::memory_order_acquire); }
    void SetIdle(bool idle) { m_idle.store(idle, std::memory_order_release); }

private:
    std::atomic<bool> m_idle{true};
};
