/*
 * Turns host names into dotted IPv4 text, through an installed test function or else getaddrinfo.
 * Names under the reserved top-level name are refused before either is asked. Device addresses
 * that are already dotted are copied without a lookup, and the rest take the same path as names.
 * The installed function is the only shared state, and a mutex guards it.
 */
#include "platform/name_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

namespace tavro {

namespace {

std::mutex g_resolverMutex;
ResolverForTests g_resolver;

// The reserved top-level name "invalid" (RFC 2606) and every name under it.
bool IsUnderInvalid(const std::string &name) {
    static const char kSuffix[] = ".invalid";
    std::string lower = name;
    for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    if (lower == "invalid") return true;
    // The terminator is not counted, so n is 8. The suffix keeps its dot: "a.invalid" matches,
    // "notinvalid" does not.
    const size_t n = sizeof(kSuffix) - 1;
    return lower.size() > n && lower.compare(lower.size() - n, n, kSuffix) == 0;
}

bool SystemResolve(const std::string &name, std::string *dotted) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
    bool found = false;
    for (const addrinfo *ai = list; ai != nullptr && !found; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
        const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) {
            *dotted = text;
            found = true;
        }
    }
    freeaddrinfo(list);
    return found;
}

}  // namespace

bool ResolveIPv4(const char *name, char *out, size_t size) {
    if (name == nullptr || *name == '\0' || out == nullptr || size == 0) return false;
    const std::string text(name);
    if (IsUnderInvalid(text)) return false;

    ResolverForTests resolver;
    {
        std::lock_guard<std::mutex> lock(g_resolverMutex);
        // The function is copied under the lock and called after it is released, so a slow
        // resolver holds up no other thread and may itself call SetResolverForTests without
        // deadlock.
        resolver = g_resolver;
    }
    std::string dotted;
    if (resolver) {
        dotted = resolver(text);
        in_addr check{};
        // The test table may only answer IPv4 texts, as the system resolver would.
        if (dotted.empty() || inet_pton(AF_INET, dotted.c_str(), &check) != 1) return false;
    } else if (!SystemResolve(text, &dotted)) {
        return false;
    }
    if (dotted.size() + 1 > size) return false;
    std::memcpy(out, dotted.c_str(), dotted.size() + 1);
    return true;
}

bool IsDottedIPv4(const char *text) {
    in_addr address{};
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

bool DeviceAddressIPv4(const char *text, char *out, size_t size) {
    // A null text is not dotted either, so it goes to ResolveIPv4, which refuses it.
    if (!IsDottedIPv4(text)) return ResolveIPv4(text, out, size);
    const size_t n = std::strlen(text);
    if (out == nullptr || n + 1 > size) return false;
    std::memcpy(out, text, n + 1);
    return true;
}

void SetResolverForTests(ResolverForTests resolver) {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

}  // namespace tavro
