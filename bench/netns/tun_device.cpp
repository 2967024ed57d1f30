/*
 * Creates a tun device by TUNSETIFF on a /dev/net/tun descriptor, then sets its addresses, MTU and
 * flags through a short-lived datagram socket. Any failure closes the descriptor and leaves fd_ at
 * -1 with a reason in why_. set_address fills an ifreq with one IPv4 address for the given ioctl
 * request.
 */
#include "bench/netns/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netbench {

namespace {

bool set_address(int sock, const char *name, unsigned long request, const char *dotted) {
    ifreq ifr{};
    // snprintf cuts a name that is too long for the field and always ends it with a terminator.
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, dotted, &a.sin_addr) != 1)
        return false;
    memcpy(&ifr.ifr_addr, &a, sizeof a);
    return ioctl(sock, request, &ifr) == 0;
}

} // namespace

TunDevice::TunDevice(const char *name, const char *local, const char *peer, int mtu) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why_ = std::string("cannot open /dev/net/tun: ") + strerror(errno);
        return;
    }
    ifreq ifr{};
    // Without IFF_NO_PI each packet would carry an extra header; with it, reads and writes are
    // bare IP packets.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        why_ = std::string("cannot create tun device: ") + strerror(errno);
        close(fd);
        return;
    }
    // Addresses, MTU and flags are set through any socket of the device's namespace.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq mtu_req{};
    snprintf(mtu_req.ifr_name, sizeof mtu_req.ifr_name, "%s", name);
    mtu_req.ifr_mtu = mtu;
    ifreq up{};
    snprintf(up.ifr_name, sizeof up.ifr_name, "%s", name);
    // The && chain stops at the first failed step, and why_ is built before close, so errno still
    // holds that step's error.
    bool configured = sock >= 0 && set_address(sock, name, SIOCSIFADDR, local) &&
                      set_address(sock, name, SIOCSIFDSTADDR, peer) &&
                      ioctl(sock, SIOCSIFMTU, &mtu_req) == 0 && ioctl(sock, SIOCGIFFLAGS, &up) == 0;
    // The current flags were read first, so setting UP and RUNNING keeps the others; after an
    // earlier failure configured stays false and the set is skipped.
    up.ifr_flags |= IFF_UP | IFF_RUNNING;
    configured = configured && ioctl(sock, SIOCSIFFLAGS, &up) == 0;
    if (!configured) {
        why_ = std::string("cannot configure tun device: ") + strerror(errno);
        close(fd);
        fd = -1;
    }
    if (sock >= 0)
        close(sock);
    // fd_ is assigned only here, so ok() is true only when every step succeeded.
    fd_ = fd;
}

TunDevice::~TunDevice() {
    if (fd_ >= 0)
        close(fd_);
}

} // namespace netbench
