#include "common/debug_log.h"

// QtCriticalMsg: debug, info and warning lines are off unless the logging rules turn them on.
Q_LOGGING_CATEGORY(lcTavroClient, "tavro.client", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcTavroData, "tavro.data", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcTavroDevice, "tavro.device", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcTavroMedia, "tavro.media", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcTavroCommon, "tavro.common", QtCriticalMsg)
