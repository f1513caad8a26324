// The library's error log as a test finds it in its temporary home.
#pragma once

#include <QByteArray>

#include "support/temp_home.h"

namespace tavro_test {

// Every file of the home's ErrorLog folder, in name order, one after the other.
QByteArray ReadErrorLog(const TempHome &home);

}  // namespace tavro_test
