/*
 * Runs the delay relay. The constructor listens on loopback and starts an acceptor thread, which
 * pairs each client with a new connection to the target port. Each connection gets two Pipes, one
 * per direction, and each Pipe has a reader thread and a writer thread. The reader stamps each
 * piece with arrival time plus the delay, and the writer sleeps until that time and then sends.
 * mu_ guards the lists of descriptors, pipes and threads; each Pipe's own mutex guards its queue
 * and ended flag.
 */
#include "bench/engine/out_forward/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/testkit/loopback_tcp.h"

namespace fwdbench {

DelayRelay::DelayRelay(int target_port, std::chrono::microseconds one_way)
    : target_port_(target_port), delay_(one_way) {
    uint16_t port = 0;
    listen_fd_ = testhost::listen_loopback_tcp(16, &port);
    // port_ stays -1 unless a nonzero port came back.
    if (port)
        port_ = port;
    acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
    // stop_ is the flag accept_until is given, so setting it first lets the acceptor leave its
    // loop before the join.
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Shutdown makes every reader's blocked recv return, so its pipe ends.
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
        for (auto &pipe : pipes_) {
            std::lock_guard<std::mutex> plk(pipe->mu);
            // Setting ended here also releases writers whose reader has not finished yet; queued
            // pieces are still sent before each writer stops.
            pipe->ended = true;
            pipe->cv.notify_all();
        }
    }
    // All threads are joined before any descriptor is closed, so no thread uses a closed
    // descriptor.
    for (auto &t : threads_)
        t.join();
    for (int fd : fds_)
        close(fd);
    close(listen_fd_);
}

void DelayRelay::accept_loop() {
    int client;
    while ((client = testhost::accept_until(listen_fd_, stop_)) >= 0) {
        int server = testhost::connect_loopback_tcp(target_port_);
        if (server < 0) {
            close(client);
            continue;
        }
        int one = 1;
        // Without Nagle's algorithm, small pieces go out as soon as they are due.
        for (int fd : {client, server})
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The lock matters because the destructor reads these lists.
        std::lock_guard<std::mutex> lk(mu_);
        fds_.push_back(client);
        fds_.push_back(server);
        for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
            pipes_.push_back(std::make_unique<Pipe>());
            // Each Pipe lives on the heap, so the raw pointer the threads hold stays valid as
            // pipes_ grows.
            Pipe *pipe = pipes_.back().get();
            pipe->from = from;
            pipe->to = to;
            threads_.emplace_back([this, pipe] { read_side(pipe); });
            threads_.emplace_back([this, pipe] { write_side(pipe); });
        }
    }
}

void DelayRelay::read_side(Pipe *pipe) {
    std::string buf(1 << 20, '\0');
    for (;;) {
        // The relay stands for a wire: it acknowledges at once, and the delay alone makes
        // the round trip (a delayed acknowledgement here would add up to 40 ms).
        int one = 1;
        // The flag is set again before every recv because Linux does not keep it permanently.
        setsockopt(pipe->from, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        ssize_t n = recv(pipe->from, buf.data(), buf.size(), 0);
        std::lock_guard<std::mutex> lk(pipe->mu);
        if (n <= 0) {
            pipe->ended = true;
            pipe->cv.notify_all();
            return;
        }
        // Pieces arrive in order and share one delay, so the queue stays sorted by due time; with
        // 500 us, a piece read at t is sent at t+500 us.
        pipe->pieces.emplace_back(std::chrono::steady_clock::now() + delay_,
                                  buf.substr(0, static_cast<size_t>(n)));
        pipe->cv.notify_all();
    }
}

void DelayRelay::write_side(Pipe *pipe) {
    std::unique_lock<std::mutex> lk(pipe->mu);
    for (;;) {
        pipe->cv.wait(lk, [pipe] { return pipe->ended || !pipe->pieces.empty(); });
        if (pipe->pieces.empty()) {
            // The half-close passes end of stream on only after the last queued piece has gone
            // out.
            shutdown(pipe->to, SHUT_WR);
            return;
        }
        auto due = pipe->pieces.front().first;
        std::string piece = std::move(pipe->pieces.front().second);
        pipe->pieces.pop_front();
        // The lock is released while sleeping and sending, so the reader can keep queuing pieces.
        lk.unlock();
        std::this_thread::sleep_until(due);
        testhost::send_all(pipe->to, piece);
        lk.lock();
    }
}

} // namespace fwdbench
