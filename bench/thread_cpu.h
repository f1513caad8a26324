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

}  // namespace tavro_bench
