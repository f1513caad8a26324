// The player engine's kept threads: the port workers and the X event readers of the drawing pool
// run on them, and a thread whose work ended waits, named "player-parked", for the next work of
// either kind (sim/thread_park.h).
#pragma once

#include "sim/thread_park.h"

namespace tavro_player {

tavro_sim::ThreadPark &PlayerThreads();

}  // namespace tavro_player
