#include "device/login_device_mdl.h"

CLoginDeviceMdl::CLoginDeviceMdl(CLogicMdl *owner) : CProcessBase(owner, false) {}

CLoginDeviceMdl::~CLoginDeviceMdl() = default;

void CLoginDeviceMdl::AddToLoginQueue(int32_t) {}
void CLoginDeviceMdl::AddToRetryQueue(int32_t) {}
void CLoginDeviceMdl::Relogin(int32_t) {}
void CLoginDeviceMdl::SetAutoModifyIP(bool enable) { m_autoModifyIP.store(enable); }
void CLoginDeviceMdl::StartLinkCheckThread() {}
void CLoginDeviceMdl::HandleDisconnected(intptr_t) {}
