/*
 * Turns the bytes gathered for a connection into a recorded path and an answer without a body. The
 * paths are shared with the test's threads under a mutex; the status is atomic, so it can change
 * while the server runs.
 */
#include "support/loopback_http_server.h"

namespace tavro_test {

namespace {

constexpr size_t kMaxHead = 16 * 1024;

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() { Start(); }

// Stopped here, while the members and the override that the server's thread uses still exist.
LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

std::string LoopbackHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/"; }

std::vector<std::string> LoopbackHttpServer::Paths() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths;
}

size_t LoopbackHttpServer::Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.size();
}

bool LoopbackHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] { return m_paths.size() >= count; });
}

void LoopbackHttpServer::OnReceived(Connection &connection) {
    // A head whose empty line lies beyond this limit is neither recorded nor answered.
    if (connection.received.size() > kMaxHead) connection.received.resize(kMaxHead);
    // One request per connection: its head ends with an empty line.
    if (connection.answered > 0 || connection.received.find("\r\n\r\n") == std::string::npos) return;
    connection.answered = 1;
    // "GET /path HTTP/1.1"
    const std::string &head = connection.received;
    const size_t first = head.find(' ');
    const size_t second = first == std::string::npos ? first : head.find(' ', first + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives two characters from 4: "/a".
    // Without two spaces an empty path is recorded.
    const std::string path = second == std::string::npos ? std::string() : head.substr(first + 1, second - first - 1);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths.push_back(path);
    }
    m_arrived.notify_all();
    const int status = m_status.load();
    // The request already counts as answered, so a later AnswerOk() does not release it.
    if (status == 0) return;  // held
    WriteAll(connection.fd, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    connection.done = true;
}

}  // namespace tavro_test
