// One measured forwarding run for the benchmarks that send to forward_bench_sink processes:
// 100-byte records in 64 KiB buffers, handed either to an engine ("raw_msgpack" input,
// "forward" output) with libpostvane's add_data, or, as the baseline, framed as one
// PackedForward message per 32 buffers and written with plain write calls on one TCP
// connection. The engine sends to one sink (Host/Port) or to several (an Upstream file of
// nodes of weight 1). Each benchmark iteration hands over `batch` buffers; the figures
// come from the sinks' own clocks once everything has arrived, over all sinks together:
//   MB/s        record bytes per second between the messages that completed 10 % and 90 %
//               of the records (the steady rate, without start-up and the last flush)
//   total_MB/s  record bytes per second from the first buffer to the last record's arrival
//   wire_ratio  record bytes per byte received (what compression bought)
// Sockets and threads are made in the calling thread's network namespace.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/include/pv_engine.h"

namespace fwdbench {

struct RunSetup {
    bool plain_write = false;  // the baseline: no engine at all (one sink only)
    int sinks = 1;             // 1: Host/Port; more: an Upstream file of that many nodes
    bool acks = false;         // Require_ack_response
    int in_flight = 1;         // Max_Chunks_In_Flight
    const char *flush = "0.1"; // the engine's Flush, seconds
    int gzip_level = 0;        // 0: no compression, else Compress gzip at this level
    int batch = 128;           // buffers per benchmark iteration (plain write: a multiple of 32)
    // Called once every record has arrived and the engine has stopped, while its counters
    // can still be read (engine, output).
    std::function<void(flb_ctx_t *, int)> inspect;
};

struct RunFigures {
    bool ok = false;
    double mbps = 0, total_mbps = 0, wire_ratio = 0;
    std::vector<uint64_t> sink_records; // what each sink counted, in node order
};

class EnginePipeline;
class SinkTier;

// The parts of one run, for a benchmark that drives several runs itself: the sinks and the
// sender are set up at construction.
class ForwardingRun {
  public:
    ForwardingRun(const RunSetup &setup, const char *sink_address, int sink_netns = -1);
    ~ForwardingRun();
    ForwardingRun(const ForwardingRun &) = delete;
    ForwardingRun &operator=(const ForwardingRun &) = delete;

    // Why the run failed (set-up, send or finish), or nullptr.
    const char *error() const { return error_; }
    // Hands over `batch` buffers (plain write: in messages of 32 buffers).
    bool send(int batch);
    // Waits until every record has arrived, then the figures (ok false on failure). The
    // sender stops here; call it once.
    RunFigures finish();

  private:
    RunSetup setup_;
    std::unique_ptr<SinkTier> tier_;
    std::unique_ptr<EnginePipeline> pipeline_;
    int fd_ = -1; // plain write's connection
    std::string message_;
    uint64_t sent_ = 0; // records
    int64_t t0_ = 0;
    const char *error_ = nullptr;
};

// A run driven by the benchmark's iterations, `batch` buffers each.
// sink_address: where the sinks listen and the sender connects; sink_netns: the sinks'
// network namespace (-1: this thread's). Sets the counters above; SkipWithError on failure.
RunFigures run_forwarding(benchmark::State &state, const RunSetup &setup, const char *sink_address,
                          int sink_netns = -1);

} // namespace fwdbench
