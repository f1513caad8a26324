// Every test program refuses reachability checks outside 127.0.0.0/8: no test may send traffic
// to any other address. The checks answer such addresses without sending; name lookups and
// connections are guarded in net_guard.cpp.
#include <gtest/gtest.h>

#include "device/icmp_ping.h"

namespace {
class LoopbackOnly : public ::testing::Environment {
public:
    void SetUp() override { tavro::RestrictPingToLoopbackForTests(); }
};
[[maybe_unused]] ::testing::Environment *const g_loopbackOnly = ::testing::AddGlobalTestEnvironment(new LoopbackOnly);
}  // namespace
