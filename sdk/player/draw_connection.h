// The X connections the painters draw through, apart from the process's shared one, so that no
// port's drawing waits for another's requests or round trips.
//
// A painter acquires a connection when it binds to a window: while fewer than MaxConnections() are
// open, a new one of its own; beyond that, the open connection that serves the fewest painters (an
// X server takes a limited number of clients, 256 by default). A connection closes when its last
// painter lets it go.
//
// Each connection has a thread that reads its events and errors and hands them to the windows
// watched on it. What a painter needs to know of its window (size, depth, visual, whether it is
// viewable, whether it is gone) is asked once, when it starts to watch the window, without waiting:
// the two questions go out on this connection with a message to ourselves behind them, and the
// thread takes their answers when an event sent after them arrives, so no thread ever waits for
// another's round trip. From then on the window's structure events (size, mapping, visibility,
// stacking parent, destruction) keep that knowledge up to date; a window that was mapped or
// reparented, or whose drawing failed, is asked about again the same way.
// A drawing request is done when any event that the server sent after it arrives: the MIT-SHM
// completion of a shared-memory put, or, for a plain put, a message the connection sends itself
// right behind it. So a painter never asks the server a question per picture; it only waits for the
// answer to its own request, and each request has at most one such answer outstanding.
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
union _XEvent;
struct xcb_connection_t;

namespace tavro_sim {
class ParkedTask;
}

namespace tavro_player {

class CDrawConnection {
public:
    // What is known of a watched window.
    struct WindowFacts {
        bool known = false;     // the first answer came
        bool gone = false;      // destroyed, or the server knows no such window
        bool viewable = false;  // mapped, and its ancestors too
        bool drawable = false;  // an InputOutput window
        int width = 0;
        int height = 0;
        int depth = 0;
        unsigned long visualId = 0;
        uint64_t answers = 0;  // questions answered so far
    };
    // A window as one painter sees it on the connection.
    struct Watch {
        unsigned long window = 0;
        WindowFacts facts;
        // Questions about the window: asked so far, and the one under way.
        uint64_t questions = 0;
        bool asking = false;
        bool askAgain = false;  // a mapping, a new parent or a failure came after the question under way
        bool attributesDue = false;
        bool geometryDue = false;
        unsigned int attributesSequence = 0;
        unsigned int geometrySequence = 0;
        unsigned long askFence = 0;  // the serial of the message behind the questions
        bool pending = false;        // a drawing request is under way
        unsigned long serial = 0;    // its serial
        bool failed = false;         // the server refused it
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

    // Watches the window's structure events and asks about it; the watch stays valid until RemoveWatch.
    Watch *AddWatch(unsigned long window);
    void RemoveWatch(Watch *watch);
    // What is known of the window now; never waits for the server.
    WindowFacts Facts(const Watch *watch) const;
    // Asks about the window again, without waiting for the answer, unless a question is under way
    // (then the next one goes out once that is answered, by Refresh). The number of the answer that
    // will reflect everything the server did before this call; `sent` tells whether a question left.
    uint64_t Ask(Watch *watch, bool *sent);
    // Sends the question that is due (a mapping or a new parent came since the last answer, or Ask
    // found one under way); true when it sent one. Never waits.
    bool Refresh(Watch *watch);
    // Waits until the window's first answer came, for at most the time given.
    bool AwaitFacts(Watch *watch, std::chrono::milliseconds wait);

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
    // Sends the questions about the watch's window, which has none under way; the caller holds no lock.
    void SendQuestions(Watch *watch);
    // Takes the answers whose requests the server had handled when it sent the event with the
    // serial given, then the event itself; under m_mutex.
    void TakeAnswers(Watch &watch, unsigned long handled);
    void ApplyEvent(Watch &watch, const union _XEvent &event);

    _XDisplay *m_display = nullptr;
    xcb_connection_t *m_xcb = nullptr;  // the same connection, for the questions
    unsigned long m_ownWindow = 0;      // receives the fences and the stop message
    unsigned long m_messageAtom = 0;
    bool m_sharedMemory = false;
    std::shared_ptr<tavro_sim::ParkedTask> m_reader;  // on one of the player's kept threads

    std::mutex m_selectMutex;  // orders the event selections of AddWatch and RemoveWatch
    mutable std::mutex m_mutex;
    std::list<Watch> m_watches;
    std::vector<unsigned long> m_errors;  // serials of the last failed requests
    size_t m_nextError = 0;
    bool m_stopping = false;
    bool m_refused = false;
};

}  // namespace tavro_player
