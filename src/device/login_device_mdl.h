// CLoginDeviceMdl: bus module 7. Logs devices in and out on request and keeps their online states.
#pragma once

#include "client/process_base.h"

#include <atomic>

class CLoginDeviceMdl : public CProcessBase {
public:
    explicit CLoginDeviceMdl(CLogicMdl *owner);
    ~CLoginDeviceMdl() override;

    void AddToLoginQueue(int32_t deviceId);
    void AddToRetryQueue(int32_t deviceId);
    void Relogin(int32_t deviceId);
    void SetAutoModifyIP(bool enable);
    bool AutoModifyIP() const { return m_autoModifyIP.load(); }
    void StartLinkCheckThread();
    // The handling of a lost link, reported by the SDK for a login handle.
    void HandleDisconnected(intptr_t loginHandle);

private:
    std::atomic<bool> m_autoModifyIP{false};
};
