// An error line held back for the host until the store that met it has been published.
#pragma once

#include <QString>
#include <atomic>
#include <mutex>

namespace tavro {

// A store that fails to open its database while it is being made cannot raise the (7, 0) host
// event at once: the host may call back into the store from the event, which must not find it
// half-built. The store holds the text here and raises it from its accessor afterwards, once.
class PendingNotice {
public:
    void Hold(const QString &text);
    // Raises the held text as host event (7, 0), if there is one, and forgets it.
    void Raise();

private:
    std::mutex m_mutex;
    QString m_text;
    // Lets the accessor's every call skip the mutex while nothing is held.
    std::atomic<bool> m_held{false};
};

}  // namespace tavro
