// What a test does when something it needs from the machine is missing (an X display, an encoder of
// the system's FFmpeg, an ICMP socket, an outside tool): on a developer's machine it skips, with the
// reason; in CI (the environment variable CI set, as CI runs do) it fails, so that a missing package
// or a broken set-up cannot pass as a green run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tavro_test {

// True when CI is set to anything but "", "0" or "false".
inline bool InCi() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

}  // namespace tavro_test

// Use in a test body or SetUp: `TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");`
// Returns from the function when `available` is false.
#define TAVRO_REQUIRE(available, what)                                                                     \
    do {                                                                                                   \
        if (available) break;                                                                              \
        if (::tavro_test::InCi())                                                                          \
            GTEST_FAIL() << "needs " << what << ", which is missing; CI is set, so this fails instead of " \
                         << "skipping (scripts/setup installs what the tests need)";                       \
        GTEST_SKIP() << "needs " << what;                                                                  \
    } while (false)
