// The library's debug output goes to Qt logging categories of its own, one per part of the
// library, all under "tavro":
//
//   tavro.client  the exports, the dispatcher, the fronts, the module bus
//   tavro.data    the data centre and its stores
//   tavro.device  device sessions, logins, configuration, reachability checks
//   tavro.media   decoding, live sessions, the renderer probe
//   tavro.common  the step traces of start, login and shutdown, thread joins
//
// Every category is off by default (only critical messages would pass, and the library writes
// none), so a host's standard error stays quiet. A host or a developer turns the lines on with Qt's
// logging rules, for instance QT_LOGGING_RULES="tavro.*=true" (or "tavro.device.debug=true" for one
// part). Errors worth keeping go to the error log (CWriteLogThread), not here.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTavroClient)
Q_DECLARE_LOGGING_CATEGORY(lcTavroData)
Q_DECLARE_LOGGING_CATEGORY(lcTavroDevice)
Q_DECLARE_LOGGING_CATEGORY(lcTavroMedia)
Q_DECLARE_LOGGING_CATEGORY(lcTavroCommon)
