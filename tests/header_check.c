/* Compiled as strict C99: the public header must stay plain C. */
#include "TavroClient.h"

int tavro_header_c_check(void);
int tavro_header_c_check(void) {
    AppEventCallback cb = 0;
    (void)cb;
    return (int)sizeof(intptr_t);
}

/* The frame exports and their record as a C host sees them. */
int tavro_header_c_private_head(FILE *file, unsigned char *buffer);
int tavro_header_c_private_head(FILE *file, unsigned char *buffer) {
    static const unsigned char payload[4] = {1, 2, 3, 4};
    PrivateFrameInfo info = {0};
    info.Payload = payload;
    info.Year = 2024;
    info.Width = 640;
    info.Height = 480;
    return AddPrivateHead(&info, PrivateFrameType_P, 4, file) + AddPrivateHead1(&info, buffer, PrivateFrameType_I, 4);
}
