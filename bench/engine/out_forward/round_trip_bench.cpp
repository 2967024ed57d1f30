// The forward output across a link with a 10 ms round trip: two private network
// namespaces joined by tun devices and a relay that holds every packet 5 ms each way
// (bench/netns). The engine and libpostvane's add_data run in one namespace, the
// discarding sink process in the other. Rows: a plain TCP write of the same record bytes
// over the same link (the baseline of this run), then the forward output with acks off,
// and with acks on and 1, 4 or 8 chunks in flight. Ratios: vs_write (to the plain write)
// and vs_acks_off (acks on to acks off). Needs root and /dev/net/tun; skips without.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "bench/engine/out_forward/forwarding_run.h"
#include "bench/netns/delayed_link.h"

namespace {

double g_write_mbps = 0, g_acks_off_mbps = 0; // baselines of this run

// One TCP connect across the link takes one round trip: the link's figure, shown beside
// the rows (link_rtt_ms): the fastest of five connects, measured once.
double connect_rtt_ms(const netbench::DelayedLink &link) {
    int listener = -1;
    {
        netbench::InNamespace sink(link.sink());
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, netbench::DelayedLink::kSinkAddress, &a.sin_addr);
    socklen_t len = sizeof a;
    double ms = 0;
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        netbench::InNamespace sender(link.sender());
        for (int i = 0; i < 5; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto t0 = std::chrono::steady_clock::now();
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                double once =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
                ms = ms == 0 ? once : std::min(ms, once);
            }
            if (fd >= 0)
                close(fd);
            int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0)
                close(peer);
        }
    }
    if (listener >= 0)
        close(listener);
    return ms;
}

netbench::DelayedLink *link_or_skip(benchmark::State &state) {
    static std::unique_ptr<netbench::DelayedLink> link =
        std::make_unique<netbench::DelayedLink>(std::chrono::milliseconds(5));
    if (!link->ok()) {
        state.SkipWithError(("no private delayed link: " + link->why()).c_str());
        return nullptr;
    }
    static const double rtt_ms = connect_rtt_ms(*link);
    state.counters["link_rtt_ms"] = rtt_ms;
    return link.get();
}

// Arguments: plain write (1) or forward (0), acks (0/1), chunks in flight.
void BM_RoundTrip10ms(benchmark::State &state) {
    netbench::DelayedLink *link = link_or_skip(state);
    if (!link)
        return;
    fwdbench::RunSetup setup;
    setup.plain_write = state.range(0) != 0;
    setup.acks = state.range(1) != 0;
    setup.in_flight = static_cast<int>(state.range(2));
    setup.batch = 256;
    netbench::InNamespace sender(link->sender());
    if (!sender.ok()) {
        state.SkipWithError("cannot enter the sender's namespace");
        return;
    }
    fwdbench::RunFigures f = fwdbench::run_forwarding(
        state, setup, netbench::DelayedLink::kSinkAddress, link->sink().fd());
    if (!f.ok)
        return;
    if (setup.plain_write)
        g_write_mbps = f.mbps;
    else if (!setup.acks)
        g_acks_off_mbps = f.mbps;
    if (!setup.plain_write && g_write_mbps > 0)
        state.counters["vs_write"] = f.mbps / g_write_mbps;
    if (setup.acks && g_acks_off_mbps > 0)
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
