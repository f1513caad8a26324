// The loopback guard of the test programs: name lookups and connections that would leave the
// machine end the program with a message; the machine's own names and addresses pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostInfo>
#include <string>

#include "platform/name_resolver.h"

namespace {

// A datagram socket's connect only records the peer: even without the guard nothing would be sent.
int ConnectDatagram(int family, const char *address) {
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) return -2;
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, address, &to.sin_addr);
        result = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } else {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(9);
        inet_pton(AF_INET6, address, &to.sin6_addr);
        result = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    close(fd);
    return result;
}

// Moves the calling process into a network namespace of its own (only a loopback device, which is
// down), where one can be made: even a broken guard then sends nothing off the machine.
void Isolate() { (void)unshare(CLONE_NEWNET); }

int LookUp(const char *name, int flags = 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *found = nullptr;
    const int result = getaddrinfo(name, nullptr, &hints, &found);
    if (found != nullptr) freeaddrinfo(found);
    return result;
}

class LoopbackGuardDeathTest : public ::testing::Test {
protected:
    // The child runs the statement in a fresh copy of the program, not in a fork of this one with
    // its threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoopbackGuardDeathTest, TheMachinesOwnNamesAndAddressesPass) {
    char out[16] = {};
    ASSERT_TRUE(tavro::ResolveIPv4("localhost", out, sizeof out));
    EXPECT_STREQ(out, "127.0.0.1");
    for (const char *name : {"127.0.0.1", "10.1.2.3", "::1", "localhost", "LocalHost"})
        EXPECT_EQ(LookUp(name), 0) << name;
    EXPECT_EQ(LookUp("camera.example.com", AI_NUMERICHOST), EAI_NONAME) << "a numeric-only lookup asks nobody";
    EXPECT_EQ(ConnectDatagram(AF_INET, "127.0.0.1"), 0);
    EXPECT_EQ(ConnectDatagram(AF_INET, "127.3.2.1"), 0);
    EXPECT_EQ(ConnectDatagram(AF_INET6, "::1"), 0);
    EXPECT_EQ(ConnectDatagram(AF_INET6, "::ffff:127.0.0.1"), 0);
}

TEST_F(LoopbackGuardDeathTest, NameLookupsThatWouldAskTheNetworkEndTheProgram) {
    char out[16] = {};
    EXPECT_DEATH((Isolate(), tavro::ResolveIPv4("camera.example.com", out, sizeof out)),
                 "loopback guard: the test program tried to look up the name \"camera.example.com\"");
    EXPECT_DEATH((Isolate(), LookUp("nvr.lan")), "look up the name \"nvr.lan\"");
    // Not in the hosts file: the C library would ask DNS.
    EXPECT_DEATH((Isolate(), LookUp("localhost.")), "look up the name \"localhost.\"");
    EXPECT_DEATH((Isolate(), QHostInfo::fromName(QStringLiteral("updates.example.org"))),
                 "look up the name \"updates.example.org\"");
    EXPECT_DEATH((Isolate(), gethostbyname("camera.example.com")), "look up the name \"camera.example.com\"");
}

TEST_F(LoopbackGuardDeathTest, ConnectionsOutsideTheMachineEndTheProgram) {
    EXPECT_DEATH(ConnectDatagram(AF_INET, "192.0.2.1"),
                 "loopback guard: the test program tried to connect to 192.0.2.1");
    EXPECT_DEATH(ConnectDatagram(AF_INET, "10.0.0.1"), "connect to 10.0.0.1");
    EXPECT_DEATH(ConnectDatagram(AF_INET6, "2001:db8::1"), "connect to 2001:db8::1");
    EXPECT_DEATH(ConnectDatagram(AF_INET6, "::ffff:192.0.2.1"), "connect to ::ffff:192.0.2.1");
}

}  // namespace
