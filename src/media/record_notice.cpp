/*
 * Queues recording failures as messages and turns them into host error lines, passing texts
 * through and thinning out textless repeats by tick.
 */
#include "media/record_notice.h"

#include <QByteArray>
#include <atomic>
#include <climits>
#include <cstring>

#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/host_link.h"
#include "common/logic_message.h"
#include "data/data_center.h"

namespace tavro {

namespace {

// Tested before the subtraction below, because now - INT64_MIN would overflow for a tick of 0 or
// more.
constexpr int64_t kNoTick = INT64_MIN;
// Tick of the last disk-full notification.
std::atomic<int64_t> g_lastDiskFullTick{kNoTick};

}  // namespace

void PostRecordFailure(const QString &text) {
    IHostLink *hub = tavro::HostLink().Existing();
    if (hub == nullptr) return;
    LogicMessage msg = MakeLogicMessage(LOT_Notify_RecordDiskFull, LOT_Kind_Notify);
    CopyTextField(msg.text1, text.toLocal8Bit().constData());
    hub->PostMsg(msg);
}

void OnRecordDiskNotice(const LogicMessage &msg) {
    // Bounded by the field's size, so a text without a terminating zero is not read past its end.
    const size_t length = strnlen(msg.text1, sizeof msg.text1);
    if (length > 0) {
        NotifyHostErrorLine(QString::fromLocal8Bit(msg.text1, static_cast<int>(length)));
        return;
    }
    const int64_t now = Clock::TickMs();
    // Stored even when nothing is told, so the gap counts from the previous notice: 0, 2000 and
    // 4000 tell once, 14001 tells again.
    const int64_t last = g_lastDiskFullTick.exchange(now);
    if (last != kNoTick && now - last <= kDiskFullEpisodeGapMs) return;
    NotifyHostErrorLine(QStringLiteral("Recording stopped: no recording root has room above its reserve"));
}

}  // namespace tavro
