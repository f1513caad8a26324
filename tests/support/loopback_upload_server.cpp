#include "support/loopback_upload_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tavro_test {

namespace {

constexpr auto kSplitPause = std::chrono::milliseconds(50);

int BindLoopback(uint16_t *port, bool listening) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || (listening && listen(fd, 16) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

void WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The length of the first complete JSON object at the start of `text`, or 0.
size_t ObjectLength(const std::string &text) {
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
    m_listen = BindLoopback(&m_port, true);
    if (m_listen < 0 || pipe2(m_wake, O_CLOEXEC) != 0) return;
    m_thread = std::thread([this] { Serve(); });
}

LoopbackUploadServer::~LoopbackUploadServer() {
    if (m_thread.joinable()) {
        const char stop = 's';
        ssize_t ignored = write(m_wake[1], &stop, 1);
        (void)ignored;
        m_thread.join();
    }
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0) close(fd);
}

uint16_t LoopbackUploadServer::ClosedPort() {
    uint16_t port = 0;
    const int fd = BindLoopback(&port, false);
    if (fd >= 0) close(fd);
    return port;
}

std::vector<std::string> LoopbackUploadServer::Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

size_t LoopbackUploadServer::Connections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool LoopbackUploadServer::WaitForMessages(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
}

void LoopbackUploadServer::Answer(Client &client) {
    for (size_t length = ObjectLength(client.pending); length > 0; length = ObjectLength(client.pending)) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(client.pending.substr(0, length));
        }
        m_arrived.notify_all();
        client.pending.erase(0, length);
        if (m_scripts.empty() || client.closed) continue;
        const UploadScript &script = m_scripts[std::min(client.index, m_scripts.size() - 1)];
        if (script.empty()) continue;
        const UploadReply &reply = script[std::min(client.answered, script.size() - 1)];
        ++client.answered;
        switch (reply.kind) {
            case UploadReply::Line: WriteAll(client.fd, reply.text + "\r\n"); break;
            case UploadReply::NoLineEnd: WriteAll(client.fd, reply.text); break;
            case UploadReply::Split:
                WriteAll(client.fd, reply.text);
                std::this_thread::sleep_for(kSplitPause);
                WriteAll(client.fd, reply.second);
                break;
            case UploadReply::CloseAfter:
                WriteAll(client.fd, reply.text + "\r\n");
                client.closed = true;
                break;
            case UploadReply::Never: break;
        }
    }
}

void LoopbackUploadServer::Serve() {
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const Client &c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                clients.push_back(Client{fd, m_connections++, 0, {}, false});
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Client &c = clients[i - 2];
            char buffer[4096];
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                c.closed = true;
                continue;
            }
            c.pending.append(buffer, static_cast<size_t>(n));
            Answer(c);
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->closed) {
                close(it->fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Client &c : clients) close(c.fd);
}

}  // namespace tavro_test
