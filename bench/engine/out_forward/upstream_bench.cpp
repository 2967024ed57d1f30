// The forward output over a tier of local sinks (an Upstream file), each sink a
// forward_bench_sink process on the loopback.
//
// BM_TierThroughput: the same records to one sink (Host/Port, the baseline) and to three
// sinks (three nodes of weight 1), acks off and on with the same window, in rounds of one
// stream each way (64 MiB each, the order alternating), so that a machine whose load
// drifts weighs on both alike. one_MB/s and three_MB/s: the median of the streams' steady
// rates (MB/s as in forwarding_run.h, over all sinks together); vs_one_sink: three over
// one; share_N: node N's part of the records the sinks counted (each ideally 1/3);
// counters_match: 1 when every node's records_delivered (pv_engine_node_counters) equalled
// what its sink counted, in every stream to three sinks. one_cpu_us/MB, three_cpu_us/MB
// and cpu_vs_one: the CPU time this process (feeder, engine, output) spent per MB of
// records, median of the streams, and three over one: the cost of spreading, which the
// load of a shared machine blurs less than the rates.
//
// BM_TierFailover: acks on, three sinks; the second is killed (SIGKILL: its connections
// reset at once) or stopped (SIGSTOP: it neither reads nor acks nor closes, so Ack_Timeout
// decides) while the stream flows, with Ack_Timeout at its default or at 1 s. From the
// sinks' message logs:
//   failover_ms     kill -> the first chunk resent to another node arrived there (and was
//                   acked at once): a chunk that goes back in sequence on its node, or one
//                   the killed sink had begun to read (its log marks a message under way)
//   next_other_ms   kill -> the first message of any kind on another node
//   stall_ms        the longest time no other node received anything after the kill
//   gap_before_ms   its baseline: the longest time between two messages before the kill
//                   (the engine hands chunks over at every Flush, 0.1 s)
//   resent          chunks that reached another node after the kill as resends
//   duplicates      messages beyond one per chunk id, over all sinks (the killed one's log
//                   holds what it read before it died)
//   failed_over     chunks the engine moved from a failed node to another, and
//   node_errors     the failures it counted, over all nodes (pv_engine_node_counters)
//   mid_chunk       1: the kill came while a message was arriving at the victim (the
//                   bench waits for its log to show one under way until the stream is
//                   handed over, and checks afterwards that the log ends there)
// A stopped sink is let go on again Ack_Timeout + 3 s after the stop. Every record must
// arrive (counted once per chunk id), or the row fails.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/out_forward/engine_pipeline.h"
#include "bench/engine/out_forward/forwarding_run.h"
#include "bench/engine/out_forward/record_buffer.h"
#include "bench/engine/out_forward/sink_process.h"
#include "bench/engine/out_forward/sink_tier.h"
#include "engine/include/pv_engine.h"

