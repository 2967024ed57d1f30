/*
 * Receives UDP datagrams on a loopback port in a background thread and tallies them as NetFlow v9
 * export packets. start() binds the socket and launches run(), which polls and hands each datagram
 * to decode(); decode() walks the header and FlowSets, learns record lengths from template
 * FlowSets, counts and digests data records, and passes the header sequence number to
 * check_sequence(). Only the receiving thread writes tally_ while it runs, and records() and
 * packets() publish progress through atomics. stop() joins the thread before deriving the gap
 * count and sequence range, so tally() is complete only after stop().
 */
#include "tools/sentrel_demo/loopback_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/sentrel_demo/netflow_wire.h"

namespace demo {

bool LoopbackCollector::start(uint32_t max_packet_size, std::string &error) {
    max_packet_size_ = max_packet_size;
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // Loopback drops datagrams once the receive buffer is full; give it room.
    int room = 8 << 20;
    // SO_RCVBUFFORCE can go past the system limit but needs privilege; when it fails, the plain
    // option is tried, which the kernel caps.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    int granted = 0;
    socklen_t granted_len = sizeof granted;
    // The queue estimate is the granted size at 4096 bytes per datagram, and it stays at the
    // default of 16 unless that gives more.
    if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len) == 0 && granted / 4096 > 16)
        queue_packets_ = static_cast<uint64_t>(granted / 4096);
    // The port is left at zero by value-initialisation, so bind picks a free one, and getsockname
    // reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        error = std::string("bind: ") + strerror(errno);
        return false;
    }
    port_ = ntohs(a.sin_port);
    // The thread starts only after every field it reads has been set.
    thread_ = std::thread(&LoopbackCollector::run, this);
    return true;
}

void LoopbackCollector::stop() {
    if (thread_.joinable()) {
        stopping_.store(true, std::memory_order_release);
        thread_.join();
    }
    if (!sequences_.empty()) {
        const uint64_t lowest = *sequences_.begin(), highest = *sequences_.rbegin();
        // The places span highest - lowest + 1 numbers, and each one not in the set is missing:
        // places 2^32, 2^32+1 and 2^32+3 give 4 - 3 = 1.
        tally_.missing = highest - lowest + 1 - sequences_.size();
        tally_.first_sequence = wire_sequence(lowest);
        tally_.last_sequence = wire_sequence(highest);
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void LoopbackCollector::run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long stop() waits once the socket goes quiet.
        int ready = poll(&p, 1, 50);
        // A readable socket is drained before stopping_ is looked at, so stop() loses nothing
        // already queued; a failed recv is skipped.
        if (ready == 1) {
            ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n >= 0)
                decode(buf.data(), static_cast<size_t>(n));
            continue;
        }
        // Stop only once nothing is left waiting in the socket.
        if (stopping_.load(std::memory_order_acquire))
            break;
    }
}

void LoopbackCollector::problem(uint64_t &counter, const std::string &what) {
    ++counter;
    if (tally_.first_problem.empty())
        tally_.first_problem = what;
}

