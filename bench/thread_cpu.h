// The CPU time of every thread of this process, by thread name, for benchmarks that split the
// process's CPU between the library's threads and others.
#pragma once

#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tavro_bench {

// The CPU time of one thread of this process, to the nanosecond: the kernel's CPU clock of a
// thread id (what pthread_getcpuclockid gives for a thread of one's own).
inline double ThreadCpuSeconds(int tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3 | 6u);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct ThreadCpu {
    std::string name;  // as the kernel keeps it: at most 15 characters
    double seconds = 0;
};

// Every thread of the process now, from /proc/self/task.
inline std::vector<ThreadCpu> ThreadCpuTimes() {
    std::vector<ThreadCpu> threads;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        ThreadCpu thread;
        if (!std::getline(comm, thread.name)) continue;
        thread.seconds = ThreadCpuSeconds(std::stoi(task.path().filename().string()));
        threads.push_back(thread);
    }
    return threads;
}

// The name of this program's main thread, which threads started without a name of their own
// carry too.
inline std::string ProgramThreadName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Whose a thread is, by the prefix of its name (docs/threads.md).
enum class ThreadOwner {
    kLibrary,    // "tavro-": the library's own threads
    kPlayer,     // "player-": the player engine's threads (decoding, drawing), part of the library's
    kSimulated,  // "sim-": the simulated devices and the SDK stand-ins; their stream threads carry
                 // the library's data callbacks into the players
    kOther,      // the program's own threads, the framework's and the OpenGL driver's
};

inline ThreadOwner OwnerOf(const std::string &name) {
    const auto starts = [&](const char *prefix) { return name.rfind(prefix, 0) == 0; };
    if (starts("tavro-")) return ThreadOwner::kLibrary;
    if (starts("player-")) return ThreadOwner::kPlayer;
    if (starts("sim-")) return ThreadOwner::kSimulated;
    return ThreadOwner::kOther;
}

// The library's threads are its own and the player engine's.
inline bool IsLibrary(ThreadOwner owner) { return owner == ThreadOwner::kLibrary || owner == ThreadOwner::kPlayer; }

// The CPU seconds of the process's threads now, by owner.
struct CpuByOwner {
    double library = 0;  // "tavro-" only
    double player = 0;
    double simulated = 0;
    double other = 0;
    // Every thread of the library: its own and the player engine's.
    double LibraryTotal() const { return library + player; }
};

inline CpuByOwner ThreadCpuByOwner() {
    CpuByOwner cpu;
    for (const ThreadCpu &thread : ThreadCpuTimes()) {
        switch (OwnerOf(thread.name)) {
            case ThreadOwner::kLibrary: cpu.library += thread.seconds; break;
            case ThreadOwner::kPlayer: cpu.player += thread.seconds; break;
            case ThreadOwner::kSimulated: cpu.simulated += thread.seconds; break;
            case ThreadOwner::kOther: cpu.other += thread.seconds; break;
        }
    }
    return cpu;
}

}  // namespace tavro_bench
