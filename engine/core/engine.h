// The engine behind the library interface: configuration, the event loop thread with
// the flush timer and the inputs' descriptors, routing of sealed chunks to the output
// runners, and the stop with Grace.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/chunks.h"
#include "engine/core/metrics.h"
#include "engine/core/output_runner.h"
#include "engine/core/properties.h"
#include "engine/http/monitor.h"
#include "engine/include/pv_engine.h"
#include "engine/input_api.h"

namespace engine {

class Engine {
  public:
    Engine();
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    bool valid() const { return wake_fd_ >= 0 && epoll_fd_ >= 0 && timer_fd_ >= 0; }

    // Each returns 0 (or a handle), or -1 after logging why.
    int service_set(const char *key, const char *value);
    int input(const char *name, void *data);
    int input_set(int handle, const char *key, const char *value);
    int output(const char *name);
    int output_set(int handle, const char *key, const char *value);
    int start();
    int stop();

    // Counts what an input appended to its chunks (event loop thread).
    void took(const InputInstance *ins, size_t records, size_t bytes);
    // Fills out with the counters of output handle; false when there is no such output.
    bool output_counters(int handle, pv_output_counters_t *out) const;
    // Fills out[0 .. min(n, cap)-1] with the counters of output handle's n nodes and
    // returns n; -1 when there is no such output.
    int node_counters(int handle, pv_node_counters_t *out, size_t cap) const;
    // Every input's and output's figures (any thread, once started).
    Snapshot snapshot() const;

  private:
    struct InputEntry {
        InputEntry(const InputPlugin *plugin, std::string name, Engine *engine)
            : ins(plugin, std::move(name), engine) {}
        InputInstance ins;
        InputMetrics metrics;
        std::unique_ptr<InputBuffer> buffer;
        // With storage.type filesystem: the input's chunk files, and the budget of the
        // chunks of an earlier run in memory (storage.backlog.mem_limit).
        std::unique_ptr<storage::ChunkStore> store;
        std::unique_ptr<InputBuffer> backlog;
        int fd = -1;
        bool watched = false;
        bool started = false;
    };
    enum class State { Configuring, Running, Stopped };

    bool configurable(const char *what, const char *key, const char *value) const;
    void run_loop();
    void route(const ChunkRef &chunk);
    void handle(void *event);
    template <typename Work> void out_of_memory_guard(Work work);
    void route_input(InputEntry &in, std::vector<ChunkRef> chunks);
    bool open_stores();
    void load_backlog();
    void dispatch_sealed();
    void set_watch(InputEntry &in, bool on);
    void resume_paused();
    void stop_inputs();
    void arm_flush_timer();
    void stop_outputs(size_t started);

    State state_ = State::Configuring;
    ServiceSettings service_;
    std::vector<std::unique_ptr<InputEntry>> inputs_;
    std::vector<std::unique_ptr<OutputRunner>> outputs_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int timer_fd_ = -1;
    std::thread loop_;
    std::atomic<bool> stop_requested_{false};
    std::unique_ptr<MonitorServer> monitor_; // HTTP_Server on, while running
};

} // namespace engine