// Walks one export packet with the room left after each step checked before reading.
void LoopbackCollector::decode(const uint8_t *p, size_t n) {
    tally_.packets++;
    tally_.bytes += n;
    // A max_packet_size_ of zero turns off both size checks.
    if (max_packet_size_ && n > max_packet_size_)
        problem(tally_.oversized, "packet of " + std::to_string(n) + " bytes");
    if (max_packet_size_ && n % 4)
        problem(tally_.unaligned, "packet of " + std::to_string(n) + " bytes is not padded");
    if (n < kNetflowHeaderSize || get_be16(p) != 9) {
        problem(tally_.malformed, "not a NetFlow v9 header");
        packets_.store(tally_.packets, std::memory_order_release);
        return;
    }
    // The header Count is at offset 2 and the sequence number at offset 12.
    uint32_t count = get_be16(p + 2);
    check_sequence(get_be32(p + 12));

    uint32_t carried = 0;
    size_t at = kNetflowHeaderSize;
    // Fewer than 4 bytes left cannot hold a FlowSet header and are ignored.
    while (n - at >= 4) {
        uint32_t id = get_be16(p + at);
        uint32_t length = get_be16(p + at + 2);
        // A length below 4 would never advance at, and one beyond the datagram would read past its
        // end.
        if (length < 4 || length > n - at) {
            problem(tally_.malformed, "FlowSet length " + std::to_string(length));
            break;
        }
        const uint8_t *body = p + at + 4;
        size_t left = length - 4;
        if (id == 0) { // template FlowSet: template id, field count, specifiers
            while (left >= 4) {
                uint32_t tid = get_be16(body), fields = get_be16(body + 2);
                // A template whose specifiers do not fit ends parsing of this FlowSet.
                if (left < 4 + 4 * size_t{fields})
                    break;
                uint32_t record_length = 0;
                // Each specifier holds the type, then the length, so the length sits at body + 6 +
                // 4*i. Fields of 4 and 8 bytes give a 12-byte record.
                for (uint32_t i = 0; i < fields; ++i)
                    record_length += get_be16(body + 6 + 4 * i);
                record_lengths_[tid] = record_length;
                // The header Count covers templates as well as data records.
                ++carried;
                body += 4 + 4 * fields;
                left -= 4 + 4 * fields;
            }
        } else if (id >= 256) {
            // FlowSet ids 1 to 255 fall through without any tally.
            auto t = record_lengths_.find(id);
            if (t == record_lengths_.end() || t->second == 0) {
                problem(tally_.unknown_template,
                        "data FlowSet " + std::to_string(id) + " without template");
            } else {
                size_t records = left / t->second;
                // Up to 3 bytes of padding are allowed. With left 30 and 12-byte records there are
                // 2 records and 6 bytes over, which is reported as malformed.
                if (left - records * t->second >= 4)
                    problem(tally_.malformed, "data FlowSet padding of " +
                                                  std::to_string(left - records * t->second));
                for (size_t i = 0; i < records; ++i)
                    tally_.digest += record_digest(body + i * t->second, t->second);
                tally_.records += records;
                carried += static_cast<uint32_t>(records);
            }
        }
        at += length;
    }
    if (carried != count)
        problem(tally_.count_mismatches,
                "Count " + std::to_string(count) + " for " + std::to_string(carried) + " records");
    // The atomics are refreshed at the end of each datagram, so other threads can follow progress
    // without touching tally_.
    records_.store(tally_.records, std::memory_order_release);
    packets_.store(tally_.packets, std::memory_order_release);
}

// Order and coverage apart: a packet numbered below the highest so far is a reordering (or
// a duplicate); one numbered beyond the next expected skips numbers, a gap unless the
// skipped ones arrive later. The header's sequence number is 32 bits and wraps around, so
// a number is placed by its signed distance from the highest so far, on a 64-bit line
// where the first one seen is 2^32 (room below it for packets that overtook it).
void LoopbackCollector::check_sequence(uint32_t sequence) {
    if (!have_sequence_) {
        have_sequence_ = true;
        first_seen_ = sequence;
        // The first number is placed at 2^32, and wire_sequence maps that place back to the number
        // itself.
        highest_ = 1ull << 32;
        sequences_.insert(highest_);
        return;
    }
    const uint32_t highest_wire = wire_sequence(highest_);
    // The 32-bit difference read as signed handles wraparound: a highest of 0xFFFFFFFF followed by
    // 0 gives distance 1.
    const int64_t distance = static_cast<int32_t>(sequence - highest_wire);
    const uint64_t placed = highest_ + distance;
    // A repeated number counts only as a duplicate, not as a reordering.
    if (!sequences_.insert(placed).second) {
        ++tally_.duplicate_sequences;
        return;
    }
    // An earlier number fills a gap without lowering highest_. After 5 and 7, for example, 6 lands
    // one place below and counts as reordered.
    if (distance < 0) {
        if (tally_.reordered++ == 0)
            tally_.first_reordering =
                "sequence " + std::to_string(sequence) + " after " + std::to_string(highest_wire);
        return;
    }
    // A jump is counted even if the skipped numbers arrive later; stop() measures what stays
    // missing.
    if (distance > 1)
        ++tally_.jumps;
    highest_ = placed;
}

} // namespace demo
