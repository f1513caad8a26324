/* A host built against the installed library only: it starts and stops the library. */
#include <TavroClient.h>
#include <stdio.h>

int main(void) {
    int32_t start = Tavro_Client_Init(NULL, NULL, NULL, 0);
    int32_t cap = Tavro_Client_GetVendorCap();
    int32_t stop = Tavro_Client_UnInit();
    printf("init %d, vendor capabilities %d, uninit %d\n", start, cap, stop);
    return start == 0 && cap == 143 && stop == 0 ? 0 : 1;
}
