#include "support/password_keys.h"

#include <QSettings>
#include <QString>

#include "data/password_cipher.h"

namespace tavro_test {

void UsePasswordKey(const TempHome &home, const char *setting, const char *keyHex) {
    tavro::ForgetPasswordKeys();
    QSettings settings(home.File(QStringLiteral("config.ini")), QSettings::IniFormat);
    settings.setValue(QLatin1String(setting), QLatin1String(keyHex));
    settings.sync();
}

}  // namespace tavro_test
