/*
 * Gives a module its thread, its inbox and its store of messages that wait for something. Enqueue
 * copies a message into the inbox and wakes run, where ProcessMessage takes one at a time and
 * passes it to a handler by kind, or straight to HandleMessage when the module routes all. Send
 * numbers a request and keeps a copy as pending; the reply with that number takes the copy out,
 * and both go to HandleResponse. Inbox, pending and parked messages have a mutex each, let go
 * before a handler runs.
 */
#include "common/process_base.h"

#include <QDebug>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/thread_util.h"
#include "common/write_log_thread.h"

namespace {
constexpr int kDefaultStopWaitMs = 5000;
}  // namespace

CProcessBase::CProcessBase(CProcessBase *owner, bool routeAll) : m_owner(owner), m_routeAll(routeAll) {
    std::memset(&m_working, 0, sizeof m_working);
}

CProcessBase::~CProcessBase() {
    // Owners stop and join a module before deleting it; this is the last guard against deleting a
    // running thread, which the framework does not allow.
    if (isRunning()) {
        RequestStop();
        tavro::JoinThread(this, QStringLiteral("module"));
    }
    {
        tavro::MutexLock lock(&m_inboxMutex);
        m_inbox.clear();
    }
    {
        tavro::MutexLock lock(&m_pendingMutex);
        m_pending.clear();
    }
    {
        tavro::MutexLock lock(&m_parkedMutex);
        m_parked.clear();
    }
}

// The stop flag is cleared first, otherwise a module stopped earlier would leave its loop at once.
void CProcessBase::StartThread(int priority) {
    m_stop.store(false, std::memory_order_release);
    start(static_cast<QThread::Priority>(priority));
}

void CProcessBase::RequestStop() {
    {
        // Set under the inbox lock: the loop, which sleeps until a message or the stop comes,
        // cannot miss the wake between its check and its wait.
        tavro::MutexLock lock(&m_inboxMutex);
        m_stop.store(true, std::memory_order_release);
    }
    m_inboxWake.SignalAll();
}

// The wait covers the rest of a handler in progress, since the loop reads the flag only between
// messages. An argument of -1 means 5000 ms.
void CProcessBase::StopThread(int ms) {
    RequestStop();
    int waitMs = ms == -1 ? kDefaultStopWaitMs : ms;
    if (!tavro::WaitThread(this, waitMs)) {
        qCWarning(lcTavroClient).noquote() << "module thread did not stop within" << waitMs << "ms";
        CWriteLogThread::Log(QStringLiteral("A module thread did not stop within %1 ms").arg(waitMs));
        QThread::exit(0);
    }
}

int32_t CProcessBase::HandleMessage(ModuleMsg *) { return 0; }
// Answering 0 here also means that ProcessMessage sends no reply for the request.
int32_t CProcessBase::HandleRequest(ModuleMsg *) { return 0; }
int32_t CProcessBase::HandleNotify(ModuleMsg *) { return 0; }
int32_t CProcessBase::HandleResponse(ModuleMsg *, ModuleMsg *) { return 0; }

int32_t CProcessBase::Enqueue(const ModuleMsg &msg) {
    {
        tavro::MutexLock lock(&m_inboxMutex);
        m_inbox.push_back(msg);
    }
    m_inboxWake.Signal();
    return 0;
}

// A null target means the owner; with neither, -1 comes back before anything is numbered or
// stored. A request's sequence number is written into the caller's own message.
int32_t CProcessBase::Send(ModuleMsg &msg, CProcessBase *target) {
    CProcessBase *to = target != nullptr ? target : m_owner;
    if (to == nullptr) return -1;
    if (msg.msg.kind == LOT_Kind_Request) {
        msg.msg.seq = NextSequence();
        // Stored before the message is queued: the target's thread may answer at once, and a reply
        // that finds no pending entry is dropped.
        AddPendingRequest(msg);
    }
    to->Enqueue(msg);
    return 0;
}

