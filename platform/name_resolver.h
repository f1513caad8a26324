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

// A test resolver: the dotted IPv4 text for a name, or an empty text for "not found". While one is
// installed, ResolveIPv4 asks it instead of the system resolver. An empty function restores the
// system resolver.
using ResolverForTests = std::function<std::string(const std::string &name)>;
void SetResolverForTests(ResolverForTests resolver);

}  // namespace tavro
