// The device log, read page by page (request 276).
#include "TavroClient.h"
#include "device/configure_mdl.h"

int32_t CConfigureMdl::HandleQueryDeviceLog(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleDeviceLogPrevPage(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleDeviceLogNextPage(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
