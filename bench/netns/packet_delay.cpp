/*
 * Relays packets between two descriptors with a fixed one-way delay, one thread per direction,
 * each running pass. Each thread keeps its packets in arrival order with a due time, writes those
 * that are due, then sleeps in ppoll until the earliest due time, a readable source or the stop
 * eventfd. The destructor signals that eventfd, which both threads watch, and joins them. The
 * threads share only the two atomic counters.
 */
#include "bench/netns/packet_delay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

namespace netbench {

namespace {

using Clock = std::chrono::steady_clock;

// Every read asks for this many bytes, so a buffer holds any packet up to this size whole.
constexpr size_t kMaxPacket = 65536;

using Buffer = std::unique_ptr<uint8_t[]>; // kMaxPacket bytes

struct Held {
    Clock::time_point due;
    Buffer bytes;
    size_t size;
};

} // namespace

PacketDelay::PacketDelay(int fd_a, int fd_b, std::chrono::microseconds one_way)
    : delay_(one_way), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The threads start in the body, so delay_ and stop_fd_ are already set when pass first reads
    // them.
    a_to_b_ = std::thread([this, fd_a, fd_b] { pass(fd_a, fd_b); });
    b_to_a_ = std::thread([this, fd_a, fd_b] { pass(fd_b, fd_a); });
}

PacketDelay::~PacketDelay() {
    uint64_t one = 1;
    // Nothing reads the eventfd, so once written it stays readable and this one write wakes both
    // threads.
    if (write(stop_fd_, &one, sizeof one) != sizeof one)
        abort(); // the threads would never end
    a_to_b_.join();
    b_to_a_.join();
    close(stop_fd_);
}

void PacketDelay::pass(int from, int to) {
    std::deque<Held> held;
    std::vector<Buffer> spare; // buffers of packets already passed on
    for (;;) {
        auto now = Clock::now();
        // Every packet gets the same delay and is queued in arrival order, so due times only grow
        // and only the front needs checking.
        while (!held.empty() && held.front().due <= now) {
            Held &h = held.front();
            // A short or failed write counts as dropped; the packet is never retried.
            if (write(to, h.bytes.get(), h.size) == static_cast<ssize_t>(h.size))
                packets_.fetch_add(1, std::memory_order_relaxed);
            else
                dropped_.fetch_add(1, std::memory_order_relaxed);
            // Buffers go back to spare for reuse, so steady traffic makes no new allocations.
            spare.push_back(std::move(h.bytes));
            held.pop_front();
        }
        // Sleep until the next packet is due, a new packet comes or the relay stops.
        timespec wait{};
        timespec *timeout = nullptr;
        if (!held.empty()) {
            // The drain above leaves the front packet due after now, so this is positive; 250 µs
            // ahead gives tv_sec 0 and tv_nsec 250000.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held.front().due - now);
            wait.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
            wait.tv_nsec = static_cast<long>(ns.count() % 1000000000);
            timeout = &wait;
        }
        pollfd p[2] = {{from, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // An interrupted wait loops again; any other failure ends this direction.
        if (ppoll(p, 2, timeout, nullptr) < 0 && errno != EINTR)
            return;
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        // The source is non-blocking, so this drains every queued packet until read returns 0 or
        // -1, and the last, unused buffer goes back to spare.
        for (;;) {
            Buffer b;
            if (!spare.empty()) {
                b = std::move(spare.back());
                spare.pop_back();
            } else {
                b.reset(new uint8_t[kMaxPacket]);
            }
            ssize_t n = read(from, b.get(), kMaxPacket);
            if (n <= 0) {
                spare.push_back(std::move(b));
                break;
            }
            held.push_back(Held{Clock::now() + delay_, std::move(b), static_cast<size_t>(n)});
        }
    }
}

} // namespace netbench
