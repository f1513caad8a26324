// Names of the threads of the SDK stand-ins and of the simulated world: "sim-<role>" (the player
// engine's threads are "player-<role>"), so that per-thread accounts tell them from the library's
// "tavro-" threads. The kernel keeps at most 15 bytes of a name; longer names are cut to it.
#pragma once

#include <pthread.h>

#include <string>

namespace tavro_sim {

constexpr size_t kThreadNameMax = 15;

// Names the calling thread "sim-" + `role`: the first step of the thread's function.
inline void NameThisThread(const std::string &role) {
    std::string name = "sim-" + role;
    if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace tavro_sim
