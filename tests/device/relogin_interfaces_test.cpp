// The PC's network interface list that the address machinery reads: the JSON form a host gives
// through the environment, the test list, and the platform's own list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/network_interfaces.h"

namespace {

using tavro::NetworkInterfaceInfo;

// Checks where the interface list comes from and how its text is parsed. ListNetworkInterfaces
// takes the test list first, then the environment variable, then the platform, and the tests set
// or clear these to reach each source. Both overrides are process-wide, so TearDown clears them;
// otherwise a later test would read this one's list instead of the platform's. The parser tests
// also check that refused input leaves the caller's output as it was.
class InterfaceList : public ::testing::Test {
protected:
    void TearDown() override {
        tavro::SetNetworkInterfacesForTests(std::nullopt);
        unsetenv("TAVRO_NETWORK_INTERFACES");
    }
};

// Turns a literal into its number for the comparisons. A text that does not parse fails the test
// and gives 0.
uint32_t Ip(const char *text) {
    uint32_t a = 0;
    EXPECT_TRUE(tavro::ParseIpv4Text(text, &a)) << text;
    return a;
}

TEST_F(InterfaceList, JsonFormKeepsOrderFlagsAndAddresses) {
    std::vector<NetworkInterfaceInfo> list;
    ASSERT_TRUE(tavro::ParseNetworkInterfaces(
        R"([{"name": "lo", "up": true, "loopback": true, "mac": "00:00:00:00:00:00",
             "ipv4": [{"address": "127.0.0.1", "mask": "255.0.0.0"}]},
            {"name": "sim0", "mac": "02:00:00:00:00:01",
             "ipv4": [{"address": "0.0.0.0", "mask": "0.0.0.0"}, {"address": "127.0.0.50", "mask": "255.255.255.0"}]},
            {"name": "down0", "up": false}])",
        &list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "lo");
    EXPECT_TRUE(list[0].up);
    EXPECT_TRUE(list[0].loopback);
    EXPECT_EQ(list[1].name, "sim0");
    EXPECT_TRUE(list[1].up);  // the default
    EXPECT_FALSE(list[1].loopback);
    EXPECT_EQ(list[1].mac, "02:00:00:00:00:01");
    ASSERT_EQ(list[1].ipv4.size(), 2u);
    // An all-zero address is kept as an entry of its own; the parser does not filter what the
    // interface choice later passes over.
    EXPECT_EQ(list[1].ipv4[0].address, 0u);
    EXPECT_EQ(list[1].ipv4[1].address, Ip("127.0.0.50"));
    EXPECT_EQ(list[1].ipv4[1].mask, 0xffffff00u);
    EXPECT_EQ(tavro::Ipv4Text(list[1].ipv4[1].address), "127.0.0.50");
    EXPECT_FALSE(list[2].up);
    EXPECT_TRUE(list[2].mac.empty());
    // Fields that the JSON leaves out come back empty and the interface stays in the list.
    EXPECT_TRUE(list[2].ipv4.empty());
}

TEST_F(InterfaceList, MalformedJsonIsRefused) {
    const char *cases[] = {
        "",
        "{}",
        "[1]",
        R"([{"ipv4": [{"address": "127.0.0.256"}]}])",
        R"([{"ipv4": [{"address": 5}]}])",
        R"([{"ipv4": [{"address": "127.0.0.5", "mask": "255.255.255"}]}])",
    };
    for (const char *text : cases) {
        // Starts with one element, so a parser that cleared or filled the list before it failed
        // would change the size.
        std::vector<NetworkInterfaceInfo> list(1);
        std::string error;
        EXPECT_FALSE(tavro::ParseNetworkInterfaces(text, &list, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(list.size(), 1u) << "left as it was: " << text;
    }
}

TEST_F(InterfaceList, TestListComesBeforeTheEnvironmentWhichComesBeforeThePlatform) {
    // A single entry with a name of its own, which tells this source from the others.
    setenv("TAVRO_NETWORK_INTERFACES", R"([{"name": "env0", "ipv4": [{"address": "127.0.0.40"}]}])", 1);
    ASSERT_EQ(tavro::ListNetworkInterfaces().size(), 1u);
    EXPECT_EQ(tavro::ListNetworkInterfaces()[0].name, "env0");

    NetworkInterfaceInfo test;
    test.name = "test0";
    tavro::SetNetworkInterfacesForTests(std::vector<NetworkInterfaceInfo>{test});
    ASSERT_EQ(tavro::ListNetworkInterfaces().size(), 1u);
    EXPECT_EQ(tavro::ListNetworkInterfaces()[0].name, "test0");

    // An empty test list is a list too: no interface at all.
    tavro::SetNetworkInterfacesForTests(std::vector<NetworkInterfaceInfo>{});
    // Empty and unset differ: std::nullopt would fall through to the environment, which still
    // holds env0 here.
    EXPECT_TRUE(tavro::ListNetworkInterfaces().empty());

    // A list in the environment that does not parse presents nothing rather than the real network.
    tavro::SetNetworkInterfacesForTests(std::nullopt);
    setenv("TAVRO_NETWORK_INTERFACES", "not json", 1);
    EXPECT_TRUE(tavro::ListNetworkInterfaces().empty());
}

TEST_F(InterfaceList, PlatformListHasTheLoopbackInterface) {
    bool loopback = false;
    for (const NetworkInterfaceInfo &iface : tavro::ListNetworkInterfaces())
        for (const NetworkInterfaceInfo::Ipv4Entry &e : iface.ipv4)
            loopback = loopback || (iface.loopback && e.address == Ip("127.0.0.1") && e.mask == 0xff000000u);
    EXPECT_TRUE(loopback);
}

TEST_F(InterfaceList, DottedTexts) {
    // The first octet is the highest byte of the number: 10, 1, 2, 254 become 0a, 01, 02, fe.
    uint32_t a = 7;
    EXPECT_TRUE(tavro::ParseIpv4Text("10.1.2.254", &a));
    EXPECT_EQ(a, 0x0a0102feu);
    for (const char *bad : {"", "10.1.2", "10.1.2.3.4", "10.1.2.300", "a.b.c.d", " 10.1.2.3"}) {
        // The value 7 shows that a refused text does not write the output.
        uint32_t b = 7;
        EXPECT_FALSE(tavro::ParseIpv4Text(bad, &b)) << bad;
        EXPECT_EQ(b, 7u) << bad;
    }
    EXPECT_EQ(tavro::Ipv4Text(0x7f00000bu), "127.0.0.11");
}

}  // namespace
