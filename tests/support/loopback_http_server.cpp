#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tavro_test {

namespace {

constexpr size_t kMaxHead = 16 * 1024;

// A listening TCP socket on 127.0.0.1 at a free port; -1 on failure.
int ListenLoopback(uint16_t *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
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

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    m_listen = ListenLoopback(&m_port);
    if (m_listen < 0 || pipe2(m_wake, O_CLOEXEC) != 0) return;
    m_thread = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    if (m_thread.joinable()) {
        const char stop = 's';
        ssize_t ignored = write(m_wake[1], &stop, 1);
        (void)ignored;
        m_thread.join();
    }
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0) close(fd);
}

std::string LoopbackHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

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

void LoopbackHttpServer::OnRequest(Client &client) {
    // "GET /path HTTP/1.1"
    const size_t first = client.head.find(' ');
    const size_t second = first == std::string::npos ? first : client.head.find(' ', first + 1);
    const std::string path =
        second == std::string::npos ? std::string() : client.head.substr(first + 1, second - first - 1);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths.push_back(path);
    }
    m_arrived.notify_all();
    const int status = m_status.load();
    if (status == 0) return;  // held
    WriteAll(client.fd, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    client.answered = true;
}

void LoopbackHttpServer::Serve() {
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const Client &c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back(Client{fd, {}, false, false});
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Client &c = clients[i - 2];
            char buffer[4096];
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                c.answered = true;  // the client closed: forget it
                continue;
            }
            if (c.head.size() < kMaxHead) c.head.append(buffer, static_cast<size_t>(n));
            if (!c.requested && c.head.find("\r\n\r\n") != std::string::npos) {
                c.requested = true;
                OnRequest(c);
            }
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->answered) {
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
