// lwrb_write + lwrb_read throughput through a 64 KiB ring, beside memcpy of the same
// bytes (one copy; the ring copies every byte twice) and boost::lockfree::spsc_queue
// <uint8_t> of the same capacity, all in the same run. Single thread (write then read)
// and producer/consumer on two threads.
//
// Counters: MBps (ring), memcpy_MBps, spsc_MBps, vs_memcpy and vs_spsc (ring / baseline;
// higher is better).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "forwarder/lwrb.h"

namespace {

using Clock = std::chrono::steady_clock;
// The ring and the spsc queue get the same capacity so their timings compare.
constexpr size_t kRing = 64 * 1024;
constexpr size_t kStreamBytes = 16 * 1024 * 1024; // per two-thread pass

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// All three timings cover the same byte count; vs_* is baseline time over ring time, so above 1
// the ring is faster. For 1e9 bytes, ring 0.5 s and memcpy 0.25 s give MBps 2000, memcpy_MBps 4000
// and vs_memcpy 0.5.
void report(benchmark::State &state, double bytes, double ring_s, double memcpy_s, double spsc_s) {
    const double mb = bytes / 1e6;
    state.counters["MBps"] = mb / ring_s;
    state.counters["memcpy_MBps"] = mb / memcpy_s;
    state.counters["spsc_MBps"] = mb / spsc_s;
    state.counters["vs_memcpy"] = memcpy_s / ring_s;
    state.counters["vs_spsc"] = spsc_s / ring_s;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// DoNotOptimize and ClobberMemory keep the compiler from dropping or merging the copies.
double memcpy_seconds(size_t chunk, int64_t count) {
    std::vector<uint8_t> in(chunk, 7), out(chunk);
    auto start = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
        memcpy(out.data(), in.data(), chunk);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    return seconds_since(start);
}

void BM_RingSingleThread(benchmark::State &state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> storage(kRing), in(chunk, 7), out(chunk);
    lwrb_ring_t ring;
    lwrb_init(&ring, storage.data(), storage.size());
    // Timed by hand around the loop, as the two baselines are, so all three figures are measured
    // the same way.
    auto start = Clock::now();
    for (auto _ : state) {
        // The ring is empty before each write and the largest chunk, 16 KiB, is far below its
        // size, so each read takes back the bytes just written.
        lwrb_write(&ring, in.data(), chunk);
        benchmark::DoNotOptimize(lwrb_read(&ring, out.data(), chunk));
        benchmark::ClobberMemory();
    }
    const double ring_s = seconds_since(start);
    const int64_t n = state.iterations();

    // The queue runs the same n iterations the ring did, so the byte totals match.
    boost::lockfree::spsc_queue<uint8_t> queue(kRing);
    start = Clock::now();
    for (int64_t i = 0; i < n; ++i) {
        queue.push(in.data(), chunk);
        benchmark::DoNotOptimize(queue.pop(out.data(), chunk));
        benchmark::ClobberMemory();
    }
    const double spsc_s = seconds_since(start);
    report(state, static_cast<double>(chunk) * n, ring_s, memcpy_seconds(chunk, n), spsc_s);
}

// Moves kStreamBytes from a producer thread to this thread in `chunk` pieces.
template <typename Push, typename Pop> double stream_seconds(size_t chunk, Push push, Pop pop) {
    std::vector<uint8_t> in(chunk, 7), out(chunk);
    auto start = Clock::now();
    std::thread producer([&] {
        size_t sent = 0;
        while (sent < kStreamBytes) {
            // push may take fewer bytes than offered; only what went in is counted, and a full
            // buffer yields the thread instead of spinning.
            size_t n = push(in.data(), std::min(chunk, kStreamBytes - sent));
            if (n == 0)
                std::this_thread::yield();
            sent += n;
        }
    });
    size_t received = 0;
    while (received < kStreamBytes) {
        // pop returns whatever is there, up to chunk; 0 means empty and yields.
        size_t n = pop(out.data(), chunk);
        if (n == 0)
            std::this_thread::yield();
        received += n;
    }
    producer.join();
    // The time includes starting and joining the producer.
    return seconds_since(start);
}

void BM_RingTwoThreads(benchmark::State &state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> storage(kRing);
    double ring_s = 0, spsc_s = 0;
    for (auto _ : state) {
        lwrb_ring_t ring;
        // A fresh init each iteration starts every pass on an empty ring.
        lwrb_init(&ring, storage.data(), storage.size());
        ring_s += stream_seconds(
            chunk, [&](const uint8_t *p, size_t n) { return lwrb_write(&ring, p, n); },
            [&](uint8_t *p, size_t n) { return lwrb_read(&ring, p, n); });
    }
    const int64_t n = state.iterations();
    // The queue gets as many passes as the ring did, each with a new queue.
    for (int64_t i = 0; i < n; ++i) {
        boost::lockfree::spsc_queue<uint8_t> queue(kRing);
        spsc_s += stream_seconds(
            chunk, [&](const uint8_t *p, size_t k) { return queue.push(p, k); },
            [&](uint8_t *p, size_t k) { return queue.pop(p, k); });
    }
    const double bytes = static_cast<double>(kStreamBytes) * n;
    // Each pass is kStreamBytes / chunk copies, e.g. 16 MiB in 64-byte chunks is 262144 copies, so
    // memcpy moves the same bytes.
    report(state, bytes, ring_s,
           memcpy_seconds(chunk, n * static_cast<int64_t>(kStreamBytes / chunk)), spsc_s);
}

BENCHMARK(BM_RingSingleThread)->ArgName("bytes")->Arg(64)->Arg(1024)->Arg(16 * 1024);
// Real time is reported because the producer thread's work is not in the main thread's CPU time.
BENCHMARK(BM_RingTwoThreads)->ArgName("bytes")->Arg(64)->Arg(1024)->Arg(16 * 1024)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
