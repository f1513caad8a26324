// Helpers the export families share.
#pragma once

#include <cstdint>

// The library code of a cloud-account client result (the device and user exports use it).
int32_t TranslateSdkError(int32_t sdkResult);