namespace {

constexpr const char *kAddress = "127.0.0.1";
constexpr int kNodes = 3;

constexpr double kBufferMB = fwdbench::kBufferBytes / 1e6;

// CPU time of this process (the feeder, the engine and its output; the sinks are processes
// of their own).
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Arguments: acks (0/1), chunks in flight. Each iteration is a round of two streams of the
// same records, one to a single sink and one to three, in turn first.
void BM_TierThroughput(benchmark::State &state) {
    constexpr int kStreamBuffers = 1024; // 64 MiB
    fwdbench::RunSetup setup;
    setup.acks = state.range(0) != 0;
    setup.in_flight = static_cast<int>(state.range(1));
    std::vector<double> one, three, one_cpu, three_cpu;
    std::vector<uint64_t> shares(kNodes);
    // What the engine's per-node counters said of the last stream to three sinks.
    std::vector<pv_node_counters_t> nodes;
    bool counters_match = true;
    int round = 0;
    for (auto _ : state) {
        double seconds = 0;
        for (int k = 0; k < 2; ++k) {
            setup.sinks = (k + round) % 2 == 0 ? 1 : kNodes;
            nodes.assign(kNodes, pv_node_counters_t{});
            setup.inspect = [&nodes](flb_ctx_t *ctx, int ffd) {
                if (pv_engine_node_counters(ctx, ffd, nodes.data(), nodes.size()) < 0)
                    nodes.clear();
            };
            fwdbench::ForwardingRun run(setup, kAddress);
            const int64_t t0 = fwdbench::monotonic_ns();
            const double cpu0 = cpu_seconds();
            fwdbench::RunFigures f;
            if (run.send(kStreamBuffers))
                f = run.finish();
            if (!f.ok) {
                state.SkipWithError(run.error());
                return;
            }
            seconds += (fwdbench::monotonic_ns() - t0) / 1e9;
            (setup.sinks == 1 ? one : three).push_back(f.mbps);
            (setup.sinks == 1 ? one_cpu : three_cpu)
                .push_back((cpu_seconds() - cpu0) * 1e6 / (kStreamBuffers * kBufferMB));
            for (size_t i = 0; setup.sinks > 1 && i < f.sink_records.size(); ++i) {
                shares[i] += f.sink_records[i];
                counters_match = counters_match && i < nodes.size() &&
                                 nodes[i].records_delivered == f.sink_records[i];
            }
        }
        state.SetIterationTime(seconds);
        ++round;
    }
    const double one_mbps = median(one), three_mbps = median(three);
    state.counters["one_MB/s"] = one_mbps;
    state.counters["three_MB/s"] = three_mbps;
    state.counters["vs_one_sink"] = one_mbps > 0 ? three_mbps / one_mbps : 0;
    const double one_us = median(one_cpu), three_us = median(three_cpu);
    state.counters["one_cpu_us/MB"] = one_us;
    state.counters["three_cpu_us/MB"] = three_us;
    state.counters["cpu_vs_one"] = one_us > 0 ? three_us / one_us : 0;
    uint64_t total = 0;
    for (uint64_t r : shares)
        total += r;
    for (size_t i = 0; total > 0 && i < shares.size(); ++i)
        state.counters["share_" + std::to_string(i + 1)] = static_cast<double>(shares[i]) / total;
    state.counters["counters_match"] = counters_match ? 1 : 0;
}

// One line of a sink's message log.
struct Arrival {
    int64_t t_ns = 0;
    long long seq = -1;
    uint64_t records = 0;
    std::string chunk; // ">": the start of a message that did not arrive in one read
    bool started_only() const { return chunk == ">"; }
};

std::vector<Arrival> read_log(const std::string &path) {
    std::vector<Arrival> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Arrival a;
        long long t = 0;
        if (fields >> t >> a.seq >> a.records >> a.chunk) {
            a.t_ns = t;
            out.push_back(a);
        }
    }
    return out;
}

// Records counted once per chunk id over all logs.
uint64_t unique_records(const std::vector<std::vector<Arrival>> &logs) {
    std::set<std::string> seen;
    uint64_t records = 0;
    for (const auto &log : logs)
        for (const Arrival &a : log)
            if (!a.started_only() && seen.insert(a.chunk).second)
                records += a.records;
    return records;
}

struct FailoverFigures {
    double failover_ms = -1, next_other_ms = -1, stall_ms = 0, gap_before_ms = 0;
    uint64_t resent = 0, duplicates = 0;
};

