// CProcessBase: the thread base of every bus module. Each module takes one message at a time from
// its FIFO inbox and calls the handler for the message's kind; requests it sends wait as pending
// copies until their replies come, and messages it must finish later are parked under an id.
#pragma once

#include <QThread>
#include <atomic>
#include <deque>
#include <map>

#include "common/logic_message.h"
#include "common/mutex.h"

class CProcessBase : public QThread {
public:
    // `owner` is the module that routes what this one sends without a target: the bus.
    CProcessBase(CProcessBase *owner, bool routeAll);
    ~CProcessBase() override;

    // Starts the module loop at the given framework priority (7: inherit the caller's).
    virtual void StartThread(int priority);
    // Sets the stop flag and waits up to `ms` for the loop to end (-1: 5000 ms). On time-out the
    // thread's event loop is told to exit and the call returns; the loop ends at its next check.
    virtual void StopThread(int ms);

    virtual int32_t HandleMessage(ModuleMsg *msg);
    virtual int32_t HandleRequest(ModuleMsg *msg);
    virtual int32_t HandleNotify(ModuleMsg *msg);
    virtual int32_t HandleResponse(ModuleMsg *reply, ModuleMsg *request);

    // Appends a copy at the tail of this module's inbox and wakes the loop.
    int32_t Enqueue(const ModuleMsg &msg);
    // Sends a message to `target`, or to the owner (the bus) when no target is given. A request
    // first gets this module's next sequence number and is kept as pending.
    int32_t Send(ModuleMsg &msg, CProcessBase *target = nullptr);

    void AddPendingRequest(const ModuleMsg &msg);
    // Moves the pending request of the sequence number into `out` (may be null); false when none is
    // pending.
    bool TakePendingRequest(int32_t seq, ModuleMsg *out);
    int32_t ParkMessage(const ModuleMsg &msg);
    int32_t TakeParkedMessage(int32_t parkId, ModuleMsg *out);
    static void MakeReply(const ModuleMsg &request, ModuleMsg *out, int32_t result);
    int32_t NextSequence();

    // One pass of the loop: 1 when the inbox was empty, else 0.
    int32_t ProcessMessage();

    // The library's stop has begun, before the bus thread ends: a module that takes news from
    // outside the library (a vendor SDK's callbacks) stops taking it, so that nothing more is posted
    // to a bus that is stopping. The base takes none.
    virtual void EndOutsideNews() {}

    // The bus that routes this module's messages; set by a bus that is given ready-made modules.
    void AttachOwner(CProcessBase *owner) { m_owner = owner; }

    bool StopRequested() const { return m_stop.load(std::memory_order_acquire); }
    size_t InboxSize();
    size_t PendingCount();
    size_t ParkedCount();

protected:
    void run() override;
    // Sets the stop flag and wakes the loop.
    void RequestStop();

private:
    std::atomic<bool> m_stop{false};
    CProcessBase *m_owner;
    bool m_routeAll;

    tavro::Mutex m_inboxMutex;
    std::deque<ModuleMsg> m_inbox GUARDED_BY(m_inboxMutex);
    tavro::CondVar m_inboxWake;

    tavro::Mutex m_pendingMutex;
    std::map<int32_t, ModuleMsg> m_pending GUARDED_BY(m_pendingMutex);
    std::atomic<int32_t> m_seqCounter{0};

    tavro::Mutex m_parkedMutex;
    std::map<int32_t, ModuleMsg> m_parked GUARDED_BY(m_parkedMutex);
    std::atomic<int32_t> m_parkCounter{0};

    ModuleMsg m_working;  // the message being handled; lives until its handler returns
};
