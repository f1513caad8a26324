/* Compiled as strict C99: the public header must stay plain C. */
#include "TavroClient.h"

int tavro_header_c_check(void);
int tavro_header_c_check(void) {
    AppEventCallback cb = 0;
    (void)cb;
    return (int)sizeof(intptr_t);
}
