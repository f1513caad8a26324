// A TCP server on 127.0.0.1 for the alarm upload tests, on a thread of its own. It cuts what a
// connection sends into messages (one JSON object each) and answers every message as the script
// of its connection says: connection n follows script n (the last script for any later one), and
// its message m gets reply m (the last reply for any later one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_tcp_server.h"

namespace tavro_test {

struct UploadReply {
    enum Kind {
        Line,        // text and "\r\n"
        NoLineEnd,   // text alone
        Split,       // text, a short pause, then second (each written as given)
        CloseAfter,  // text and "\r\n", then the connection is closed
        Never,       // no answer
    };
    Kind kind = Line;
    std::string text;
    std::string second;
};
using UploadScript = std::vector<UploadReply>;

class LoopbackUploadServer : public LoopbackTcpServer {
public:
    explicit LoopbackUploadServer(std::vector<UploadScript> scripts);
    ~LoopbackUploadServer() override;

    // Every message received, in order, and the connections accepted.
    std::vector<std::string> Messages();
    size_t Connections();
    bool WaitForMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // A loopback port that nothing listens on (connections are refused).
    static uint16_t ClosedPort();

private:
    void OnReceived(Connection &connection) override;

    std::vector<UploadScript> m_scripts;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_messages;
};

}  // namespace tavro_test