FailoverFigures analyse(const std::vector<std::vector<Arrival>> &logs, int victim, int64_t t_kill) {
    FailoverFigures f;
    // What the victim had begun to read before it died, whole or not.
    std::set<long long> victim_seqs;
    for (const Arrival &a : logs[static_cast<size_t>(victim)])
        if (a.t_ns < t_kill && a.seq >= 0)
            victim_seqs.insert(a.seq);
    std::vector<int64_t> others; // arrival times on the other nodes after the kill
    for (size_t n = 0; n < logs.size(); ++n) {
        if (static_cast<int>(n) == victim)
            continue;
        long long highest = -1;
        for (const Arrival &a : logs[n]) {
            if (a.started_only())
                continue;
            const bool back = a.seq >= 0 && a.seq < highest;
            highest = std::max(highest, a.seq);
            if (a.t_ns < t_kill)
                continue;
            others.push_back(a.t_ns);
            if (back || victim_seqs.count(a.seq)) {
                ++f.resent;
                double ms = (a.t_ns - t_kill) / 1e6;
                f.failover_ms = f.failover_ms < 0 ? ms : std::min(f.failover_ms, ms);
            }
        }
    }
    std::sort(others.begin(), others.end());
    std::vector<int64_t> earlier; // every complete message before the kill, on any node
    for (const auto &log : logs)
        for (const Arrival &a : log)
            if (!a.started_only() && a.t_ns < t_kill)
                earlier.push_back(a.t_ns);
    std::sort(earlier.begin(), earlier.end());
    for (size_t i = 1; i < earlier.size(); ++i)
        f.gap_before_ms = std::max(f.gap_before_ms, (earlier[i] - earlier[i - 1]) / 1e6);
    int64_t before = t_kill;
    for (int64_t t : others) {
        f.stall_ms = std::max(f.stall_ms, (t - before) / 1e6);
        before = t;
    }
    if (!others.empty())
        f.next_other_ms = (others.front() - t_kill) / 1e6;
    size_t messages = 0;
    std::set<std::string> ids;
    for (const auto &log : logs)
        for (const Arrival &a : log)
            if (!a.started_only()) {
                ++messages;
                ids.insert(a.chunk);
            }
    f.duplicates = messages - ids.size();
    return f;
}

struct FailoverRun {
    const char *error = nullptr; // set when the run failed
    bool mid_chunk = false;
    double seconds = 0;                   // the first buffer to the last record's arrival
    uint64_t failed_over = 0, errors = 0; // the engine's per-node counters, all nodes
    FailoverFigures figures;
};

// One stream of kBuffers buffers to a fresh tier of three sinks, the second of which gets
// `sig` during the stream.
FailoverRun failover_once(int sig, int ack_timeout) {
    constexpr int kBuffers = 2048, kKillAt = 128, kVictim = 1;
    FailoverRun run;
    fwdbench::SinkTier tier(kNodes, kAddress, -1, true);
    fwdbench::PipelineSetup ps;
    ps.upstream = tier.upstream_path();
    ps.acks = true;
    ps.in_flight = 6;
    if (ack_timeout > 0)
        ps.ack_timeout = std::to_string(ack_timeout);
    std::unique_ptr<fwdbench::EnginePipeline> pipeline;
    if (tier.ok())
        pipeline = std::make_unique<fwdbench::EnginePipeline>(ps);
    if (!pipeline || !pipeline->ok()) {
        run.error = "set-up failed";
        return run;
    }
    const fwdbench::RecordBuffer &buffer = fwdbench::record_buffer();
    const uint64_t sent = kBuffers * buffer.records;
    // The feeder hands the stream over while this thread picks the moment of the kill:
    // past the first 16th of the stream, while a message is arriving at the victim (its log
    // shows one begun and not complete), so that the victim surely has a chunk in flight;
    // failing that, a second after the last buffer was handed over (the stream is over).
    std::atomic<int> fed{0};
    std::atomic<bool> failed{false};
    std::atomic<int64_t> fed_all{0};
    const int64_t t0 = fwdbench::monotonic_ns();
    std::thread feeder([&] {
        for (int i = 0; i < kBuffers && !failed; ++i, ++fed)
            failed = !pipeline->add(buffer.stamped(static_cast<uint64_t>(i)));
        fed_all = fwdbench::monotonic_ns();
    });
    while (fed < kKillAt && !failed)
        usleep(100);
    // A stopped sink holds whatever is sent to it from then on: any moment of the stream
    // after its first message does.
    const bool any_moment = sig == SIGSTOP;
    for (bool moment = false;
         !moment && !failed &&
         (fed_all == 0 || fwdbench::monotonic_ns() < fed_all + 1000000000LL);) {
        std::vector<Arrival> log = read_log(tier.log_path(kVictim));
        run.mid_chunk = !log.empty() && log.back().started_only();
        moment = run.mid_chunk || (any_moment && !log.empty());
    }
    const int64_t t_kill = fwdbench::monotonic_ns();
    tier.sink(kVictim).send_signal(sig);
    // The stopped sink goes on again once Ack_Timeout has surely run out.
    const int effective_timeout = ack_timeout > 0 ? ack_timeout : 30;
    std::thread resume;
    std::atomic<int64_t> t_resume{INT64_MAX};
    if (sig == SIGSTOP)
        resume = std::thread([&tier, &t_resume, effective_timeout] {
            std::this_thread::sleep_for(std::chrono::seconds(effective_timeout + 3));
            t_resume = fwdbench::monotonic_ns();
            tier.sink(kVictim).send_signal(SIGCONT);
        });
    feeder.join();
    // Every record, once per chunk id, within Ack_Timeout and a minute.
    std::vector<std::vector<Arrival>> logs;
    const int64_t give_up = fwdbench::monotonic_ns() + (effective_timeout + 60) * 1000000000LL;
    bool complete = false;
    while (!failed && !complete && fwdbench::monotonic_ns() < give_up) {
        logs.clear();
        for (int n = 0; n < kNodes; ++n)
            logs.push_back(read_log(tier.log_path(n)));
        complete = unique_records(logs) >= sent;
        if (!complete)
            usleep(20000);
    }
    const int64_t t_end = fwdbench::monotonic_ns();
    if (resume.joinable())
        resume.join();
    pipeline->stop();
    std::vector<pv_node_counters_t> nodes(kNodes);
    if (pv_engine_node_counters(pipeline->engine(), pipeline->output(), nodes.data(),
                                nodes.size()) == kNodes)
        for (const pv_node_counters_t &n : nodes) {
            run.failed_over += n.chunks_failed_over;
            run.errors += n.errors;
        }
    pipeline.reset();
    if (failed || !complete) {
        run.error = failed ? "add_data failed" : "records were lost";
        return run;
    }
    // Whether the victim really was amid a message when it died or stopped: the log seen
    // before the signal may have been overtaken by the message's end.
    run.mid_chunk = false;
    for (const Arrival &a : logs[kVictim])
        if (a.t_ns < t_resume)
            run.mid_chunk = a.started_only();
    run.figures = analyse(logs, kVictim, t_kill);
    run.seconds = (t_end - t0) / 1e9;
    return run;
}

