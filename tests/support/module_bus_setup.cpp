/*
 * Prepares the device store and the bus for a test; each is handed back through its out parameter
 * before the outcome is known, so it can be set even when the result is false.
 */
#include "support/module_bus_setup.h"

#include "client/app_center.h"

namespace tavro_test {

bool BindTestUserStore(const QString &userFolder, CDeviceInfoManager **store) {
    *store = CDeviceInfoManager::Instance();
    if (*store == nullptr) return false;
    (*store)->BindUserFolder(userFolder, Account_Local);
    return (*store)->IsDatabaseOpen();
}

bool InstallTestBus(const CLogicMdl::Probes &probes, AppSink *sink, CLogicMdl **bus) {
    *bus = new CLogicMdl(probes);
    (*bus)->SetAppCallback(&AppSink::Callback, sink);
    return CAppCenter::Instance()->InstallLogicMdlForTests(*bus);
}

}  // namespace tavro_test
