// A small HTTP server on 127.0.0.1 for tests, on a thread of its own: it records the path of every
// request and answers each with 200 (an empty body), with an error status, or not at all (the
// request is held open until the client gives up or the server stops). Each answer closes its
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_tcp_server.h"

namespace tavro_test {

class LoopbackHttpServer : public LoopbackTcpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer() override;

    // "http://127.0.0.1:<port>/"
    std::string BaseUrl() const;

    // How requests from now on are answered.
    void AnswerOk() { m_status.store(200); }
    void AnswerStatus(int status) { m_status.store(status); }
    void Hold() { m_status.store(0); }

    std::vector<std::string> Paths();
    size_t Requests();
    // True once `count` requests have arrived.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    void OnReceived(Connection &connection) override;

    std::atomic<int> m_status{200};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_paths;
};

}  // namespace tavro_test
