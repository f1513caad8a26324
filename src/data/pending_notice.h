// Error lines held back for the host until the code that met them may raise them.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>

namespace tavro {

// A store that fails to open its database while it is being made cannot raise the (7, 0) host
// event at once: the host may call back into the store from the event, which must not find it
// half-built. The store holds the text here and raises it from its accessor afterwards, once.
// Code that runs under a store's lock holds its lines the same way.
class PendingNotice {
public:
    // Adds a line; lines held before are kept and raised first.
    void Hold(const QString &text);
    // Raises every held line as host event (7, 0), in the order held, and forgets them.
    void Raise();

private:
    std::mutex m_mutex;
    QStringList m_texts;
    // Lets the accessor's every call skip the mutex while nothing is held.
    std::atomic<bool> m_held{false};
};

}  // namespace tavro
