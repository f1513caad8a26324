/*
 * Skyvale: a stand-in for the maker's cloud-account client, written only from what the library needs.
 *
 * Two services: the update check, and the devices of a cloud account (list, add, change, delete).
 * The record layouts below are this stand-in's own: the library relies on the fields at the offsets
 * given. Nothing here talks to a network: the update answers are scripted through skyvale_control.h,
 * and the accounts and their devices come from the simulated world (sdk/sim, "cloudAccounts"), where
 * the changes of AddDevice, ChangeDevInfo and DeleteDevice land until the world is reset.
 *
 * Results of the account calls: above 0 (or, for GetDeviceByUserName, 0 or more) on success, else one
 * of the ZARN_CLOUD_ERR_ codes below, or a result that a test scripted (skyvale_control.h).
 *
 * Plain C; compiles as C and as C++.
 */
#ifndef TAVRO_SKYVALE_H
#define TAVRO_SKYVALE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_UPDATE_REQUEST_SIZE 1188
#define ZARN_UPDATE_CLIENT_BLOCK_SIZE 71936

/* The update question and its answer, filled in place by ZarnCloudClient_TestUpdate. */
typedef struct ZarnUpdateRequest {
    int32_t Result;   /* offset 0: the service's answer word */
    char Version[32]; /* offset 4: in, the host's version text; out, the newest version */
    char Title[128];  /* offset 36: out */
    char Notes[1024]; /* offset 164: out */
} ZarnUpdateRequest;

/* What the client says about itself. */
typedef struct ZarnUpdateClientBlock {
    int32_t Reserved;
    char ClientKind[64]; /* offset 4 */
    char BuildDate[64];  /* offset 68 */
    uint8_t Rest[ZARN_UPDATE_CLIENT_BLOCK_SIZE - 132];
} ZarnUpdateClientBlock;

#define ZARN_CLOUD_DEVICE_RECORD_SIZE 256
#define ZARN_CLOUD_DEVICE_ENTRY_SIZE 180
#define ZARN_CLOUD_DEVICE_LIST_MAX 100
#define ZARN_CLOUD_DEVICE_LIST_SIZE 18000 /* ZARN_CLOUD_DEVICE_LIST_MAX entries */

/* Failures of the account calls. */
#define ZARN_CLOUD_ERR_BAD_ARGUMENT (-1)   /* a null text, record or buffer */
#define ZARN_CLOUD_ERR_NO_DEVICE (-2)      /* the account lists no device with that serial */
#define ZARN_CLOUD_ERR_ACCOUNT_FULL (-10)  /* the account lists ZARN_CLOUD_DEVICE_LIST_MAX devices */
#define ZARN_CLOUD_ERR_DEVICE_EXISTS (-12) /* the account lists that serial already */
#define ZARN_CLOUD_ERR_NO_ACCOUNT (-21)    /* no account of that user name */
#define ZARN_CLOUD_ERR_WRONG_PASSWORD (-22)
#define ZARN_CLOUD_ERR_NOT_INIT (-30) /* no successful ZarnCloudClient_Init yet */

/*
 * A device to add to an account (passed by value). Zero-filled; texts zero-padded, the serial and the
 * name at most one character shorter than their fields.
 */
typedef struct ZarnCloudDeviceRecord {
    char SerialNo[32];   /* offset 0 */
    char DeviceName[64]; /* offset 32 */
    char Reserved[64];   /* offset 96 */
    char LanAddress[32]; /* offset 160: a placeholder address text */
    char Port[32];       /* offset 192: the port as decimal text */
    char UserName[16];   /* offset 224: the device account; may fill the field without a terminator */
    char Password[16];   /* offset 240: likewise */
} ZarnCloudDeviceRecord;

/*
 * A device as an account lists it, and the change record of ZarnCloudClient_ChangeDevInfo. Texts are
 * zero-padded and need not be terminated within their fields.
 */
typedef struct ZarnCloudDeviceEntry {
    char SerialNo[20];   /* offset 0 */
    char DeviceName[64]; /* offset 20 */
    char Reserved[64];   /* offset 84 */
    char UserName[16];   /* offset 148 */
    char Password[16];   /* offset 164 */
} ZarnCloudDeviceEntry;

/*
 * Sets the service address, port and time-out of the shared client. Above 0 on success (the scripted
 * Init result, 1 by default); ZARN_CLOUD_ERR_BAD_ARGUMENT for a null server. The account calls
 * answer ZARN_CLOUD_ERR_NOT_INIT until an Init with a non-empty server succeeded.
 */
int32_t ZarnCloudClient_Init(const char *server, int32_t port, int32_t timeoutMs);

/*
 * Lists the devices of the account (`userName`, `password`) into `buffer`: up to
 * ZARN_CLOUD_DEVICE_LIST_MAX entries of ZarnCloudDeviceEntry, as many as `bufferSize` bytes hold; the
 * rest of the buffer is left as it was. Returns the number of entries written, or a negative code.
 */
int32_t ZarnCloudClient_GetDeviceByUserName(const char *userName, const char *password, void *buffer,
                                            int32_t bufferSize);

/* Adds the device of `record` to the account. 1 on success. */
int32_t ZarnCloudClient_AddDevice(ZarnCloudDeviceRecord record, const char *userName, const char *password);

/*
 * Changes the name, user name and password of the account's device whose serial is the record's
 * SerialNo. 1 on success.
 */
int32_t ZarnCloudClient_ChangeDevInfo(const ZarnCloudDeviceEntry *record, const char *userName, const char *password);

/* Removes the device with that serial from the account. 1 on success. */
int32_t ZarnCloudClient_DeleteDevice(const char *serialNo, const char *userName, const char *password);

/*
 * Asks whether a newer version exists. `request` is a ZarnUpdateRequest, `clientBlock` a
 * ZarnUpdateClientBlock; `flag` selects the update kind. Negative on failure; the record is then left
 * as it was.
 */
int32_t ZarnCloudClient_TestUpdate(void *request, void *clientBlock, int32_t flag);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SKYVALE_H */
