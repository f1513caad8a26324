// Set-up steps of the tests that run library modules on a real bus over a test user's device store.
#pragma once

#include <QString>

#include "client/logic_mdl.h"
#include "data/device_info_manager.h"
#include "support/app_sink.h"

namespace tavro_test {

// Binds the device store to a local user's data folder; the store in `store`. False when its
// database did not open.
bool BindTestUserStore(const QString &userFolder, CDeviceInfoManager **store);

// Makes a bus over these modules, its application side delivered to the sink, and installs it
// as the hub's bus; the bus in `bus`. False when the hub has a bus already.
bool InstallTestBus(const CLogicMdl::Probes &probes, AppSink *sink, CLogicMdl **bus);

}  // namespace tavro_test
