/*
 * Serves the listening socket, a wake pipe and the accepted connections from one poll loop on one
 * thread. Start opens the socket and the pipe before the thread exists; Serve keeps the connection
 * list as a local, so no lock is needed for it; Stop wakes the loop through the pipe and joins
 * before it closes the descriptors. Received bytes collect in a connection's text for OnReceived,
 * which can set `done` to have the loop close that connection.
 */
#include "support/loopback_tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tavro_test {

int LoopbackTcpServer::BindLoopback(uint16_t *port, bool listening) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back.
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

void LoopbackTcpServer::WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error return instead of a SIGPIPE that would end the program.
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

LoopbackTcpServer::~LoopbackTcpServer() { Stop(); }

void LoopbackTcpServer::Start() {
    m_listen = BindLoopback(&m_port, true);
    if (m_listen < 0 || pipe2(m_wake, O_CLOEXEC) != 0) return;
    m_thread = std::thread([this] { Serve(); });
}

void LoopbackTcpServer::Stop() {
    if (m_thread.joinable()) {
        const char stop = 's';
        ssize_t ignored = write(m_wake[1], &stop, 1);
        (void)ignored;
        m_thread.join();
    }
    // The -1 marks make a second Stop harmless, which happens when a derived destructor has
    // already called it.
    for (int *fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void LoopbackTcpServer::Serve() {
    std::vector<Connection> connections;
    for (;;) {
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const Connection &c : connections) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections.push_back(Connection{fd, m_accepted.fetch_add(1), {}, 0, false});
        }
        // Entry i belongs to connection i - 2: with two connections, fds[3] is connections[1]. The
        // accept above only appends and finished connections are erased after this loop, so the
        // indexes hold.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Connection &c = connections[i - 2];
            char buffer[4096];
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                c.done = true;  // the peer closed
                continue;
            }
            c.received.append(buffer, static_cast<size_t>(n));
            OnReceived(c);
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                close(it->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Connection &c : connections) close(c.fd);
}

}  // namespace tavro_test
