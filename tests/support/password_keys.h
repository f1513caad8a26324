// The password key a test's stores cipher with.
#pragma once

#include "support/temp_home.h"

namespace tavro_test {

// Writes a password key setting (e.g. "Password/PasswordKeyA") into the temporary home's
// config.ini and makes the library forget the keys it has read, so the next cipher reads this one.
void UsePasswordKey(const TempHome &home, const char *setting, const char *keyHex);

}  // namespace tavro_test
