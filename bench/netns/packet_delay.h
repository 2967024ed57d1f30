// Passes packets between two tun devices like a wire with a fixed one-way delay: one
// thread per direction reads every packet as soon as it is routed into its device and
// writes it to the other device once the delay has passed, in order. Nothing is limited
// but the delay; a packet the other side does not take is dropped, as on a wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace netbench {

class PacketDelay {
  public:
    // Descriptors stay the caller's and must outlive the relay; both non-blocking.
    PacketDelay(int fd_a, int fd_b, std::chrono::microseconds one_way);
    ~PacketDelay();
    PacketDelay(const PacketDelay &) = delete;
    PacketDelay &operator=(const PacketDelay &) = delete;

    uint64_t packets() const { return packets_.load(std::memory_order_relaxed); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    void pass(int from, int to);

    std::chrono::microseconds delay_;
    int stop_fd_ = -1; // an eventfd: readable once the relay stops
    std::atomic<uint64_t> packets_{0};
    std::atomic<uint64_t> dropped_{0};
    std::thread a_to_b_, b_to_a_;
};

} // namespace netbench
