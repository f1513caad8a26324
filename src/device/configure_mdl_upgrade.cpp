// Firmware upgrades with their progress, the fisheye mode and the LAN search.
#include "TavroClient.h"
#include "device/configure_mdl.h"

int32_t CConfigureMdl::HandleStartUpgrade(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleSetFishEyeMode(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleSearchDevice(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
void CORVEX_CALL CConfigureMdl::UpgradeProgressCallBack(int32_t, int32_t, int32_t, int32_t, void *) {}
void CConfigureMdl::OnUpgradeProgress(int32_t, int32_t, int32_t, int32_t) {}
void CConfigureMdl::NotifyUpgradeProgress(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
