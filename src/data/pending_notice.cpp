#include "data/pending_notice.h"

#include "data/data_center.h"

namespace tavro {

void PendingNotice::Hold(const QString &text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text = text;
    m_held.store(true, std::memory_order_release);
}

void PendingNotice::Raise() {
    if (!m_held.load(std::memory_order_acquire)) return;
    QString notice;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_text.isEmpty()) return;
        notice.swap(m_text);
        m_held.store(false, std::memory_order_release);
    }
    NotifyHostErrorLine(notice);
}

}  // namespace tavro
