/*
 * Opens IPv4 ICMP sockets and hands each out in a move-only owner that closes its descriptor. A
 * process-wide atomic chooses between a raw attempt with a datagram fallback and one forced kind
 * with no fallback.
 */
#include "platform/icmp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

namespace tavro {

namespace {

// 0 the normal choice, else 1 + the forced IcmpSocketKind.
std::atomic<int> g_forcedKind{0};

int SocketTypeOf(IcmpSocketKind kind) { return kind == IcmpSocketKind::Raw ? SOCK_RAW : SOCK_DGRAM; }

IcmpSocket Open(IcmpSocketKind kind, int *error) {
    int fd = ::socket(AF_INET, SocketTypeOf(kind) | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        if (error != nullptr) *error = errno;
        return IcmpSocket();
    }
    return IcmpSocket(fd, kind);
}

}  // namespace

IcmpSocket::~IcmpSocket() {
    if (m_fd >= 0) ::close(m_fd);
}

// The source is left at -1, so its destructor closes nothing and the descriptor keeps one owner.
IcmpSocket::IcmpSocket(IcmpSocket &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_kind(other.m_kind) {}

IcmpSocket &IcmpSocket::operator=(IcmpSocket &&other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_kind = other.m_kind;
    }
    return *this;
}

IcmpSocket OpenIcmpSocket(int *error) {
    const int forced = g_forcedKind.load();
    if (forced != 0) return Open(static_cast<IcmpSocketKind>(forced - 1), error);
    IcmpSocket raw = Open(IcmpSocketKind::Raw, error);
    if (raw.IsOpen()) return raw;
    // `error` is written only on failure, so after a successful fallback it still holds the raw
    // attempt's errno; IsOpen tells success.
    return Open(IcmpSocketKind::Datagram, error);
}

void SetIcmpSocketKindForTests(std::optional<IcmpSocketKind> kind) {
    g_forcedKind.store(kind ? static_cast<int>(*kind) + 1 : 0);
}

uint16_t ProcessId16() { return static_cast<uint16_t>(::getpid() & 0xffff); }

uint32_t TickCountMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The 64-bit sum is cut to its low 32 bits: 4294968 s gives 4294968000 ms, returned as 704.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace tavro
