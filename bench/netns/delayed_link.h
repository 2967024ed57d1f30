// Two private network namespaces joined by a delayed link: a tun device in each, the
// sender side at 10.201.0.1, the sink side at 10.201.0.2 (the addresses exist inside the
// two namespaces only), and a relay that holds each packet for the one-way delay, so a
// round trip takes twice that. Run the sender inside sender() and the sink inside sink()
// (InNamespace on a thread, or setns in a forked child). Everything goes away with the
// object, or with the process.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bench/netns/net_namespace.h"
#include "bench/netns/packet_delay.h"
#include "bench/netns/tun_device.h"

namespace netbench {

class DelayedLink {
  public:
    static constexpr const char *kSenderAddress = "10.201.0.1";
    static constexpr const char *kSinkAddress = "10.201.0.2";

    explicit DelayedLink(std::chrono::microseconds one_way);
    ~DelayedLink();
    DelayedLink(const DelayedLink &) = delete;
    DelayedLink &operator=(const DelayedLink &) = delete;

    // False, with why() saying what is missing (root, /dev/net/tun), when the link could
    // not be built; a benchmark skips then.
    bool ok() const { return relay_ != nullptr; }
    const std::string &why() const { return why_; }

    const NetNamespace &sender() const { return sender_; }
    const NetNamespace &sink() const { return sink_; }
    const PacketDelay &relay() const { return *relay_; }

  private:
    NetNamespace sender_, sink_;
    std::unique_ptr<TunDevice> sender_tun_, sink_tun_;
    std::unique_ptr<PacketDelay> relay_;
    std::string why_;
};

} // namespace netbench
