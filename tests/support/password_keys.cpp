/*
 * Drops the keys already read and stores the new one; sync writes it out before the return, so a
 * later read of the file finds it.
 */
#include "support/password_keys.h"

#include <QString>

#include "common/ini_file.h"
#include "data/password_cipher.h"

namespace tavro_test {

void UsePasswordKey(const TempHome &home, const char *setting, const char *keyHex) {
    tavro::ForgetPasswordKeys();
    tavro::IniFile settings(home.File(QStringLiteral("config.ini")));
    settings->setValue(QLatin1String(setting), QLatin1String(keyHex));
    settings->sync();
}

}  // namespace tavro_test
