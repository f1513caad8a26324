// The reachability check: the Internet checksum, the decision on received ICMP packets, and whole
// checks against loopback addresses. No packet of these tests leaves 127.0.0.0/8: the program runs
// in loopback-only mode from its start, and other addresses are answered by the seam.
#include "device/icmp_ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp_socket.h"
#include "support/requirement.h"

namespace {

// Every check of this program stays on loopback: tests/support installs the guard for all suites.

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Gives the address in network byte order, the form the IP header bytes and the decoder's address
// arguments have here. A text that is no dotted quad leaves the zeroed value, so a typing slip in
// a case would compare against 0.0.0.0.
uint32_t Addr(const char *dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Cuts down to whole milliseconds: 299.9 ms reads as 299. The steady clock keeps a change of the
// system time out of the measured waits.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Shows the checksum in the byte order it has in memory, which is the order it gets when it is
// stored into a packet. The table can therefore list packet bytes and holds on little-endian and
// big-endian hosts alike.
std::array<uint8_t, 2> Stored(uint16_t checksum) {
    std::array<uint8_t, 2> bytes{};
    std::memcpy(bytes.data(), &checksum, 2);
    return bytes;
}

// ---- IcmpChecksum ----

struct ChecksumCase {
    const char *name;
    Bytes data;
    std::array<uint8_t, 2> stored;
};

// The sum adds big-endian 16-bit words, folds the carry back in and inverts. CarryIsFolded: 0xffff
// + 0x0001 = 0x10000, folded to 0x0001, inverted to 0xfffe. The odd length row takes its last byte
// as the high half of a word: 0x0001 + 0xf200 = 0xf201, inverted to 0x0dfe. With no data the sum
// is 0 and the result 0xffff.
const ChecksumCase kChecksumCases[] = {
    {"Rfc1071Example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},
    {"OddLengthPadsTheLastByte", {0x00, 0x01, 0xf2}, {0x0d, 0xfe}},
    {"CarryIsFolded", {0xff, 0xff, 0x00, 0x01}, {0xff, 0xfe}},
    {"AllOnesSumsToZero", {0xff, 0xff}, {0x00, 0x00}},
    {"Empty", {}, {0xff, 0xff}},
};

// GoogleTest finds this overload by argument lookup and prints the case's name in failures instead
// of a dump of the struct's bytes.
void PrintTo(const ChecksumCase &c, std::ostream *os) { *os << c.name; }

class ChecksumTable : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumTable, MatchesTheInternetChecksum) {
    const ChecksumCase &c = GetParam();
    EXPECT_EQ(Stored(IcmpChecksum(c.data.data(), c.data.size())), c.stored);
}

INSTANTIATE_TEST_SUITE_P(IcmpChecksum, ChecksumTable, ::testing::ValuesIn(kChecksumCases),
                         [](const ::testing::TestParamInfo<ChecksumCase> &info) {
                             // The names become part of the test names, so a new row needs a
                             // unique name of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST(IcmpChecksum, BuiltRequestSumsToZeroAndCarriesItsFields) {
    uint8_t request[kEchoRequestSize];
    BuildEchoRequest(0xbeef, 0x0102, request);
    // With the right checksum in place the words add up to 0xffff, whose inverse is 0. This proves
    // the stored checksum without the test knowing where it lies or what its value is.
    EXPECT_EQ(IcmpChecksum(request, sizeof request), 0);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[1], 0);
    // Identifier and sequence number have to be in network order: 0xbeef and 0x0102 appear as be
    // ef 01 02 whatever the host's byte order. Bytes 2 and 3 are the checksum, covered by the zero
    // sum above.
    EXPECT_EQ((Bytes{request[4], request[5], request[6], request[7]}), (Bytes{0xbe, 0xef, 0x01, 0x02}));
    for (size_t i = kIcmpHeaderSize; i < kEchoRequestSize; ++i) EXPECT_EQ(request[i], 'E');
}

// ---- DecodeIcmpReply ----

constexpr uint16_t kId = 0x1234;
constexpr uint16_t kSeq = 7;
// The target and the other hosts differ in the last byte alone, so a decoder that compared less
// than the whole address would accept the rows meant to be rejected.
const char *const kTarget = "127.0.0.5";
const char *const kOther = "127.0.0.6";
const char *const kRouter = "127.0.0.254";

// Builds just the fields that matter to the decision: version and length, time to live, protocol,
// source and destination. Total length and header checksum stay 0. The length must be a multiple
// of 4 and at least 20, since the destination fills bytes 16 to 19; anything beyond is zeroed
// option space.
Bytes IpHeader(const char *src, const char *dst, size_t headerLength, uint8_t protocol = IPPROTO_ICMP) {
    Bytes h(headerLength, 0);
    // The low half of the first byte counts 4-byte words: 20 bytes give 0x45, and 24 bytes, with
    // one word of options, give 0x46.
    h[0] = static_cast<uint8_t>(0x40 | (headerLength / 4));
    h[8] = 64;
    h[9] = protocol;
    const uint32_t s = Addr(src), d = Addr(dst);
    std::memcpy(&h[12], &s, 4);
    std::memcpy(&h[16], &d, 4);
    return h;
}

// The type is overwritten after the checksum was computed for a type 8 request, so a packet made
// with type 0 no longer sums to zero. The accepted rows thus also need a decoder that does not
// turn packets away for their checksum.
Bytes Echo(uint8_t type, uint16_t id, uint16_t seq) {
    uint8_t request[kEchoRequestSize];
    BuildEchoRequest(id, seq, request);
    Bytes e(request, request + sizeof request);
    e[0] = type;
    return e;
}

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An echo reply as a raw socket receives it.
Bytes RawReply(const char *src, uint16_t id, uint16_t seq, size_t ipLength = 20, uint8_t type = 0) {
    return Cat(IpHeader(src, "127.0.0.1", ipLength), Echo(type, id, seq));
}

// A time-exceeded answer quoting the request that went to `dst`, `quoted` bytes of its ICMP part.
Bytes TimeExceeded(const char *dst, uint16_t id, uint16_t seq, size_t quoted = 8,
                   uint8_t innerProtocol = IPPROTO_ICMP) {
    // Type 11 with code 0 and the rest of the 8-byte ICMP header zero. The quoted IP header and
    // the start of the request follow, and the answer is matched by that quote: the outer source
    // is the router, not the target.
    Bytes icmp = {11, 0, 0, 0, 0, 0, 0, 0};
    Bytes request = Echo(8, id, seq);
    // Eight bytes are the quoted ICMP header up to the end of the sequence number. Seven cut off
    // the low sequence byte, so the quote can no longer be matched in full.
    request.resize(quoted);
    return Cat(Cat(icmp, IpHeader("127.0.0.1", dst, 20, innerProtocol)), request);
}

Bytes Cut(Bytes b, size_t length) {
    b.resize(length);
    return b;
}

struct DecodeCase {
    const char *name;
    tavro::IcmpSocketKind kind;
    Bytes packet;
    const char *source;    // the receive call's source
    const char *accepted;  // the stored replying address, or null when rejected
};

using K = tavro::IcmpSocketKind;

// Raw packets start with an IP header, datagram ones with the ICMP header. The raw limit is header
// length plus 8: with 20 bytes, 27 are rejected and 28 accepted; with 24 bytes, 31 are rejected.
// For a datagram socket 7 bytes are too few and 8 enough, and identifier 0x9999 is accepted
// although the check used kId, because the kernel puts in its own. The last row is read as ICMP
// from its first byte, 0x45, which is neither reply nor time-exceeded.
const DecodeCase kDecodeCases[] = {
    {"RawMatch", K::Raw, RawReply(kTarget, kId, kSeq), kTarget, kTarget},
    {"RawMatchWithOptionsHeader", K::Raw, RawReply(kTarget, kId, kSeq, 24), kTarget, kTarget},
    {"RawOtherIdentifier", K::Raw, RawReply(kTarget, kId + 1, kSeq), kTarget, nullptr},
    {"RawOtherSequence", K::Raw, RawReply(kTarget, kId, kSeq + 1), kTarget, nullptr},
    {"RawOtherSource", K::Raw, RawReply(kOther, kId, kSeq), kOther, nullptr},
    {"RawSourceIsTakenFromTheIpHeader", K::Raw, RawReply(kOther, kId, kSeq), kTarget, nullptr},
    {"RawOwnRequestSeenOnLoopback", K::Raw, RawReply(kTarget, kId, kSeq, 20, 8), kTarget, nullptr},
    {"RawDestinationUnreachable", K::Raw, RawReply(kTarget, kId, kSeq, 20, 3), kTarget, nullptr},
    {"RawTimeExceeded", K::Raw, Cat(IpHeader(kRouter, "127.0.0.1", 20), TimeExceeded(kTarget, kId, kSeq)), kRouter,
     kRouter},
    {"RawTimeExceededFullQuote", K::Raw, Cat(IpHeader(kRouter, "127.0.0.1", 24), TimeExceeded(kTarget, kId, kSeq, 40)),
     kRouter, kRouter},
    {"RawTimeExceededForOtherTarget", K::Raw, Cat(IpHeader(kRouter, "127.0.0.1", 20), TimeExceeded(kOther, kId, kSeq)),
     kRouter, nullptr},
    {"RawTimeExceededOtherSequence", K::Raw,
     Cat(IpHeader(kRouter, "127.0.0.1", 20), TimeExceeded(kTarget, kId, kSeq + 1)), kRouter, nullptr},
    {"RawTimeExceededOtherIdentifier", K::Raw,
     Cat(IpHeader(kRouter, "127.0.0.1", 20), TimeExceeded(kTarget, kId + 1, kSeq)), kRouter, nullptr},
    {"RawTimeExceededForUdp", K::Raw,
     Cat(IpHeader(kRouter, "127.0.0.1", 20), TimeExceeded(kTarget, kId, kSeq, 8, IPPROTO_UDP)), kRouter, nullptr},
    {"RawTimeExceededTruncatedQuote", K::Raw,
     Cat(IpHeader(kRouter, "127.0.0.1", 20), TimeExceeded(kTarget, kId, kSeq, 7)), kRouter, nullptr},
    {"RawTimeExceededWithoutInnerHeader", K::Raw,
     Cut(Cat(IpHeader(kRouter, "127.0.0.1", 20), TimeExceeded(kTarget, kId, kSeq)), 20 + 8 + 19), kRouter, nullptr},
    {"RawShorterThanAnIpHeader", K::Raw, Cut(RawReply(kTarget, kId, kSeq), 19), kTarget, nullptr},
    {"RawShorterThanHeaderPlusEight", K::Raw, Cut(RawReply(kTarget, kId, kSeq), 27), kTarget, nullptr},
    {"RawOptionsHeaderShorterThanPlusEight", K::Raw, Cut(RawReply(kTarget, kId, kSeq, 24), 31), kTarget, nullptr},
    {"RawHeaderAtMinimumPlusEight", K::Raw, Cut(RawReply(kTarget, kId, kSeq), 28), kTarget, kTarget},
    {"RawHeaderLengthBelowTwenty", K::Raw,
     [] {
         Bytes p = RawReply(kTarget, kId, kSeq);
         // A low half of 4 means a 16-byte header, less than an IP header can have. The rest of
         // the packet is a proper match, so this byte alone must cause the rejection.
         p[0] = 0x44;
         return p;
     }(),
     kTarget, nullptr},
    {"DatagramMatchWithKernelIdentifier", K::Datagram, Echo(0, 0x9999, kSeq), kTarget, kTarget},
    {"DatagramOtherSource", K::Datagram, Echo(0, kId, kSeq), kOther, nullptr},
    {"DatagramOtherSequence", K::Datagram, Echo(0, kId, kSeq + 1), kTarget, nullptr},
    {"DatagramShort", K::Datagram, Cut(Echo(0, kId, kSeq), 7), kTarget, nullptr},
    {"DatagramHeaderOnly", K::Datagram, Cut(Echo(0, kId, kSeq), 8), kTarget, kTarget},
    {"DatagramTimeExceeded", K::Datagram, TimeExceeded(kTarget, 0x9999, kSeq), kRouter, kRouter},
    {"DatagramTimeExceededTruncated", K::Datagram, Cut(TimeExceeded(kTarget, kId, kSeq), 8 + 20 + 7), kRouter, nullptr},
    {"DatagramRawPacketIsNoReply", K::Datagram, RawReply(kTarget, kId, kSeq), kTarget, nullptr},
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, AcceptsOnlyAnswersToThisCheck) {
    const DecodeCase &c = GetParam();
    IcmpReplyState state;
    state.identifier = kId;
    state.sequence = kSeq;
    state.target = Addr(kTarget);
    // On entry the field holds the tick count at sending; an accepted packet turns it into the
    // round trip time. The current count makes that difference small.
    state.ticks = tavro::TickCountMs();
    // A rejected packet must leave the state as it was, because the same state goes on to judge
    // the next packet: ticks changed too early would spoil the round trip of the real reply.
    const IcmpReplyState before = state;

    const bool accepted = DecodeIcmpReply(c.packet.data(), c.packet.size(), c.kind, Addr(c.source), &state);

    // Stops the test here on a wrong decision, so that the branches below compare fields only when
    // the decision was the expected one.
    ASSERT_EQ(accepted, c.accepted != nullptr);
    if (accepted) {
        EXPECT_EQ(state.replyAddress, Addr(c.accepted));
        EXPECT_LT(state.ticks, 60000u);  // now a round trip, no longer a tick count
    } else {
        EXPECT_EQ(state.ticks, before.ticks);
        EXPECT_EQ(state.replyAddress, before.replyAddress);
    }
}

INSTANTIATE_TEST_SUITE_P(DecodeIcmpReply, DecodeTable, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

TEST(DecodeIcmpReply, NullArgumentsAreRejected) {
    IcmpReplyState state;
    const Bytes p = RawReply(kTarget, kId, kSeq);
    // Each null comes alone: first no packet with a valid state, then a packet with no state. The
    // source is 0 in both, as the refusal may not depend on it.
    EXPECT_FALSE(DecodeIcmpReply(nullptr, 0, K::Raw, 0, &state));
    EXPECT_FALSE(DecodeIcmpReply(p.data(), p.size(), K::Raw, 0, nullptr));
}

// ---- Ping ----

bool IcmpAvailable() { return tavro::OpenIcmpSocket().IsOpen(); }

class PingTest : public ::testing::Test {
protected:
    // The overrides are settings of the whole process. Left in place, they would answer the pings
    // of whichever test runs next.
    void TearDown() override {
        tavro::SetPingOverrideForTests(nullptr);
        tavro::SetIcmpSocketKindForTests(std::nullopt);
    }
    // Marks the listed addresses silent and leaves every other one to the default.
    static void MarkSilent(std::vector<std::string> silent) {
        // The list is captured by value because the seam keeps the function after this call has
        // returned. Setting it replaces an earlier override, so all silent addresses of a test go
        // into one call. An empty optional means no opinion, and a loopback address is then really
        // pinged.
        tavro::SetPingOverrideForTests([silent](const std::string &address) -> std::optional<bool> {
            for (const std::string &s : silent)
                if (s == address) return false;
            return std::nullopt;
        });
    }
};

TEST_F(PingTest, LoopbackAnswers) {
    TAVRO_REQUIRE(IcmpAvailable(), "an ICMP socket (root, CAP_NET_RAW or net.ipv4.ping_group_range)");
    ::testing::internal::CaptureStdout();
    const bool reached = Ping("127.0.0.1", 1000);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reached);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The time after "time" is left open because it varies, while the spelling "Replay" is part of
    // the expected text.
    EXPECT_EQ(out.rfind("Pinging 127.0.0.1 with 32 bytes of data:\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nReplay from 127.0.0.1: bytes=32 time"), std::string::npos) << out;
    // One answer is enough for success, yet the statistics are those of four packets: 1 received,
    // 3 lost, 3 / 4 = 75 %.
    EXPECT_NE(
        out.find("\n\nPing statistics for 127.0.0.1:\n\tPackets: Sent = 4, Received = 1, Lost = 3 (75% loss),\n\n"),
        std::string::npos)
        << out;
}

TEST_F(PingTest, LocalhostNameResolvesWithoutALookup) {
    TAVRO_REQUIRE(IcmpAvailable(), "an ICMP socket (root, CAP_NET_RAW or net.ipv4.ping_group_range)");
    ::testing::internal::CaptureStdout();
    const bool reached = Ping("localhost", 1000);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reached);
    // A name gets a heading of its own: it starts with a line break and adds the resolved address
    // in brackets. A dotted address, as in LoopbackAnswers, has neither.
    EXPECT_EQ(out.rfind("\nPinging localhost [127.0.0.1] with 32 bytes of data:", 0), 0u) << out;
}

TEST_F(PingTest, NullHostFailsSilently) {
    ::testing::internal::CaptureStdout();
    // Null is no reply rather than CannotCheck, and not even a heading is printed.
    EXPECT_EQ(PingHost(nullptr, 100), PingResult::NoReply);
    EXPECT_FALSE(Ping(nullptr, 100));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(PingTest, UnresolvableNamesFailWithTheCouldNotFindText) {
    for (const char *name : {"no-such-camera.invalid", "nvr.example.com"}) {
        ::testing::internal::CaptureStdout();
        const PingResult result = PingHost(name, 100);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // A name that does not resolve counts as NoReply. The whole output is compared: the
        // message comes without heading or statistics and without a line break at its end.
        EXPECT_EQ(result, PingResult::NoReply) << name;
        EXPECT_EQ(out,
                  std::string("Ping request could not find host ") + name + ". Please check the name and try again.");
    }
}

TEST_F(PingTest, SilentLoopbackAddressTimesOutWithFullLoss) {
    MarkSilent({"127.0.0.77"});
    ::testing::internal::CaptureStdout();
    const auto start = Clock::now();
    const PingResult result = PingHost("127.0.0.77", 300);
    const int64_t elapsed = MsSince(start);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, PingResult::NoReply);
    // The lower bound is 10 ms under the time-out, to leave room for rounding and for clocks that
    // differ a little. There is no upper bound, so a slow machine cannot fail the test here.
    EXPECT_GE(elapsed, 290);
    EXPECT_EQ(out,
              "Pinging 127.0.0.77 with 32 bytes of data:\n"
              "\nRequest time out."
              "\n\nPing statistics for 127.0.0.77:\n"
              "\tPackets: Sent = 4, Received = 0, Lost = 4 (100% loss),\n\n");
}

// Outside 127.0.0.0/8 only the seam answers: marked addresses succeed at once, the rest are
// silent, and nothing is sent either way.
TEST_F(PingTest, OtherAddressesAreAnsweredByTheSeamAlone) {
    tavro::SetPingOverrideForTests([](const std::string &address) -> std::optional<bool> {
        if (address == "192.0.2.10") return true;
        return std::nullopt;
    });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PingHost("192.0.2.10", 200), PingResult::Reply);
    const auto start = Clock::now();
    EXPECT_EQ(PingHost("192.0.2.11", 200), PingResult::NoReply);
    EXPECT_GE(MsSince(start), 190);
    EXPECT_EQ(PingHost("198.51.100.1", 0), PingResult::NoReply);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nReplay from 192.0.2.10: bytes=32 time<1 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("Ping statistics for 192.0.2.11:\n\tPackets: Sent = 4, Received = 0, Lost = 4 (100% loss)"),
              std::string::npos)
        << out;
}