void CProcessBase::AddPendingRequest(const ModuleMsg &msg) {
    tavro::MutexLock lock(&m_pendingMutex);
    m_pending[msg.msg.seq] = msg;
}

// Find and erase share one lock, so a second reply with the same number finds nothing.
bool CProcessBase::TakePendingRequest(int32_t seq, ModuleMsg *out) {
    tavro::MutexLock lock(&m_pendingMutex);
    auto it = m_pending.find(seq);
    if (it == m_pending.end()) return false;
    if (out != nullptr) *out = it->second;
    m_pending.erase(it);
    return true;
}

int32_t CProcessBase::ParkMessage(const ModuleMsg &msg) {
    // fetch_add gives the old value: a counter at 4 yields id 5, and threads parking at the same
    // moment get different ids.
    int32_t id = m_parkCounter.fetch_add(1) + 1;
    tavro::MutexLock lock(&m_parkedMutex);
    m_parked[id] = msg;
    return id;
}

int32_t CProcessBase::TakeParkedMessage(int32_t parkId, ModuleMsg *out) {
    tavro::MutexLock lock(&m_parkedMutex);
    auto it = m_parked.find(parkId);
    if (it == m_parked.end()) return -1;
    if (out != nullptr) *out = it->second;
    m_parked.erase(it);
    return 0;
}

// Code, sequence number and parameters are carried over, and the addresses swap: a request from 6
// to 2 is answered from 2 to 6. The output must be another record than the request, whose src is
// read after the output's src is written.
void CProcessBase::MakeReply(const ModuleMsg &request, ModuleMsg *out, int32_t result) {
    *out = request;
    out->msg.kind = LOT_Kind_Reply;
    out->msg.result = result;
    out->src = request.dst;
    out->dst = request.src;
}

int32_t CProcessBase::NextSequence() { return m_seqCounter.fetch_add(1) + 1; }

int32_t CProcessBase::ProcessMessage() {
    {
        tavro::MutexLock lock(&m_inboxMutex);
        // 1 tells run that the inbox was empty; 0 means a message was taken, whatever its handler
        // answered.
        if (m_inbox.empty()) return 1;
        // Working on a copy frees the inbox lock, so a handler can queue to its own module. The
        // next message overwrites the copy.
        m_working = m_inbox.front();
        m_inbox.pop_front();
    }
    if (m_routeAll) {
        HandleMessage(&m_working);
        return 0;
    }
    switch (m_working.msg.kind) {
        case LOT_Kind_Request: {
            int32_t result = HandleRequest(&m_working);
            // The reply travels through the owner, with the requester as its destination.
            if (result != 0 && m_owner != nullptr) {
                ModuleMsg reply;
                MakeReply(m_working, &reply, result);
                m_owner->Enqueue(reply);
            }
            break;
        }
        case LOT_Kind_Reply: {
            ModuleMsg request;
            if (TakePendingRequest(m_working.msg.seq, &request)) HandleResponse(&m_working, &request);
            break;
        }
        case LOT_Kind_Notify: HandleNotify(&m_working); break;
        default: break;
    }
    return 0;
}

void CProcessBase::run() {
    tavro::LibraryThreadScope scope(this);
    while (!m_stop.load(std::memory_order_acquire)) {
        // The stop flag is read again before the next message, so a stop leaves the rest of the
        // inbox unhandled.
        if (ProcessMessage() == 0) continue;
        // Idle: sleep until a message or the stop arrives, and take it at once.
        tavro::MutexLock lock(&m_inboxMutex);
        while (m_inbox.empty() && !m_stop.load(std::memory_order_acquire)) m_inboxWake.Wait(&m_inboxMutex);
    }
}

size_t CProcessBase::InboxSize() {
    tavro::MutexLock lock(&m_inboxMutex);
    return m_inbox.size();
}

size_t CProcessBase::PendingCount() {
    tavro::MutexLock lock(&m_pendingMutex);
    return m_pending.size();
}

size_t CProcessBase::ParkedCount() {
    tavro::MutexLock lock(&m_parkedMutex);
    return m_parked.size();
}
