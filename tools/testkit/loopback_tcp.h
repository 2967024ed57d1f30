// TCP helpers for test receivers and benchmark sinks on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace testhost {

// The listening descriptor (close-on-exec), with its port in *port; *port stays 0 when
// binding or listening failed.
inline int listen_loopback_tcp(int backlog, uint16_t *port) {
    *port = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        listen(fd, backlog) == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        *port = ntohs(a.sin_port);
    return fd;
}

// A connected descriptor (close-on-exec) to 127.0.0.1:port, or -1.
inline int connect_loopback_tcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP port of 127.0.0.1 that was free a moment ago (bound on port 0, then released);
// -1 when none could be had.
inline int free_tcp_port() {
    uint16_t port = 0;
    int fd = listen_loopback_tcp(1, &port);
    if (fd >= 0)
        close(fd);
    return port ? port : -1;
}

// The next connection on listen_fd (close-on-exec), looking every 20 ms whether `stop`
// was set; -1 once it is.
inline int accept_until(int listen_fd, const std::atomic<bool> &stop) {
    while (!stop) {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

// Sends all of bytes, stopping early when the peer is gone (no SIGPIPE).
inline void send_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

} // namespace testhost
