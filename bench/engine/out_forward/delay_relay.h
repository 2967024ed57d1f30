// A TCP relay on 127.0.0.1 that holds every byte for a fixed delay in each direction, so
// that a local sender and sink see a round trip of twice the delay. Each direction reads
// as fast as the data comes and writes each piece once its delay has passed; nothing is
// limited but the delay. For benchmarks that need a round trip without a network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fwdbench {

class DelayRelay {
  public:
    DelayRelay(int target_port, std::chrono::microseconds one_way);
    ~DelayRelay();
    DelayRelay(const DelayRelay &) = delete;
    DelayRelay &operator=(const DelayRelay &) = delete;

    int port() const { return port_; }

  private:
    // One direction of one connection: bytes read from `from`, written to `to` when due.
    struct Pipe {
        int from = -1, to = -1;
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> pieces;
        bool ended = false;
    };
    void accept_loop();
    void read_side(Pipe *pipe);
    void write_side(Pipe *pipe);

    int target_port_;
    std::chrono::microseconds delay_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::unique_ptr<Pipe>> pipes_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace fwdbench
