/*
 * Runs an in-process receiver. The constructor opens a loopback listener and starts an acceptor
 * thread, and that thread gives each connection a worker thread running serve. Workers add every
 * byte they read to bytes_. When framing, they also add the "size" option of each whole message to
 * records_ and answer any "chunk" option with an ack. fds_ and workers_ are shared with the
 * destructor under mu_.
 */
#include "bench/engine/out_forward/forward_sink.h"

#include <arpa/inet.h>
#include <msgpack.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench/engine/out_forward/message_options.h"
#include "engine/plugins/out_forward/reply_scan.h"
#include "tools/testkit/loopback_tcp.h"

namespace fwdbench {

namespace {

// Returns the length of the complete object at p, or 0 when it is cut short or invalid; serve
// treats 0 as "no such element".
size_t object_len(const uint8_t *p, size_t n) {
    auto s = fwd::scan_stream_object(p, n, n, fwd::kMaxEventDepth);
    return s.status == fwd::ScanStatus::Complete ? s.length : 0;
}

} // namespace

ForwardSink::ForwardSink(bool frame) : frame_(frame) {
    uint16_t port = 0;
    listen_fd_ = testhost::listen_loopback_tcp(16, &port);
    // port_ stays -1 when the listener reported no port.
    if (port)
        port_ = port;
    acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardSink::~ForwardSink() {
    // Order matters: the acceptor is joined first so no connection can be added afterwards;
    // shutdown then wakes workers blocked in recv while their descriptors stay open until the
    // workers are joined.
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : workers_)
        t.join();
    for (int fd : fds_)
        close(fd);
    close(listen_fd_);
}

void ForwardSink::accept_loop() {
    int fd;
    while ((fd = testhost::accept_until(listen_fd_, stop_)) >= 0) {
        std::lock_guard<std::mutex> lk(mu_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void ForwardSink::serve(int fd) {
    std::vector<uint8_t> buf(1 << 20);
    size_t have = 0;
    msgpack_unpacked option;
    msgpack_unpacked_init(&option);
    for (;;) {
        if (have == buf.size())
            buf.resize(buf.size() * 2);
        // Without framing, have stays 0, so each read overwrites the buffer from its start and the
        // bytes are only counted.
        ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n <= 0)
            break;
        bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        if (!frame_)
            continue;
        have += static_cast<size_t>(n);
        size_t start = 0;
        for (;;) {
            auto s = fwd::scan_stream_object(buf.data() + start, have - start, 256u << 20,
                                             fwd::kMaxEventDepth);
            // A stream that cannot be framed ends this worker; its descriptor is closed later by
            // the destructor.
            if (s.status == fwd::ScanStatus::Invalid) {
                msgpack_unpacked_destroy(&option);
                return;
            }
            // The unfinished tail is kept and moved to the front below; a message larger than the
            // buffer fills it, and the buffer then doubles on the next pass.
            if (s.status == fwd::ScanStatus::Incomplete)
                break;
            const uint8_t *m = buf.data() + start;
            // [tag, bin, option]: skip the tag and the entries, decode only the option map.
            if (m[0] == 0x93) {
                size_t tag = object_len(m + 1, s.length - 1);
                size_t bin = tag ? object_len(m + 1 + tag, s.length - 1 - tag) : 0;
                size_t at = 1 + tag + bin;
                size_t off = 0;
                if (bin &&
                    msgpack_unpack_next(&option, reinterpret_cast<const char *>(m + at),
                                        s.length - at, &off) == MSGPACK_UNPACK_SUCCESS &&
                    option.data.type == MSGPACK_OBJECT_MAP) {
                    MessageOptions options = read_options(option.data.via.map);
                    records_.fetch_add(options.records, std::memory_order_relaxed);
                    if (!options.chunk.empty())
                        testhost::send_all(fd, ack_message(options.chunk));
                }
            }
            start += s.length;
        }
        memmove(buf.data(), buf.data() + start, have - start);
        have -= start;
    }
    msgpack_unpacked_destroy(&option);
}

} // namespace fwdbench
