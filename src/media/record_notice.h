// What the host learns about local recording that cannot go on: a recording file that a failed
// write ended, and recording roots without room. Both travel as notification 12 to the host side,
// where the live-video front raises them as host event (7, 0), an error line with a text.
#pragma once

#include <QString>
#include <cstdint>

struct LogicMessage;

namespace tavro {

// A disk-full notification that comes later than this after the one before begins a new episode;
// the storage thread repeats it every turn (about two seconds) while no root has room.
constexpr int64_t kDiskFullEpisodeGapMs = 10000;

// Posts notification 12 with `text` (the error line of a recording file that could not be written)
// to the host side's queue. Callable on any thread, also under a library lock: the host hears of
// it on the dispatcher.
void PostRecordFailure(const QString &text);

// The live-video front's handling of notification 12, on the dispatcher: a text is raised as it is;
// without one (the storage thread found no recording root with room above its reserve) the host is
// told once per episode.
void OnRecordDiskNotice(const LogicMessage &msg);

}  // namespace tavro