TEST_F(PingTest, ConcurrentChecksDoNotAcceptEachOthersReplies) {
    TAVRO_REQUIRE(IcmpAvailable(), "an ICMP socket (root, CAP_NET_RAW or net.ipv4.ping_group_range)");
    MarkSilent({"127.0.0.77"});
    ::testing::internal::CaptureStdout();
    // Two threads write to each counter, hence the atomics. Two pairs of threads with three checks
    // each make 6 expected answers and 6 expected silences; a silent check that took a neighbour's
    // reply would lower the second number.
    std::atomic<int> reached{0}, silent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) reached += PingHost("127.0.0.1", 1000) == PingResult::Reply;
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) silent += PingHost("127.0.0.77", 150) == PingResult::NoReply;
        });
    }
    // All threads have to be done before the capture ends, since the capture covers the output of
    // the whole process.
    for (std::thread &t : threads) t.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reached, 6);
    EXPECT_EQ(silent, 6);
}

// A check that a raw socket floods with other checks' replies still ends at its deadline.
TEST_F(PingTest, ForeignTrafficDoesNotExtendTheWait) {
    TAVRO_REQUIRE(IcmpAvailable(), "an ICMP socket (root, CAP_NET_RAW or net.ipv4.ping_group_range)");
    MarkSilent({"127.0.0.77"});
    ::testing::internal::CaptureStdout();
    std::atomic<bool> stop{false};
    std::atomic<int> floods{0};
    // The flood stops by itself after a while, so a stretched wait shows as a failure, not a hang.
    std::thread flood([&] {
        const auto start = Clock::now();
        while (!stop && MsSince(start) < 4000) floods += Ping("127.0.0.1", 200);
    });
    while (floods == 0) std::this_thread::yield();
    // Measured only after the flood has had its first answer, so that foreign replies are already
    // on their way when the wait begins.
    const auto start = Clock::now();
    const PingResult result = PingHost("127.0.0.77", 400);
    const int64_t elapsed = MsSince(start);
    stop = true;
    flood.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, PingResult::NoReply);
    EXPECT_GE(elapsed, 390);
    // The limit lies between the two outcomes: a wait that keeps to its deadline ends near 400 ms,
    // one that each foreign reply restarts would last until the flood gives up at 4000 ms.
    EXPECT_LT(elapsed, 2400) << "foreign replies stretched the wait";
    EXPECT_GT(floods, 1);
}

