// The caller's side of the doorbell for the engine benchmarks: scratch paths in /tmp and
// bound Unix datagram sockets.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace enginebench {

// A path in /tmp unique to this process and call.
inline std::string temp_path(const char *what) {
    static std::atomic<int> n{0};
    return "/tmp/pvengine_bench_" + std::to_string(getpid()) + "_" + std::to_string(n++) + "_" +
           what;
}

inline sockaddr_un address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// A datagram socket bound to path (a stale file there is removed first).
inline int bound_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path);
    unlink(path.c_str());
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

} // namespace enginebench
