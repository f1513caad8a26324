/*
 * Takes the library from not running to a loaded administrator session, as a chain of steps that
 * stops at the first failure and names it. The password goes into the settings before the start,
 * and the same text is then used for the login.
 */
#include "support/admin_login.h"

#include <QString>

#include "TavroClient.h"
#include "common/ini_file.h"

namespace tavro_test {

bool WriteAdminPasswordSetting(const TempHome &home, const char *password) {
    tavro::IniFile settings(home.File(QStringLiteral("config.ini")));
    settings->setValue(QStringLiteral("Local/DefaultAdminPassword"), QString::fromLatin1(password));
    settings->sync();
    // A failed write shows in the status only once sync() has tried it.
    return settings->status() == QSettings::NoError;
}

::testing::AssertionResult StartAsAdministrator(const TempHome &home, EventRecorder &events, const char *password,
                                                bool *started, int32_t clientType) {
    if (!WriteAdminPasswordSetting(home, password)) return ::testing::AssertionFailure() << "config.ini not written";
    if (Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, clientType) != 0)
        return ::testing::AssertionFailure() << "Tavro_Client_Init failed";
    if (started != nullptr) *started = true;
    const int32_t login = Tavro_Client_UserLogin("admin", password, UserLogin_Local, nullptr);
    if (login != 1) return ::testing::AssertionFailure() << "administrator login answered " << login;
    // Load events already in the recorder count here, so it should come in without any.
    if (!events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED))
        return ::testing::AssertionFailure() << "the administrator's data did not load";
    return ::testing::AssertionSuccess();
}

}  // namespace tavro_test
