// printf-style formatting into a std::string, for the SDK stand-ins' texts (at most 511 characters;
// longer results are cut).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tavro_sdk {

inline std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace tavro_sdk
