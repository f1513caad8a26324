// Host-name resolution to IPv4, with a seam for tests: a test installs its own table of names so
// that no DNS query leaves the machine.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tavro {

// Resolves `name` to the dotted text of its first IPv4 address, written terminated into `out`.
// False, with `out` untouched, when the name is null or empty, resolves to no IPv4 address, the
// text does not fit into `size` bytes, or the name lies under ".invalid" (such names are never
// looked up). Thread-safe.
bool ResolveIPv4(const char *name, char *out, size_t size);

// True when `text` is a strict dotted IPv4 address ("a.b.c.d" and nothing else).
bool IsDottedIPv4(const char *text);

// The IPv4 address that a device's address text stands for, written terminated into `out`: the text
// itself when it is a dotted IPv4 address, else its first IPv4 address (ResolveIPv4). False, with
// `out` untouched, as ResolveIPv4 answers.
bool DeviceAddressIPv4(const char *text, char *out, size_t size);

// A test resolver: the dotted IPv4 text for a name, or an empty text for "not found". While one is
// installed, ResolveIPv4 asks it instead of the system resolver. An empty function restores the
// system resolver.
using ResolverForTests = std::function<std::string(const std::string &name)>;
void SetResolverForTests(ResolverForTests resolver);

}  // namespace tavro
