/* Compiled as strict C: the stand-ins' headers are plain C. */
#include "corvex/corvex.h"
#include "dhnet/dhnet.h"
#include "dhplay/dhplay.h"
#include "hcnet/hcnet.h"
#include "ondrel/ondrel.h"
#include "orbisk/orbisk.h"
#include "pivane/pivane.h"
#include "playctrl/playctrl.h"
#include "rivlet/rivlet.h"
#include "skyvale/skyvale.h"
#include "tessel/tessel.h"

int tavro_sdk_header_check(void);
int tavro_sdk_header_check(void) {
    return (int)sizeof(CORVEX_LOGIN_ANSWER) + (int)sizeof(PIVANE_RECT) + (int)sizeof(RIVLET_FRAME) +
           (int)sizeof(ZarnCloudDeviceRecord) + (int)sizeof(DHNET_FILE_RECORD) + (int)sizeof(HCNET_LOGIN_ANSWER) +
           (int)sizeof(ONDREL_LAN_ANSWER) + (int)sizeof(ORBISK_HANDLE);
}
