/*
 * Cuts each connection's byte stream into JSON objects, keeps them for the test and plays back the
 * scripted replies. OnReceived runs on the server thread and adds to the message list; Messages
 * and WaitForMessages read it under the same mutex. The scripts are in place before Start and do
 * not change afterwards, so they are read without a lock.
 */
#include "support/loopback_upload_server.h"

#include <unistd.h>

#include <algorithm>

namespace tavro_test {

namespace {

constexpr auto kSplitPause = std::chrono::milliseconds(50);

// The length of the first complete JSON object at the start of `text`, or 0.
size_t ObjectLength(const std::string &text) {
    // Braces inside strings do not count: {"a":"}"} gives 9, not 7. An object still incomplete
    // gives 0, and its bytes wait for the next recv.
    int depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') inString = true;
        if (c == '{') ++depth;
        if (c == '}' && --depth == 0) return i + 1;
    }
    return 0;
}

}  // namespace

LoopbackUploadServer::LoopbackUploadServer(std::vector<UploadScript> scripts) : m_scripts(std::move(scripts)) {
    Start();
}

LoopbackUploadServer::~LoopbackUploadServer() { Stop(); }

uint16_t LoopbackUploadServer::ClosedPort() {
    uint16_t port = 0;
    // Bound without listening and closed again, so the number was free a moment ago; 0 when the
    // bind failed.
    const int fd = BindLoopback(&port, false);
    if (fd >= 0) close(fd);
    return port;
}

std::vector<std::string> LoopbackUploadServer::Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

size_t LoopbackUploadServer::Connections() { return Accepted(); }

bool LoopbackUploadServer::WaitForMessages(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
}

void LoopbackUploadServer::OnReceived(Connection &client) {
    // One recv can carry several objects, so this goes on until only an incomplete tail is left.
    for (size_t length = ObjectLength(client.received); length > 0; length = ObjectLength(client.received)) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(client.received.substr(0, length));
        }
        m_arrived.notify_all();
        client.received.erase(0, length);
        // After a CloseAfter reply, further objects already received are still recorded but get no
        // answer.
        if (m_scripts.empty() || client.done) continue;
        // With two scripts, the connection with index 5 gets min(5, 1), script 1.
        const UploadScript &script = m_scripts[std::min(client.index, m_scripts.size() - 1)];
        if (script.empty()) continue;
        const UploadReply &reply = script[std::min(client.answered, script.size() - 1)];
        ++client.answered;
        switch (reply.kind) {
            case UploadReply::Line: WriteAll(client.fd, reply.text + "\r\n"); break;
            case UploadReply::NoLineEnd: WriteAll(client.fd, reply.text); break;
            case UploadReply::Split:
                WriteAll(client.fd, reply.text);
                // Gives the client time to read the first part by itself. The server thread sleeps
                // here, so other connections wait too.
                std::this_thread::sleep_for(kSplitPause);
                WriteAll(client.fd, reply.second);
                break;
            case UploadReply::CloseAfter:
                WriteAll(client.fd, reply.text + "\r\n");
                client.done = true;
                break;
            case UploadReply::Never: break;
        }
    }
}

}  // namespace tavro_test
