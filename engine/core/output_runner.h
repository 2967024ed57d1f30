// One output instance and the thread it runs on: a queue of sealed chunks per tag, the
// hand-over of one chunk at a time or through a window of OutputInstance::max_in_flight,
// the retry schedule with backoff, and the stop with Grace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/core/chunks.h"
#include "engine/core/metrics.h"
#include "engine/output_api.h"

namespace engine {

using Clock = std::chrono::steady_clock;

// The wait before retry number n (from 1): about 1 s, doubling, capped at 30 s.
Clock::duration retry_backoff(int retry);

class OutputRunner {
  public:
    OutputRunner(const OutputPlugin *plugin, std::string name);
    ~OutputRunner();
    OutputRunner(const OutputRunner &) = delete;
    OutputRunner &operator=(const OutputRunner &) = delete;

    OutputInstance &instance() { return ins_; }
    const OutputInstance &instance() const { return ins_; }
    const OutputMetrics &metrics() const { return metrics_; }
    // Whether the output routes tag (no Match: every tag). Fixed once started.
    bool routes(const std::string &tag) const;

    // Starts the thread and runs the plugin's init on it. False when init failed; the
    // thread has then ended.
    bool start();
    // Queues a chunk behind the earlier ones of its tag.
    void enqueue(ChunkRef chunk);
    // The engine is stopping: chunks waiting for a retry are tried at once, and nothing
    // is tried after deadline.
    void begin_stop(Clock::time_point deadline);
    // Waits until the queue is empty or deadline has passed; at deadline the abort
    // descriptor is signalled. Joins the thread, runs exit and returns the number of
    // records that were never delivered and are gone; records of chunks kept in files
    // are not among them (the next run delivers them) and go to *kept when given.
    size_t finish(Clock::time_point deadline, size_t *kept = nullptr);

  private:
    struct Pending {
        ChunkRef chunk;
        int retries = 0;
        Clock::time_point not_before{};
        bool out = false; // handed to the plugin, outcome not known yet
    };
    using Queue = std::list<Pending>; // a handed-over element stays put while others go
    class Feed;

    void run();
    // The oldest chunk that may be handed over now, or null; *earliest learns when a chunk
    // waiting for its retry becomes ready. Called with mu_ held.
    Pending *ready(Clock::time_point now, Clock::time_point *earliest);
    // Applies the outcome of a handed-over chunk. Called with mu_ held.
    void settle(Pending *p, FlushResult result);
    void retry_all_out();
    void drop(const Pending &p, const char *why);
    void enforce_total_limit();

    OutputInstance ins_;
    OutputMetrics metrics_;

    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Queue> queues_;
    size_t queued_ = 0;
    bool stopping_ = false;
    bool aborted_ = false;
    bool init_done_ = false;
    bool init_ok_ = false;
    bool exited_ = false;
    Clock::time_point deadline_{};
    size_t dropped_ = 0;
    size_t kept_ = 0;
};

} // namespace engine
