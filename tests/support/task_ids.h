// The threads of the test process, by the kernel's ids.
//
// A thread that has just been joined may still be listed under /proc/self/task for a moment while the
// kernel finishes its exit, so a count taken once may hold a thread that is already gone. Tests
// compare sets of ids instead: the threads a step started are the ids that were not there before it.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace tavro_test {

// The ids of the process's threads now.
inline std::set<pid_t> TaskIds() {
    std::set<pid_t> ids;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            ids.insert(static_cast<pid_t>(std::stol(name)));
    }
    return ids;
}

// The threads running now that `before` does not hold.
inline std::vector<pid_t> StartedSince(const std::set<pid_t> &before) {
    const std::set<pid_t> now = TaskIds();
    std::vector<pid_t> started;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(started));
    return started;
}

// The names of the library's threads ("tavro-<role>") running now. A thread that has just been
// joined may still be among them for a moment: a test that wants none waits for none to be left.
inline std::vector<std::string> LibraryThreadNames() {
    std::vector<std::string> names;
    for (pid_t id : TaskIds()) {
        std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("tavro-", 0) == 0) names.push_back(name);
    }
    return names;
}

// Their names, for a failure's message.
inline std::string TaskNames(const std::vector<pid_t> &ids) {
    std::string names;
    for (pid_t id : ids) {
        std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string name;
        std::getline(comm, name);
        names += " " + name;
    }
    return names;
}

}  // namespace tavro_test
