// The host's side of the exporter outside the plug-in: an options dictionary as a host
// fills it, and a UDP collector on the loopback address. Used by the tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/vem_dict.h"

namespace nftest {

using Bytes = std::vector<uint8_t>;

// An options dictionary of the host.
class Options {
  public:
    Options(std::initializer_list<std::pair<const char *, std::string>> pairs = {})
        : dict_(vem_dict_create()) {
        for (auto &p : pairs)
            set(p.first, p.second);
    }
    ~Options() { vem_dict_delete(dict_); }
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
    Options &set(const char *key, const std::string &value) {
        vem_dict_add(dict_, key, value.c_str());
        return *this;
    }
    vem_dict_t dict() const { return dict_; }

  private:
    vem_dict_t dict_;
};

// A UDP collector bound to a free port of the loopback address of its family.
class Collector {
  public:
    explicit Collector(int family = AF_INET, uint16_t port = 0) {
        fd_ = socket(family, SOCK_DGRAM, 0);
        int big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            len = sizeof *a;
        }
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) == 0;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    ~Collector() { close(fd_); }
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;

    bool bound() const { return bound_; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

    // The next datagram; nullopt when none came within the watchdog time (a hang, not a
    // timing figure: datagrams on loopback arrive at once).
    std::optional<Bytes> receive(int watchdog_ms = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, watchdog_ms) != 1)
            return std::nullopt;
        Bytes b(65536);
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n < 0)
            return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }
    // Whether a datagram is waiting, without waiting for one.
    bool pending() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

} // namespace nftest