// ---- The unprivileged datagram socket ----

// Runs checks over a forced datagram socket, in a child process. When the host's group range does
// not allow ICMP datagram sockets and the process may make namespaces, the child moves into a
// network namespace of its own (only a loopback device, so nothing can leave it either), allows its
// group there and brings loopback up. Exit 0: passed, 1: failed, 2: cannot run here.
int DatagramChild() {
    // Forced before the first open, so that a process allowed to use raw sockets tests the
    // datagram path all the same. It is set in the child's copy of the memory and does not reach
    // the parent.
    tavro::SetIcmpSocketKindForTests(tavro::IcmpSocketKind::Datagram);
    if (!tavro::OpenIcmpSocket().IsOpen()) {
        // Needs the right to administer namespaces. Without it the answer is 2, which the parent
        // treats as a missing requirement and not as a failed check.
        if (unshare(CLONE_NEWNET) != 0) return 2;
        FILE *range = std::fopen("/proc/sys/net/ipv4/ping_group_range", "w");
        if (range == nullptr) return 2;
        // The range is first and last group, both inclusive; twice the same number admits just
        // this process's group. The setting belongs to the network namespace, so the host's own
        // range stays untouched.
        std::fprintf(range, "%u %u", static_cast<unsigned>(getgid()), static_cast<unsigned>(getgid()));
        // The text is buffered and reaches the kernel when the file is closed, so a refusal by the
        // kernel shows up here and not at the print.
        if (std::fclose(range) != 0) return 2;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return 2;
        // Reads the flags first and adds one bit, so the other flags of the interface are kept.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return 2;
        close(fd);
        tavro::IcmpSocket probe = tavro::OpenIcmpSocket();
        // Opens once more to prove that the preparation worked. Were it skipped, a host that still
        // refuses the socket would count as a failure (1) instead of as unable to run (2).
        if (!probe.IsOpen() || probe.Kind() != tavro::IcmpSocketKind::Datagram) return 2;
    }

    ::testing::internal::CaptureStdout();
    const PingResult reply = PingHost("127.0.0.1", 1000);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Plain return codes take the place of test assertions, because a failure noted in the child's
    // copy of the test framework would never reach the parent.
    if (reply != PingResult::Reply) return 1;
    if (out.find("\nReplay from 127.0.0.1: bytes=32 time") == std::string::npos) return 1;

    tavro::SetPingOverrideForTests([](const std::string &a) -> std::optional<bool> {
        if (a == "127.0.0.77") return false;
        return std::nullopt;
    });
    ::testing::internal::CaptureStdout();
    const auto start = Clock::now();
    const PingResult silent = PingHost("127.0.0.77", 200);
    const int64_t elapsed = MsSince(start);
    ::testing::internal::GetCapturedStdout();
    return silent == PingResult::NoReply && elapsed >= 190 ? 0 : 1;
}

