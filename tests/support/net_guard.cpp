// The network side of the loopback guard, linked into every test program (the host tests' too): no
// test may look up a name over the network or reach an address outside the machine.
//
// The program's own definitions of the resolver and socket calls below come before the C library's
// for every caller (the library, Qt, the SDK stand-ins), and pass a call on only when it stays on
// the machine:
//   - name lookups (getaddrinfo, gethostbyname*, getnameinfo) of numeric addresses and of the
//     localhost names only; any other name would be a DNS query;
//   - connect, sendto and sendmsg to loopback addresses (127.0.0.0/8, ::1) and local sockets only.
// Anything else ends the program at once with a message that names the call and the name or
// address, before a packet can leave. The reachability check has its own loopback-only mode
// (loopback_guard.cpp), which answers other addresses without sending anything.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Refuse(const std::string &what) {
    const std::string text = "loopback guard: the test program tried to " + what +
                             "; tests may look up only numeric addresses and localhost names, and reach only "
                             "loopback addresses (127.0.0.0/8, ::1)\n";
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    std::abort();
}

template <typename Fn>
Fn Next(const char *name) {
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == nullptr) Refuse(std::string("call ") + name + ", which the C library does not provide");
    return reinterpret_cast<Fn>(fn);
}

// Numeric addresses (no lookup needed) and the names that the hosts file answers for this machine.
// Nothing else passes, not even "localhost." or "x.localhost": the C library hands those to DNS.
bool LocalName(const char *name) {
    if (name == nullptr) return true;  // the wildcard or loopback address of a service lookup
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, name, &v4) == 1 || inet_pton(AF_INET6, name, &v6) == 1) return true;
    for (const char *local : {"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"})
        if (strcasecmp(name, local) == 0) return true;
    return false;
}

std::string Text(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    return text;
}

bool LoopbackV4(const in_addr &a) { return (ntohl(a.s_addr) >> 24) == 127; }

// True for local sockets, loopback addresses and an unset address (AF_UNSPEC dissolves a
// datagram socket's association).
bool StaysOnTheMachine(const sockaddr *address, socklen_t length) {
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return true;
    switch (address->sa_family) {
        case AF_INET:
            return length >= static_cast<socklen_t>(sizeof(sockaddr_in)) &&
                   LoopbackV4(reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
        case AF_INET6: {
            if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
            const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
            if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
            if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
            in_addr v4{};
            std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
            return LoopbackV4(v4);
        }
        default: return true;  // AF_UNIX (the X server, D-Bus), AF_NETLINK (interface lists), AF_UNSPEC
    }
}

void CheckDestination(const char *call, const sockaddr *address, socklen_t length) {
    if (!StaysOnTheMachine(address, length)) Refuse(std::string(call) + " " + Text(address));
}

}  // namespace

extern "C" {

int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    static const auto next = Next<int (*)(const char *, const char *, const addrinfo *, addrinfo **)>("getaddrinfo");
    const bool numericOnly = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
    if (!numericOnly && !LocalName(node)) Refuse(std::string("look up the name \"") + node + "\"");
    return next(node, service, hints, res);
}

hostent *gethostbyname(const char *name) {
    static const auto next = Next<hostent *(*)(const char *)>("gethostbyname");
    if (!LocalName(name)) Refuse(std::string("look up the name \"") + name + "\"");
    return next(name);
}

hostent *gethostbyname2(const char *name, int family) {
    static const auto next = Next<hostent *(*)(const char *, int)>("gethostbyname2");
    if (!LocalName(name)) Refuse(std::string("look up the name \"") + name + "\"");
    return next(name, family);
}

int gethostbyname_r(const char *name, hostent *ret, char *buf, size_t buflen, hostent **result, int *h_errnop) {
    static const auto next =
        Next<int (*)(const char *, hostent *, char *, size_t, hostent **, int *)>("gethostbyname_r");
    if (!LocalName(name)) Refuse(std::string("look up the name \"") + name + "\"");
    return next(name, ret, buf, buflen, result, h_errnop);
}

// A name for an address is a reverse lookup unless only the numeric form is asked for.
int getnameinfo(const sockaddr *address, socklen_t length, char *host, socklen_t hostlen, char *serv, socklen_t servlen,
                int flags) {
    static const auto next =
        Next<int (*)(const sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int)>("getnameinfo");
    if (host != nullptr && hostlen > 0 && (flags & NI_NUMERICHOST) == 0 && !StaysOnTheMachine(address, length))
        Refuse("look up the name of " + Text(address));
    return next(address, length, host, hostlen, serv, servlen, flags);
}

int connect(int fd, const sockaddr *address, socklen_t length) {
    static const auto next = Next<int (*)(int, const sockaddr *, socklen_t)>("connect");
    CheckDestination("connect to", address, length);
    return next(fd, address, length);
}

ssize_t sendto(int fd, const void *buffer, size_t size, int flags, const sockaddr *address, socklen_t length) {
    static const auto next = Next<ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t)>("sendto");
    CheckDestination("send to", address, length);
    return next(fd, buffer, size, flags, address, length);
}

ssize_t sendmsg(int fd, const msghdr *message, int flags) {
    static const auto next = Next<ssize_t (*)(int, const msghdr *, int)>("sendmsg");
    if (message != nullptr)
        CheckDestination("send to", static_cast<const sockaddr *>(message->msg_name), message->msg_namelen);
    return next(fd, message, flags);
}

}  // extern "C"