// Arguments: the signal (SIGKILL or SIGSTOP), Ack_Timeout in seconds (0: the default).
// A killed sink is tried again (up to 8 streams, attempts) until the kill meets a chunk
// under way; a sink is stopped at once, a stream does.
void BM_TierFailover(benchmark::State &state) {
    const int sig = static_cast<int>(state.range(0));
    const int ack_timeout = static_cast<int>(state.range(1));
    signal(SIGPIPE, SIG_IGN);
    for (auto _ : state) {
        FailoverRun run;
        int attempts = 0;
        do {
            run = failover_once(sig, ack_timeout);
            ++attempts;
        } while (!run.error && !run.mid_chunk && sig == SIGKILL && attempts < 8);
        if (run.error) {
            state.SkipWithError(run.error);
            return;
        }
        state.SetIterationTime(run.seconds);
        const FailoverFigures &f = run.figures;
        state.counters["failover_ms"] = f.failover_ms;
        state.counters["next_other_ms"] = f.next_other_ms;
        state.counters["stall_ms"] = f.stall_ms;
        state.counters["gap_before_ms"] = f.gap_before_ms;
        state.counters["resent"] = static_cast<double>(f.resent);
        state.counters["duplicates"] = static_cast<double>(f.duplicates);
        state.counters["mid_chunk"] = run.mid_chunk ? 1 : 0;
        state.counters["attempts"] = attempts;
        state.counters["failed_over"] = static_cast<double>(run.failed_over);
        state.counters["node_errors"] = static_cast<double>(run.errors);
    }
}

} // namespace

BENCHMARK(BM_TierThroughput)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 6})
    ->ArgNames({"acks", "in_flight"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_TierFailover)
    ->Args({SIGKILL, 0})
    ->Args({SIGKILL, 1})
    ->Args({SIGSTOP, 0})
    ->Args({SIGSTOP, 1})
    ->ArgNames({"signal", "ack_timeout"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