TEST_F(PingTest, DatagramSocketPath) {
    // The child inherits a copy of the output buffer. Emptying it before the fork keeps text that
    // is waiting there from being printed twice.
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Leaves without running exit handlers or destructors of the inherited test program; those are
    // the parent's to run.
    if (child == 0) _exit(DatagramChild());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code. It fails here, before code 2 is looked at.
    ASSERT_TRUE(WIFEXITED(status));
    TAVRO_REQUIRE(WEXITSTATUS(status) != 2,
                  "an ICMP datagram socket (net.ipv4.ping_group_range, or a network namespace of its own)");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// ---- The three-outcome seam and the check log ----

class PingOutcomeSeam : public ::testing::Test {
protected:
    // The log lasts for the whole process and also holds the checks of earlier tests, so it is
    // emptied before the test as well as after it.
    void SetUp() override { tavro::ClearPingLogForTests(); }
    void TearDown() override {
        tavro::SetPingOutcomeOverrideForTests(nullptr);
        tavro::SetPingOverrideForTests(nullptr);
        tavro::ClearPingLogForTests();
    }
};

TEST_F(PingOutcomeSeam, EachMarkGivesItsOutcome) {
    // Address .63 is marked in both seams with different answers: CannotCheck here, true below.
    // The expected CannotCheck shows that this seam is asked first; .64 is marked only in the
    // other one and gets its Reply from there.
    tavro::SetPingOutcomeOverrideForTests([](const std::string &address) -> std::optional<PingResult> {
        if (address == "127.0.0.61") return PingResult::Reply;
        if (address == "127.0.0.62") return PingResult::NoReply;
        if (address == "127.0.0.63") return PingResult::CannotCheck;
        return std::nullopt;
    });
    // Unmarked addresses fall through to the true/false seam.
    tavro::SetPingOverrideForTests([](const std::string &address) -> std::optional<bool> {
        if (address == "127.0.0.64" || address == "127.0.0.63") return true;
        return std::nullopt;
    });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PingHost("127.0.0.61", 5000), PingResult::Reply);
    const auto start = Clock::now();
    EXPECT_EQ(PingHost("127.0.0.62", 200), PingResult::NoReply);
    EXPECT_GE(MsSince(start), 190);
    EXPECT_EQ(PingHost("127.0.0.63", 5000), PingResult::CannotCheck);
    // The true/false form has no third value: a check that could not be made reads as false, just
    // like silence.
    EXPECT_FALSE(Ping("127.0.0.63", 5000));
    EXPECT_EQ(PingHost("127.0.0.64", 5000), PingResult::Reply);
    // Outside loopback the outcome seam may answer too; without a mark the address stays silent.
    EXPECT_EQ(PingHost("198.51.100.7", 0), PingResult::NoReply);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(PingOutcomeSeam, LogKeepsEveryCheckWithItsTimeOut) {
    tavro::SetPingOutcomeOverrideForTests(
        [](const std::string &) -> std::optional<PingResult> { return PingResult::CannotCheck; });
    ::testing::internal::CaptureStdout();
    PingHost("127.0.0.70", 1000);
    PingHost("localhost", 200);
    PingHost("no-such-camera.invalid", 100);
    PingHost("127.0.0.71", -5);
    ::testing::internal::GetCapturedStdout();
    const std::vector<tavro::PingCheck> log = tavro::PingLogForTests();
    ASSERT_EQ(log.size(), 4u);
    const std::pair<const char *, int> expected[] = {
        {"127.0.0.70", 1000}, {"127.0.0.1", 200}, {"no-such-camera.invalid", 100}, {"127.0.0.71", 0}};
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].address, expected[i].first) << i;
        EXPECT_EQ(log[i].timeoutMs, expected[i].second) << i;
    }
    tavro::ClearPingLogForTests();
    EXPECT_TRUE(tavro::PingLogForTests().empty());
}

TEST_F(PingOutcomeSeam, LogKeepsOnlyTheLatestChecks) {
    tavro::SetPingOutcomeOverrideForTests(
        [](const std::string &) -> std::optional<PingResult> { return PingResult::Reply; });
    ::testing::internal::CaptureStdout();
    // Runs 3 checks more than the log can hold, with the last one on a different address. The size
    // staying at the limit and .9 standing at the end show that the oldest entries give way and
    // the newest is kept.
    for (size_t i = 0; i < tavro::kPingLogLimit + 3; ++i)
        PingHost(i == tavro::kPingLogLimit + 2 ? "127.0.0.9" : "127.0.0.8", 10);
    ::testing::internal::GetCapturedStdout();
    const std::vector<tavro::PingCheck> log = tavro::PingLogForTests();
    ASSERT_EQ(log.size(), tavro::kPingLogLimit);
    EXPECT_EQ(log.back().address, "127.0.0.9");
}
