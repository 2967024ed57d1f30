// The forward output across a link with a 10 ms round trip: two private network
// namespaces joined by tun devices and a relay that holds every packet 5 ms each way
// (bench/netns). The engine and libpostvane's add_data run in one namespace, the
// discarding sink process in the other. Rows: a plain TCP write of the same record bytes
// over the same link (the baseline of this run), then the forward output with acks off,
// and with acks on and 1, 4 or 8 chunks in flight. Ratios: vs_write (to the plain write)
// and vs_acks_off (acks on to acks off). Needs root and /dev/net/tun; skips without.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bench/engine/out_forward/forwarding_run.h"
#include "bench/netns/delayed_link.h"

namespace {

double g_write_mbps = 0, g_acks_off_mbps = 0; // baselines of this run

netbench::DelayedLink *link_or_skip(benchmark::State &state) {
    static std::unique_ptr<netbench::DelayedLink> link =
        std::make_unique<netbench::DelayedLink>(std::chrono::milliseconds(5));
    if (!link->ok()) {
        state.SkipWithError(("no private delayed link: " + link->why()).c_str());
        return nullptr;
    }
    return link.get();
}

// Arguments: plain write (1) or forward (0), acks (0/1), chunks in flight.
void BM_RoundTrip10ms(benchmark::State &state) {
    netbench::DelayedLink *link = link_or_skip(state);
    if (!link)
        return;
    fwdbench::RunSpec spec;
    spec.plain_write = state.range(0) != 0;
    spec.acks = state.range(1) != 0;
    spec.in_flight = static_cast<int>(state.range(2));
    spec.batch = 256;
    netbench::InNamespace sender(link->sender());
    if (!sender.ok()) {
        state.SkipWithError("cannot enter the sender's namespace");
        return;
    }
    fwdbench::RunFigures f = fwdbench::run_forwarding(
        state, spec, netbench::DelayedLink::kSinkAddress, link->sink().fd());
    if (!f.ok)
        return;
    if (spec.plain_write)
        g_write_mbps = f.mbps;
    else if (!spec.acks)
        g_acks_off_mbps = f.mbps;
    if (!spec.plain_write && g_write_mbps > 0)
        state.counters["vs_write"] = f.mbps / g_write_mbps;
    if (spec.acks && g_acks_off_mbps > 0)
        state.counters["vs_acks_off"] = f.mbps / g_acks_off_mbps;
}

} // namespace

BENCHMARK(BM_RoundTrip10ms)
    ->Args({1, 0, 1})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({0, 1, 4})
    ->Args({0, 1, 8})
    ->ArgNames({"plain_write", "acks", "in_flight"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
