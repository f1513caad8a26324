/*
 * Decides whether a host answers an ICMP echo and writes a ping-style transcript of the check to
 * standard output. PingHost turns the host into an IPv4 address, asks the test seams for a ready
 * answer, and otherwise sends one echo request and waits for its answer against a single deadline.
 * AwaitReply hands each received packet to DecodeIcmpReply, which matches it against an
 * IcmpReplyState filled before the send and writes the replying address and round trip back into
 * it. The overrides and the check log are process-wide, each group under its own mutex, while the
 * sequence counter and the loopback-only switch are atomics.
 */
#include "device/icmp_ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/mutex.h"

namespace {

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpTimeExceeded = 11;
constexpr size_t kMinIpHeaderSize = 20;
// Fills the data bytes of a request. DecodeIcmpReply never looks at them, so the value plays no
// part in matching.
constexpr uint8_t kEchoFill = 0x45;
// The transcript claims four requests, as the platform's ping tool sends by default.
constexpr int kClaimedRequests = 4;
// Length of an IPv4 header without options plus the ICMP header: taken off a raw packet's length
// to report the data bytes.
constexpr int kRawReplyOverhead = 28;

// Every check draws its own sequence number, so concurrent checks in one process (which share the
// raw echo identifier) never accept each other's replies.
std::atomic<uint16_t> g_nextSequence{0};

// Guards both overrides. SeamAnswer holds it only while copying them, not while calling them.
tavro::Mutex g_seamMutex;
tavro::PingOverride g_override GUARDED_BY(g_seamMutex);
tavro::PingOutcomeOverride g_outcomeOverride GUARDED_BY(g_seamMutex);
// Set by every test setter below and never cleared, so it lasts for the rest of the process. It
// restricts name lookups and targets, and also switches the check log on.
std::atomic<bool> g_loopbackOnly{false};

tavro::Mutex g_logMutex;
std::deque<tavro::PingCheck> g_log GUARDED_BY(g_logMutex);

// Records a check only in loopback-only mode, so the log stays empty in normal use. The address is
// the resolved dotted text, or the name as given when it did not resolve.
void LogCheck(const std::string &address, int timeoutMs) {
    if (!g_loopbackOnly.load()) return;
    tavro::MutexLock lock(&g_logMutex);
    g_log.push_back({address, timeoutMs});
    while (g_log.size() > tavro::kPingLogLimit) g_log.pop_front();
}

std::atomic_flag g_unavailableLogged = ATOMIC_FLAG_INIT;

// Writes by length rather than through a format, so a '%' in a host name is plain text. The flush
// makes each part of the transcript appear at once, even when stdout is a pipe.
void Out(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void Err(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Reads a big-endian word byte by byte, at any alignment: 0x12 0x34 gives 0x1234 on every host.
uint16_t ReadWord(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Keeps the address in network order, the form of s_addr, so it compares directly with the target.
// The copy is needed because the field may be unaligned within the packet.
uint32_t ReadAddress(const uint8_t *p) {
    uint32_t a;
    std::memcpy(&a, p, sizeof a);
    return a;
}

// IPv4 header length in bytes; 0 for anything that is not a well-formed IPv4 header start.
size_t IpHeaderLength(const uint8_t *ip) {
    if ((ip[0] >> 4) != 4) return 0;
    // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, while 0x44 gives 16, which is
    // below the minimum and yields 0.
    const size_t length = 4u * (ip[0] & 0x0f);
    return length >= kMinIpHeaderSize ? length : 0;
}

std::string AddressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// True when the last label of the name is `label`, which must be given in lower case. Case and
// trailing dots of the name are ignored: "Host.INVALID." matches "invalid", but "notinvalid" does
// not, because the suffix compared includes the dot.
bool EndsWithLabel(const std::string &name, const char *label) {
    std::string lower;
    // The cast matters: tolower is undefined for the negative values a plain char can hold.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    const std::string suffix = std::string(".") + label;
    return lower == label ||
           (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Resolves a name to its first IPv4 address. Names under the reserved "invalid" domain never
// resolve (RFC 6761), so they are refused without asking a resolver. In loopback-only mode no
// lookup leaves the host: only numeric forms and "localhost" names resolve.
bool ResolveName(const char *host, uint32_t *address) {
    // A device without an address (one reached through the cloud) has nothing to look up.
    if (host == nullptr || *host == '\0') return false;
    if (EndsWithLabel(host, "invalid")) return false;
    const bool loopbackOnly = g_loopbackOnly.load();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_RAW;
    hints.ai_protocol = IPPROTO_ICMP;
    // With this flag getaddrinfo fails on anything but a numeric address instead of asking a
    // resolver.
    if (loopbackOnly) hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
        *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(found);
        return true;
    }
    if (found != nullptr) freeaddrinfo(found);
    if (loopbackOnly && EndsWithLabel(host, "localhost")) {
        *address = htonl(INADDR_LOOPBACK);
        return true;
    }
    return false;
}

// The seams' answer for an address, with the loopback-only rule applied.
std::optional<PingResult> SeamAnswer(const std::string &text, uint32_t address) {
    tavro::PingOutcomeOverride outcome;
    tavro::PingOverride answer;
    {
        // Copied out so that the overrides run without the mutex; an override that calls one of
        // the setters would otherwise deadlock.
        tavro::MutexLock lock(&g_seamMutex);
        outcome = g_outcomeOverride;
        answer = g_override;
    }
    // The outcome override goes first, then the yes/no one. An override that returns an empty
    // optional passes the question on, and an empty final result means that the real check must be
    // made.
    if (outcome) {
        if (std::optional<PingResult> given = outcome(text)) return given;
    }
    if (answer) {
        if (std::optional<bool> given = answer(text)) return *given ? PingResult::Reply : PingResult::NoReply;
    }
    if (g_loopbackOnly.load() && !tavro::IsLoopbackAddress(address)) return PingResult::NoReply;
    return std::nullopt;
}

// Said once per process: without an ICMP socket every check gives PingResult::CannotCheck.
void WarnUnavailableOnce(int error) {
    // test_and_set returns the previous value, so exactly one caller gets past this line even when
    // several threads fail together.
    if (g_unavailableLogged.test_and_set()) return;
    qCWarning(lcTavroDevice,
              "Reachability checks unavailable: no ICMP socket (%s). Raw sockets need CAP_NET_RAW; "
              "datagram ones need the process's group in net.ipv4.ping_group_range.",
              qPrintable(qt_error_string(error)));
}

// Multiplying before dividing keeps the integer percentage: for 1 received, 3 are lost and 3 * 100
// / 4 is 75, whereas 3 / 4 would already be 0.
void WriteStatistics(const std::string &address, int received) {
    const int lost = kClaimedRequests - received;
    Out("\n\nPing statistics for " + address + ":\n");
    Out("\tPackets: Sent = " + std::to_string(kClaimedRequests) + ", Received = " + std::to_string(received) +
        ", Lost = " + std::to_string(lost) + " (" + std::to_string(lost * 100 / kClaimedRequests) + "% loss),\n");
    Out("\n");
}

void WriteReply(const std::string &address, int bytes, uint32_t roundTripMs) {
    std::string line = "\nReplay from " + address + ": bytes=" + std::to_string(bytes);
    line += roundTripMs == 0 ? std::string(" time<1 ") + "ms" : " time=" + std::to_string(roundTripMs) + "ms";
    Out(line);
}

// Splits the milliseconds because tv_usec must stay below one million: 1500 becomes 1 s and 500000
// us.
bool SetTimeout(int fd, int option, int timeoutMs) {
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A send that failed because the network refused the destination tells about the host; any other
// failure only about the check.
bool IsUnreachableError(int error) {
    return error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN || error == EHOSTDOWN;
}

// Accepted means the state and length have been filled in. PingHost turns TimedOut into NoReply
// and Failed into CannotCheck.
enum class WaitOutcome { Accepted, TimedOut, Failed };

// Receives until a packet is accepted or the one deadline passes. Every poll waits only for the
// time left, so traffic that is not ours cannot stretch the wait.
WaitOutcome AwaitReply(const tavro::IcmpSocket &sock, std::chrono::steady_clock::time_point deadline,
                       IcmpReplyState *state, size_t *length) {
    uint8_t packet[kIcmpReceiveSize];
    for (;;) {
        // Rounded up, since a floor would turn the last 0.4 ms into 0 and end the wait before the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WaitOutcome::TimedOut;
        pollfd pfd{sock.Fd(), POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready == 0) return WaitOutcome::TimedOut;
        if (ready < 0) {
            if (errno == EINTR) continue;
            Err("\nFailed to call recvfrom\nerror code:" + std::to_string(errno));
            return WaitOutcome::Failed;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // Non-blocking because poll's readiness is no promise: if the packet is gone by now,
        // EAGAIN leads back to poll and the deadline still holds.
        const ssize_t n =
            recvfrom(sock.Fd(), packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            Err("\nFailed to call recvfrom\nerror code:" + std::to_string(errno));
            return WaitOutcome::Failed;
        }
        // A refused packet leaves the state untouched, so the loop can go on matching against the
        // same values and start time.
        if (DecodeIcmpReply(packet, static_cast<size_t>(n), sock.Kind(), from.sin_addr.s_addr, state)) {
            *length = static_cast<size_t>(n);
            return WaitOutcome::Accepted;
        }
    }
}

}  // namespace

// Internet checksum: the complement of the ones' complement sum of 16-bit words. Words are loaded
// in host order and the caller stores the result the same way, which puts the right bytes in the
// packet on either byte order. Carries are folded back in, so 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
uint16_t IcmpChecksum(const void *data, size_t length) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint64_t sum = 0;
    for (; length > 1; bytes += 2, length -= 2) {
        uint16_t word;
        std::memcpy(&word, bytes, sizeof word);
        sum += word;
    }
    if (length == 1) {
        // An odd last byte is padded with a zero after it, in memory order.
        const uint8_t last[2] = {bytes[0], 0};
        uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint8_t (&out)[kEchoRequestSize]) {
    // Also zeroes the checksum field, which must be 0 while the sum is taken; the checksum is
    // therefore computed and stored last.
    std::memset(out, 0, sizeof out);
    out[0] = kIcmpEchoRequest;
    out[4] = static_cast<uint8_t>(identifier >> 8);
    out[5] = static_cast<uint8_t>(identifier);
    out[6] = static_cast<uint8_t>(sequence >> 8);
    out[7] = static_cast<uint8_t>(sequence);
    std::memset(out + kIcmpHeaderSize, kEchoFill, kEchoDataSize);
    const uint16_t checksum = IcmpChecksum(out, sizeof out);
    std::memcpy(out + 2, &checksum, sizeof checksum);
}

// Accepts an echo reply from the target, or a time-exceeded message that quotes our request. On
// entry `state` holds the expected values and the start tick; on success `ticks` becomes the
// elapsed milliseconds, so a state serves one match only. A refusal changes nothing.
bool DecodeIcmpReply(const uint8_t *packet, size_t length, tavro::IcmpSocketKind kind, uint32_t source,
                     IcmpReplyState *state) {
    if (packet == nullptr || state == nullptr) return false;
    size_t ipLength = 0;
    uint32_t replyAddress = source;
    // A raw socket delivers the IP header as well, and the sender is read from its offset 12. A
    // datagram socket delivers from the ICMP header on, so the sender comes from recvfrom.
    if (kind == tavro::IcmpSocketKind::Raw) {
        if (length < kMinIpHeaderSize) return false;
        ipLength = IpHeaderLength(packet);
        if (ipLength == 0 || length < ipLength + kIcmpHeaderSize) return false;
        replyAddress = ReadAddress(packet + 12);
    } else if (length < kIcmpHeaderSize) {
        return false;
    }

    const uint8_t *icmp = packet + ipLength;
    const size_t icmpLength = length - ipLength;
    const uint8_t *echo = nullptr;  // the echo header that carries identifier and sequence
    if (icmp[0] == kIcmpEchoReply) {
        if (replyAddress != state->target) return false;
        echo = icmp;
    } else if (icmp[0] == kIcmpTimeExceeded) {
        // The answer quotes the IP header and the first 8 bytes of the request that expired.
        const uint8_t *inner = icmp + kIcmpHeaderSize;
        // Cannot underflow: both branches above have ensured a whole ICMP header.
        const size_t innerLength = icmpLength - kIcmpHeaderSize;
        if (innerLength < kMinIpHeaderSize) return false;
        const size_t innerIpLength = IpHeaderLength(inner);
        if (innerIpLength == 0 || innerLength < innerIpLength + kIcmpHeaderSize) return false;
        // A time-exceeded message comes from a router, not from the target, so the quoted header
        // is checked instead: protocol at offset 9, destination at offset 16.
        if (inner[9] != IPPROTO_ICMP || ReadAddress(inner + 16) != state->target) return false;
        echo = inner + innerIpLength;
        if (echo[0] != kIcmpEchoRequest) return false;
    } else {
        return false;
    }

    // Skipped for datagram sockets, where the kernel puts in an identifier of its own and delivers
    // only the replies that belong to the socket.
    if (kind == tavro::IcmpSocketKind::Raw && ReadWord(echo + 4) != state->identifier) return false;
    if (ReadWord(echo + 6) != state->sequence) return false;
    state->replyAddress = replyAddress;
    state->ticks = tavro::TickCountMs() - state->ticks;
    return true;
}

// NoReply covers a silent host and a name that does not resolve; CannotCheck means the check
// itself could not be made. A null host returns before anything is printed or logged.
PingResult PingHost(const char *host, int timeoutMs) {
    if (host == nullptr) return PingResult::NoReply;
    if (timeoutMs < 0) timeoutMs = 0;

    in_addr dotted{};
    uint32_t target = 0;
    if (inet_pton(AF_INET, host, &dotted) == 1) {
        target = dotted.s_addr;
        Out(std::string("Pinging ") + host + " with 32 bytes of data:\n");
    } else if (ResolveName(host, &target)) {
        Out(std::string("\nPinging ") + host + " [" + AddressText(target) + "]" + " with 32 bytes of data:");
    } else {
        Out(std::string("Ping request could not find host ") + host + ". " + "Please check the name and try again.");
        LogCheck(host, timeoutMs);
        return PingResult::NoReply;
    }
    const std::string address = AddressText(target);
    LogCheck(address, timeoutMs);

    const std::optional<PingResult> seam = SeamAnswer(address, target);
    // An empty seam answer equals neither value compared here, so it falls through to the real
    // check.
    if (seam == PingResult::Reply) {
        WriteReply(address, static_cast<int>(kEchoDataSize), 0);
        WriteStatistics(address, 1);
        return PingResult::Reply;
    }
    if (seam == PingResult::CannotCheck) {
        Out("Create socket error");
        return PingResult::CannotCheck;
    }
    // Only a NoReply from the seams gets here with an answer. Nothing is sent then, but the wait
    // and transcript of a silent host still take place.
    const bool send = !seam.has_value();
    // The one deadline of the check, counted from the send; waits of a second and more follow the
    // library's clock seam.
    const auto deadlineFromNow = [timeoutMs] {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(tavro::Clock::ScaledMs(timeoutMs));
    };

    int openError = 0;
    tavro::IcmpSocket sock = tavro::OpenIcmpSocket(&openError);
    if (!sock.IsOpen()) {
        if (send) {
            Out("Create socket error");
            WarnUnavailableOnce(openError);
            return PingResult::CannotCheck;
        }
        // A host marked silent stays silent even where no ICMP socket can be opened.
        std::this_thread::sleep_until(deadlineFromNow());
        Out("\nRequest time out.");
        WriteStatistics(address, 0);
        return PingResult::NoReply;
    }
    if (!SetTimeout(sock.Fd(), SO_RCVTIMEO, timeoutMs)) {
        Err("failed to set recv timeout: " + std::to_string(errno));
        return PingResult::CannotCheck;
    }
    if (!SetTimeout(sock.Fd(), SO_SNDTIMEO, timeoutMs)) {
        Err("failed to set send timeout: " + std::to_string(errno));
        return PingResult::CannotCheck;
    }

    IcmpReplyState state;
    state.identifier = tavro::ProcessId16();
    // Wraps from 65535 to 0, which is harmless as long as checks running at the same time hold
    // different numbers.
    state.sequence = g_nextSequence.fetch_add(1);
    state.target = target;
    state.ticks = tavro::TickCountMs();
    // Taken before the send, so time spent in sendto counts against the timeout.
    const auto deadline = deadlineFromNow();
    if (send) {
        uint8_t request[kEchoRequestSize];
        BuildEchoRequest(state.identifier, state.sequence, request);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = target;
        if (sendto(sock.Fd(), request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0) {
            // Saved at once, because the output below may overwrite errno.
            const int error = errno;
            Out("\nDestination host unreachable.");
            return IsUnreachableError(error) ? PingResult::NoReply : PingResult::CannotCheck;
        }
    }

    size_t length = 0;
    const WaitOutcome outcome = AwaitReply(sock, deadline, &state, &length);
    if (outcome == WaitOutcome::Failed) return PingResult::CannotCheck;
    if (outcome == WaitOutcome::TimedOut) {
        Out("\nRequest time out.");
        WriteStatistics(address, 0);
        return PingResult::NoReply;
    }
    // A raw packet's length includes an IP header, taken as the usual 20 bytes.
    const int bytes = sock.Kind() == tavro::IcmpSocketKind::Raw ? static_cast<int>(length) - kRawReplyOverhead
                                                                : static_cast<int>(length - kIcmpHeaderSize);
    // With 32 data bytes a raw packet is 60 long and gives 60 - 28 = 32. The address printed is
    // the sender's, which for a time-exceeded message is the router's.
    WriteReply(AddressText(state.replyAddress), bytes, state.ticks);
    WriteStatistics(address, 1);
    return PingResult::Reply;
}

// Folds CannotCheck into false; callers that must tell it from a silent host need PingHost.
bool Ping(const char *host, int timeoutMs) { return PingHost(host, timeoutMs) == PingResult::Reply; }

namespace tavro {

// The switch is set before the override is stored, so no check can see the override without the
// loopback rule. An empty function removes the override but leaves the rule on.
void SetPingOverrideForTests(PingOverride answer) {
    g_loopbackOnly.store(true);
    tavro::MutexLock lock(&g_seamMutex);
    g_override = std::move(answer);
}

void RestrictPingToLoopbackForTests() { g_loopbackOnly.store(true); }

void SetPingOutcomeOverrideForTests(PingOutcomeOverride answer) {
    g_loopbackOnly.store(true);
    tavro::MutexLock lock(&g_seamMutex);
    g_outcomeOverride = std::move(answer);
}

// Returns a copy, oldest check first, which later checks do not change.
std::vector<PingCheck> PingLogForTests() {
    tavro::MutexLock lock(&g_logMutex);
    return std::vector<PingCheck>(g_log.begin(), g_log.end());
}

// Empties the log only; the overrides and the loopback-only mode stay.
void ClearPingLogForTests() {
    tavro::MutexLock lock(&g_logMutex);
    g_log.clear();
}

bool IsLoopbackAddress(uint32_t address) { return (ntohl(address) >> 24) == 127; }

}  // namespace tavro
