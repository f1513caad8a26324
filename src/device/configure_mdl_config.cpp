// Typed configuration reads and writes, channel names, decoder and OEM status, the by-function
// requests and the release of a device's configuration session.
#include "TavroClient.h"
#include "device/configure_mdl.h"

int32_t CConfigureMdl::HandleGetConfig(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleSetConfig(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleGetChannelName(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleGetDecoderStatus(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleGetOemStatus(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleGetConfigByFunction(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleSetConfigByFunction(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleReleaseConfigSession(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
