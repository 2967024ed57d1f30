#include "bench/netns/delayed_link.h"

#include <fcntl.h>
#include <unistd.h>

namespace netbench {

namespace {

// Large packets keep the relay's per-packet work small; the kernel cuts TCP segments to it.
constexpr int kMtu = 65000;

std::unique_ptr<TunDevice> tun_in(const NetNamespace &ns, const char *local, const char *peer,
                                  std::string *why) {
    InNamespace inside(ns);
    if (!inside.ok()) {
        *why = "cannot enter a private network namespace";
        return nullptr;
    }
    auto tun = std::make_unique<TunDevice>("nbtun0", local, peer, kMtu);
    if (!tun->ok()) {
        *why = tun->why();
        return nullptr;
    }
    return tun;
}

} // namespace

DelayedLink::DelayedLink(std::chrono::microseconds one_way) {
    if (!sender_.ok() || !sink_.ok()) {
        why_ = sender_.ok() ? sink_.why() : sender_.why();
        return;
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        why_ = "no usable /dev/net/tun";
        return;
    }
    sender_tun_ = tun_in(sender_, kSenderAddress, kSinkAddress, &why_);
    if (sender_tun_)
        sink_tun_ = tun_in(sink_, kSinkAddress, kSenderAddress, &why_);
    if (sink_tun_)
        relay_ = std::make_unique<PacketDelay>(sender_tun_->fd(), sink_tun_->fd(), one_way);
}

// The relay stops before the devices it reads close.
DelayedLink::~DelayedLink() {
    relay_.reset();
}

} // namespace netbench
