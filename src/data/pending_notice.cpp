/*
 * Queues error lines under a mutex until Raise passes them to the host.
 */
#include "data/pending_notice.h"

#include "data/data_center.h"

namespace tavro {

void PendingNotice::Hold(const QString &text) {
    if (text.isEmpty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.append(text);
    m_held.store(true, std::memory_order_release);
}

void PendingNotice::Raise() {
    if (!m_held.load(std::memory_order_acquire)) return;
    QStringList notices;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taking the lines out first lets the host's callback call Hold without meeting a locked
        // mutex.
        notices.swap(m_texts);
        m_held.store(false, std::memory_order_release);
    }
    for (const QString &notice : notices) NotifyHostErrorLine(notice);
}

}  // namespace tavro
