// Helpers for the library's threads: step traces and the join that precedes every delete.
#pragma once

#include <QString>

class QThread;

namespace tavro {

// Debug line of a long step: the text followed by a "yyyy-MM-dd hh:mm:ss.zzz " time stamp.
void TraceStep(const char *text);

// Waits up to `ms` (scaled by the clock seam) for the thread to end. Returns true when it ended.
bool WaitThread(QThread *thread, int64_t ms);

// Waits for the thread to end without a limit, writing a log line each time a further 5000 ms pass,
// so that a thread object is never destroyed while its thread runs.
void JoinThread(QThread *thread, const QString &name);

}  // namespace tavro
