// Starting the library as a host does, with the built-in administrator logged in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "support/event_recorder.h"
#include "support/temp_home.h"

namespace tavro_test {

// Writes the administrator's password setting of a fresh installation into the application's
// config.ini.
bool WriteAdminPasswordSetting(const TempHome &home, const char *password);

// Writes that setting, starts the library (as the client type given) with the recorder as its event
// callback, logs the administrator in and waits until the user's data is loaded. `started` becomes
// true as soon as the library runs, so that a fixture knows to stop it even when the login fails.
::testing::AssertionResult StartAsAdministrator(const TempHome &home, EventRecorder &events, const char *password,
                                                bool *started = nullptr,
                                                int32_t clientType = 0 /* TavroClientType_Kelpa */);

}  // namespace tavro_test
