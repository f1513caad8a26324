// PTZ presets, tours and moves (requests 253 to 262).
#include "TavroClient.h"
#include "device/configure_mdl.h"

int32_t CConfigureMdl::HandleSetPreset(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleDeletePreset(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleGotoPreset(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleAddTourPoint(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleRemoveTourPoint(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleClearTour(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandlePtzMove(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandlePtzLens(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureMdl::HandleTourControl(ModuleMsg *, bool) { return TAVRO_NOT_SUPPORTED; }
