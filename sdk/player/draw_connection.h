// The X connections the painters draw through, apart from the process's shared one, so that no
// port's drawing waits for another's requests or round trips.
//
// A painter acquires a connection when it binds to a window: while fewer than MaxConnections() are
// open, a new one of its own; beyond that, the open connection that serves the fewest painters (an
// X server takes a limited number of clients, 256 by default). A connection closes when its last
// painter lets it go.
//
// Each connection has a thread that reads its events and errors and hands them to the windows
// watched on it: the structure changes of a window (size, position, mapping, stacking parent,
// destruction), and whether a drawing request was handled or failed. A drawing request is done
// when any event that the server sent after it arrives: the MIT-SHM completion of a shared-memory
// put, or, for a plain put, a message the connection sends itself right behind it. So a painter
// never asks the server a question per picture; it only waits for the answer to its own request,
// and each request has at most one such answer outstanding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct _XDisplay;

namespace tavro_player {

class CDrawConnection {
public:
    // A window as one painter sees it on the connection.
    struct Watch {
        unsigned long window = 0;
        uint64_t changes = 0;  // structure events seen for the window
        bool destroyed = false;
        bool pending = false;      // a drawing request is under way
        unsigned long serial = 0;  // its serial
        bool failed = false;       // the server refused it
        std::condition_variable done;
    };
    enum class Outcome { Drawn, Failed, TimedOut };

    // A connection for one more painter; null without an X display.
    static std::shared_ptr<CDrawConnection> Acquire();
    static int MaxConnections();

    ~CDrawConnection();
    CDrawConnection(const CDrawConnection &) = delete;
    CDrawConnection &operator=(const CDrawConnection &) = delete;

    _XDisplay *XDisplay() const { return m_display; }
    // Whether the server offers MIT-SHM and no attach on this connection failed yet.
    bool SharedMemory() const;
    // Marks MIT-SHM as unusable here (an attach failed: a server on another host).
    void RefuseSharedMemory();

    // Watches the window's structure events; the watch stays valid until RemoveWatch.
    Watch *AddWatch(unsigned long window);
    void RemoveWatch(Watch *watch);
    // The number of structure events seen for the window, and whether it was destroyed.
    void WindowState(const Watch *watch, uint64_t *changes, bool *destroyed);

    // Sends a drawing request into the watched window and waits for the server to handle it.
    // `send` runs with the connection locked and sends exactly one request; `fence` follows it with
    // a message to ourselves, for requests that bring no event of their own. A request still under
    // way from before is waited for first; if it does not end within the time, nothing is sent.
    Outcome Draw(Watch *watch, const std::function<void()> &send, bool fence, std::chrono::milliseconds wait);
    // Waits until no request of the watch is under way, for at most the time given.
    bool Settle(Watch *watch, std::chrono::milliseconds wait);

    // Whether a request with a serial in [first, end) failed; call after XSync, which collects them.
    bool RequestsFailed(unsigned long first, unsigned long end);

private:
    CDrawConnection() = default;
    bool Start();
    void Run();
    static void OnError(void *user, unsigned long serial, int errorCode);
    // Queues a message of the kind (fence or stop) to our own window; the caller flushes.
    void SendOwnMessage(long kind);

    _XDisplay *m_display = nullptr;
    unsigned long m_ownWindow = 0;  // receives the fences and the stop message
    unsigned long m_messageAtom = 0;
    bool m_sharedMemory = false;
    std::thread m_reader;

    std::mutex m_selectMutex;  // orders the event selections of AddWatch and RemoveWatch
    mutable std::mutex m_mutex;
    std::list<Watch> m_watches;
    std::vector<unsigned long> m_errors;  // serials of the last failed requests
    size_t m_nextError = 0;
    bool m_stopping = false;
    bool m_refused = false;
};

}  // namespace tavro_player
