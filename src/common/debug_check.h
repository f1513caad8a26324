// Checks of the library's own rules that are too costly or too strict for a release build: a bus
// view read from, made as or written into a message of another code, a host callback called under
// a library lock, lock scopes that do not nest (an outer lock let go while an inner one is held). They
// are compiled in where TAVRO_DEBUG_CHECKS is defined (debug builds and the sanitizer builds, see
// CMakeLists.txt) and stop the process with a line on standard error, so that a test run shows the
// slip where it happens; elsewhere they cost nothing.
#pragma once

#ifdef TAVRO_DEBUG_CHECKS
#include <cstdio>
#include <cstdlib>

#define TAVRO_DEBUG_CHECK(condition, ...)                                                      \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                                 \
            std::fputc('\n', stderr);                                                          \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
#else
#define TAVRO_DEBUG_CHECK(condition, ...) \
    do {                                  \
    } while (false)
#endif
