/*
 * Skyvale: a stand-in for the maker's cloud-account client, written only from what the library needs.
 *
 * Only the update check exists so far. The record layouts below are this stand-in's own: the library
 * relies on the result word, the version text and the two texts of the answer at the offsets given,
 * and on the two texts of the client block. Nothing here talks to a network: the answers are
 * scripted through skyvale_control.h.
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
    int32_t Result;        /* offset 0: the service's answer word */
    char Version[32];      /* offset 4: in, the host's version text; out, the newest version */
    char Title[128];       /* offset 36: out */
    char Notes[1024];      /* offset 164: out */
} ZarnUpdateRequest;

/* What the client says about itself. */
typedef struct ZarnUpdateClientBlock {
    int32_t Reserved;
    char ClientKind[64];   /* offset 4 */
    char BuildDate[64];    /* offset 68 */
    uint8_t Rest[ZARN_UPDATE_CLIENT_BLOCK_SIZE - 132];
} ZarnUpdateClientBlock;

/* Sets the service address, port and time-out of the shared client. Above 0 on success. */
int32_t ZarnCloudClient_Init(const char *server, int32_t port, int32_t timeoutMs);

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
