// What an entry point checks about a parser's result. A broken property aborts, so that libFuzzer
// keeps the input and a corpus replay fails.
#pragma once

#include <cstdio>
#include <cstdlib>

#define TAVRO_FUZZ_CHECK(cond)                                                            \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)
