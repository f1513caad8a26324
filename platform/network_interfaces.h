// The PC's network interfaces, in the order the platform lists them: what the free-address search
// and the address change without login need of them (state, hardware address, IPv4 addresses).
//
// Where the list comes from, first match wins:
//   1. a list installed by a test (SetNetworkInterfacesForTests);
//   2. the environment variable TAVRO_NETWORK_INTERFACES, a JSON array that a host running against
//      simulated devices uses to present an interface on loopback addresses, e.g.
//        [{"name": "sim0", "up": true, "loopback": false, "mac": "02:00:00:00:00:01",
//          "ipv4": [{"address": "127.0.0.50", "mask": "255.255.255.0"}]}]
//      ("up" defaults to true, "loopback" to false, "mac" and "ipv4" to empty);
//   3. the platform's own list (QNetworkInterface::allInterfaces).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

struct NetworkInterfaceInfo {
    struct Ipv4Entry {
        uint32_t address = 0;  // host byte order: a.b.c.d is (a << 24) | (b << 16) | (c << 8) | d
        uint32_t mask = 0;     // host byte order
    };
    std::string name;
    bool up = false;
    bool loopback = false;
    std::string mac;              // hardware address text ("02:00:00:00:00:01"); empty when none
    std::vector<Ipv4Entry> ipv4;  // the IPv4 address entries, in the platform's order
};

std::vector<NetworkInterfaceInfo> ListNetworkInterfaces();

// Parses the JSON form described above. False (with a reason in `error`) for text that is not an
// array of objects, or for an address or mask that is not a dotted IPv4 text.
bool ParseNetworkInterfaces(const std::string &json, std::vector<NetworkInterfaceInfo> *out,
                            std::string *error = nullptr);

// Test seam: the list ListNetworkInterfaces returns; no value restores the normal sources.
void SetNetworkInterfacesForTests(std::optional<std::vector<NetworkInterfaceInfo>> list);

// Dotted text of an address in host byte order.
std::string Ipv4Text(uint32_t address);
// Parses a dotted IPv4 text (exactly four decimal parts of 0-255) into host byte order.
bool ParseIpv4Text(const std::string &text, uint32_t *address);

}  // namespace tavro
