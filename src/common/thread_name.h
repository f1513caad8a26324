// Names of the library's threads. Every thread the library starts is called "tavro-<role>", so
// that a profile, a debugger or /proc/<pid>/task/<tid>/comm tells it from the threads of the
// framework, of the players and of the host.
#pragma once

#include <cstddef>
#include <string>

class QThread;

namespace tavro {

// The kernel keeps at most this many bytes of a thread's name; longer names are cut to it.
constexpr size_t kThreadNameMax = 15;
constexpr const char kThreadNamePrefix[] = "tavro-";

// "tavro-" + role, cut to kThreadNameMax bytes.
std::string LibraryThreadName(const std::string &role);

// Names a QThread; the framework gives the object's name to the OS thread when it starts, so this
// comes before start() (and holds for every later start of the same object).
void NameThread(QThread *thread, const std::string &role);

// Names the calling thread, for threads that are not QThreads: the first step of their function.
void NameThisThread(const std::string &role);

}  // namespace tavro
