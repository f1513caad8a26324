// The TCP side that the loopback test servers share: a listening socket on 127.0.0.1 at a free port
// and a thread of its own that accepts connections and hands what each one sends to the server's
// OnReceived. A server calls Start in its constructor and Stop first thing in its destructor, so
// that the thread never calls into a server being destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace tavro_test {

class LoopbackTcpServer {
public:
    LoopbackTcpServer(const LoopbackTcpServer &) = delete;
    LoopbackTcpServer &operator=(const LoopbackTcpServer &) = delete;

    bool Listening() const { return m_listen >= 0; }
    uint16_t Port() const { return m_port; }
    // The connections accepted so far.
    size_t Accepted() const { return m_accepted.load(); }

    // A socket bound to 127.0.0.1 at a free port (listening when asked); -1 on failure.
    static int BindLoopback(uint16_t *port, bool listening);
    static void WriteAll(int fd, const std::string &text);

protected:
    struct Connection {
        int fd;
        size_t index;          // in the order of acceptance, from 0
        std::string received;  // what arrived and the server has not taken yet
        size_t answered = 0;   // for the server's own count
        bool done = false;     // set by the server (or when the peer closed): the connection closes
    };

    LoopbackTcpServer() = default;
    virtual ~LoopbackTcpServer();
    void Start();
    void Stop();
    // On the server's thread, after new bytes were appended to `connection.received`.
    virtual void OnReceived(Connection &connection) = 0;

private:
    void Serve();

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<size_t> m_accepted{0};
    std::thread m_thread;
};

}  // namespace tavro_test
