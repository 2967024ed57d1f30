// A point-to-point tun device in the calling thread's network namespace: its own
// address, the peer's address and an MTU, brought up. Packets that the namespace routes
// to the peer are read from fd() whole (no packet information header); a packet written
// to fd() arrives in the namespace as if received from the peer. The device goes away
// with its descriptor.
#pragma once

#include <string>

namespace netbench {

class TunDevice {
  public:
    // local and peer: dotted IPv4 addresses. ok() false, with why(), on any failure
    // (no /dev/net/tun, no permission, a refused setting).
    TunDevice(const char *name, const char *local, const char *peer, int mtu);
    ~TunDevice();
    TunDevice(const TunDevice &) = delete;
    TunDevice &operator=(const TunDevice &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &why() const { return why_; }
    // Non-blocking, close-on-exec.
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string why_;
};

} // namespace netbench
