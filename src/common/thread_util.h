// Helpers for the library's threads: step traces and the join that precedes every delete.
#pragma once

#include <QString>
#include <functional>

class QThread;

namespace tavro {

// Debug line of a long step: the text followed by a "yyyy-MM-dd hh:mm:ss.zzz " time stamp.
void TraceStep(const char *text);

// Test seam: called with the text of every step trace, on the tracing thread, after the line is
// written. An empty function removes the observer.
using TraceObserver = std::function<void(const char *text)>;
void SetTraceObserverForTests(TraceObserver observer);

// Called by each of the library's threads as the last step of its run: together with the waits
// below it tells race checkers, which cannot see into the framework's join, that everything the
// thread did happens before the wait for it returns.
void ThreadRunEnds(QThread *thread);

// Opens the body of a library thread's run: marks the thread as the library's own and announces
// its end when the body returns.
class LibraryThreadScope {
public:
    explicit LibraryThreadScope(QThread *thread);
    ~LibraryThreadScope();
    LibraryThreadScope(const LibraryThreadScope &) = delete;
    LibraryThreadScope &operator=(const LibraryThreadScope &) = delete;

private:
    QThread *m_thread;
};

// Waits up to `ms` (scaled by the clock seam) for the thread to end. Returns true when it ended.
bool WaitThread(QThread *thread, int64_t ms);

// Waits for the thread to end without a limit, writing a log line each time a further 5000 ms pass,
// so that a thread object is never destroyed while its thread runs.
void JoinThread(QThread *thread, const QString &name);

}  // namespace tavro
