// The whole path: libpostvane's add_data -> engine ("raw_msgpack" input) -> "forward"
// output -> a discarding TCP sink in another process on 127.0.0.1, with 100-byte records
// in 64 KiB buffers. Rows: a plain TCP write of the same record bytes to the same kind of
// sink process (the baseline of this run), then the forward output with acks off and on
// at Flush 0.1 s and 1 s, and gzip at every Compress_Level (acks off, Flush 0.1 s).
// Ratios: vs_write (to the plain write) and vs_acks_off (acks on to acks off at the same
// Flush). Full chunks leave when full, so Flush should not change the steady MB/s.
#include <benchmark/benchmark.h>

#include <map>

#include "bench/engine/out_forward/forwarding_run.h"

namespace {

double g_write_mbps = 0;                  // the baseline of this run
std::map<std::string, double> g_acks_off; // acks-off MB/s by Flush

// Arguments: plain write (1) or forward (0), acks (0/1), Flush in ms, gzip level (0: none).
void BM_EndToEnd(benchmark::State &state) {
    fwdbench::RunSetup setup;
    setup.plain_write = state.range(0) != 0;
    setup.acks = state.range(1) != 0;
    std::string flush = state.range(2) == 1000 ? "1" : "0.1";
    setup.flush = flush.c_str();
    setup.gzip_level = static_cast<int>(state.range(3));
    setup.in_flight = 4;
    setup.batch = 128;
    fwdbench::RunFigures f = fwdbench::run_forwarding(state, setup, "127.0.0.1");
    if (!f.ok)
        return;
    if (setup.plain_write)
        g_write_mbps = f.mbps;
    else if (!setup.acks && setup.gzip_level == 0)
        g_acks_off[flush] = f.mbps;
    if (!setup.plain_write && g_write_mbps > 0)
        state.counters["vs_write"] = f.mbps / g_write_mbps;
    if (setup.acks && g_acks_off[flush] > 0)
        state.counters["vs_acks_off"] = f.mbps / g_acks_off[flush];
}

void cases(benchmark::internal::Benchmark *b) {
    b->Args({1, 0, 100, 0});
    for (int flush : {100, 1000})
        for (int acks : {0, 1})
            b->Args({0, acks, flush, 0});
    for (int level = 1; level <= 9; ++level)
        b->Args({0, 0, 100, level});
}

} // namespace

BENCHMARK(BM_EndToEnd)
    ->Apply(cases)
    ->ArgNames({"plain_write", "acks", "flush_ms", "gzip"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
