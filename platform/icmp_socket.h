// ICMP sockets for the reachability check. A raw ICMP socket needs CAP_NET_RAW; without it the
// kernel's unprivileged ICMP datagram socket serves, when the process's group is inside
// net.ipv4.ping_group_range. The two differ in what a receive returns (see IcmpSocketKind).
#pragma once

#include <cstdint>
#include <optional>

namespace tavro {

enum class IcmpSocketKind {
    // socket(AF_INET, SOCK_RAW, IPPROTO_ICMP): sends the ICMP message we build; every received
    // packet starts with its IP header, and the socket sees all ICMP traffic of the host.
    Raw,
    // socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP): received data starts at the ICMP header; the
    // kernel owns the echo identifier and delivers only the replies to this socket's echoes.
    Datagram,
};

// An open ICMP socket, closed with the object.
class IcmpSocket {
public:
    IcmpSocket() = default;
    IcmpSocket(int fd, IcmpSocketKind kind) : m_fd(fd), m_kind(kind) {}
    ~IcmpSocket();
    IcmpSocket(IcmpSocket &&other) noexcept;
    IcmpSocket &operator=(IcmpSocket &&other) noexcept;
    IcmpSocket(const IcmpSocket &) = delete;
    IcmpSocket &operator=(const IcmpSocket &) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    IcmpSocketKind Kind() const { return m_kind; }

private:
    int m_fd = -1;
    IcmpSocketKind m_kind = IcmpSocketKind::Raw;
};

// Opens a raw ICMP socket when permitted, else a datagram one. On failure the socket is closed and
// `error` (when given) holds the errno of the last attempt.
IcmpSocket OpenIcmpSocket(int *error = nullptr);

// Test seam: open only this kind (no value restores the normal choice).
void SetIcmpSocketKindForTests(std::optional<IcmpSocketKind> kind);

// The low 16 bits of the process id: the echo identifier of raw sockets.
uint16_t ProcessId16();

// Milliseconds of a monotonic clock, wrapping at 2^32 like a tick count.
uint32_t TickCountMs();

}  // namespace tavro
