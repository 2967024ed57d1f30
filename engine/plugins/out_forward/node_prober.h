// The prober: a thread of the output's own that reconnects to its down nodes, so that a
// node that does not answer never stalls the window. A node the window marked down is
// tried 1 s later, then at doubling intervals of at most 30 s, until a connection and the
// handshake succeed; the prober then holds the open link until the window takes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/plugins/out_forward/forward_node.h"

namespace fwd {

// The wait before the next probe of a node whose probe after `previous` failed (zero:
// the node just failed).
std::chrono::seconds next_probe_delay(std::chrono::seconds previous);

class NodeProber {
  public:
    // Opens a link to node `node` (its index); `stop_fd` cuts the attempt short. Null, with
    // *fault, when it failed. Runs on the prober's thread.
    using Opener = std::function<std::unique_ptr<Link>(size_t node, int stop_fd, LinkFault *fault)>;
    // Told of each failed probe, on the prober's thread.
    using Failed = std::function<void(size_t node, const LinkFault &fault)>;

    // `abort_fd`: the engine's; readable, it ends the thread as stop does.
    NodeProber(size_t nodes, Opener open, Failed failed, int abort_fd);
    NodeProber(const NodeProber &) = delete;
    NodeProber &operator=(const NodeProber &) = delete;
    ~NodeProber() { stop(); }

    // Starts the thread; false with *error when it cannot.
    bool start(std::string *error);
    // Ends the thread, cutting a probe in progress short. Links not taken are closed.
    void stop();

    // The node failed: probe it from now on.
    void watch(size_t node);
    // A link the prober opened to `node` since it was watched, or null.
    std::unique_ptr<Link> take(size_t node);

  private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        bool watched = false;
        std::chrono::seconds delay{0};
        Clock::time_point due;
        std::unique_ptr<Link> ready;
    };

    void run();
    void wake(int fd);

    Opener open_;
    Failed failed_;
    int abort_fd_;
    int wake_fd_ = -1; // an eventfd: watch wrote
    int stop_fd_ = -1; // an eventfd: stop wrote; it stays readable
    std::mutex mu_;
    std::vector<Slot> slots_;
    std::thread thread_;
};

} // namespace fwd
