// Tessel stand-in: typed configuration calls made through each registered device's callbacks.
#include "tessel/tessel.h"

extern "C" {

int32_t TESSEL_CALL TesselApi_init(TesselGetConfigCallBack, TesselSetConfigCallBack, TesselJsonCallBack, void *,
                                   int32_t) {
    return TESSEL_ERR_BAD_ARGUMENT;
}
int32_t TESSEL_CALL TesselApi_UnInit(int32_t) { return TESSEL_ERR_NOT_REGISTERED; }

#define TESSEL_DEFINE_GET(name) \
    int32_t TESSEL_CALL name(void *, int32_t) { return TESSEL_ERR_NOT_REGISTERED; }
#define TESSEL_DEFINE_GETC(name) \
    int32_t TESSEL_CALL name(void *, int32_t, int32_t) { return TESSEL_ERR_NOT_REGISTERED; }
#define TESSEL_DEFINE_SAVE(name) \
    int32_t TESSEL_CALL name(const void *, int32_t) { return TESSEL_ERR_NOT_REGISTERED; }
#define TESSEL_DEFINE_SAVEC(name) \
    int32_t TESSEL_CALL name(const void *, int32_t, int32_t) { return TESSEL_ERR_NOT_REGISTERED; }
#define TESSEL_DEFINE(name, form, size) TESSEL_DEFINE_##form(name)
TESSEL_TYPED_LIST(TESSEL_DEFINE)
#undef TESSEL_DEFINE

int32_t TESSEL_CALL TesselApi_NetServiceSize(int32_t) { return 0; }
int32_t TESSEL_CALL TesselApi_GetNetServiceConfigInfo(void *, int32_t, int32_t) { return TESSEL_ERR_NOT_REGISTERED; }
int32_t TESSEL_CALL TesselApi_SaveNetServiceConfigInfo(const void *, int32_t, int32_t) {
    return TESSEL_ERR_NOT_REGISTERED;
}
int32_t TESSEL_CALL TesselApi_GetAlarmInConfigInfo(void *, int32_t, int32_t, int32_t) {
    return TESSEL_ERR_NOT_REGISTERED;
}
int32_t TESSEL_CALL TesselApi_SaveAlarmInConfigInfo(const void *, int32_t, int32_t, int32_t) {
    return TESSEL_ERR_NOT_REGISTERED;
}
int32_t TESSEL_CALL TesselApi_SearchLocalDeviceList(void *, int32_t, int32_t) { return TESSEL_ERR_NOT_REGISTERED; }
int32_t TESSEL_CALL TesselApi_SearchDeviceList(void *, int32_t, int32_t) { return TESSEL_ERR_NOT_REGISTERED; }
int32_t TESSEL_CALL TesselApi_DeleteUserInfo(const char *, int32_t) { return TESSEL_ERR_NOT_REGISTERED; }
int32_t TESSEL_CALL TesselApi_DeleteGroupInfo(const char *, int32_t) { return TESSEL_ERR_NOT_REGISTERED; }
int32_t TESSEL_CALL TesselApi_GetCodeStreamValue(const void *, int32_t, int32_t, void *, int32_t) {
    return TESSEL_ERR_NOT_REGISTERED;
}
int32_t TESSEL_CALL TesselApi_FrameChange(const void *, int32_t, const void *, int32_t, void *, int32_t) {
    return TESSEL_ERR_NOT_REGISTERED;
}

}  // extern "C"
