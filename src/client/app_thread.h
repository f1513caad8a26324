// CAppThread: the dispatcher. It posts the fronts' messages into the bus and turns every reply and
// notification that comes back into a call on a front or a host event. Its destructor runs the
// library's shutdown chain.
#pragma once

#include <QThread>
#include <atomic>
#include <functional>

#include "common/logic_message.h"

class CAppThread : public QThread {
public:
    CAppThread();            // builds the bus and every module, then starts the dispatcher
    ~CAppThread() override;  // the shutdown chain

    // The entry of every front: a request is registered as pending (its sequence number is written
    // into `msg`) and the message goes to the bus. Does nothing once the bus is gone.
    static int32_t PostRequest(LogicMessage &msg);
    // The bus's callback for messages addressed to the host side.
    static int32_t OnLogicMessage(ModuleMsg *msg, void *user);

    // Sets the stop flag and waits for the thread without a time limit.
    void Stop();
    void DispatchMsg(LogicMessage &msg);

    // Test seam: called on the dispatcher after each message has been dispatched.
    using DispatchObserver = std::function<void(const LogicMessage &)>;
    static void SetDispatchObserverForTests(DispatchObserver observer);
    // Test seam: called with each message PostRequest hands to the bus (its sequence number set),
    // on the posting thread, just before it goes.
    using PostObserver = std::function<void(const LogicMessage &)>;
    static void SetPostObserverForTests(PostObserver observer);

protected:
    void run() override;

private:
    void DispatchReply(LogicMessage &reply);
    void DispatchNotify(LogicMessage &msg);
    // At the stop, after the modules are gone: indexes the files of the closed-file reports the
    // dispatcher did not get to; every other message left is dropped.
    static void IndexClosedRecordFiles();

    std::atomic<bool> m_stop{false};
};
