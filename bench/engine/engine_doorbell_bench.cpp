// Doorbell round trips through the engine with the "null" output, beside a bare Unix
// datagram ping-pong between two threads of this process with the same CPU placement:
// pinned (every thread on CPU 0, which the engine's threads inherit) and unpinned.
// Counters: round_trip_us (engine), bare_us (baseline measured in the same run) and
// ratio = round_trip_us / bare_us.
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench/engine/bench_buffers.h"
#include "bench/engine/bench_doorbell.h"
#include "engine/include/pv_engine.h"
#include "engine/include/raw_msgpack_wire.h"

namespace {

using enginebench::address;
using enginebench::bound_socket;
using enginebench::temp_path;

// Places the calling thread (and every thread it starts later) on CPU 0, or anywhere.
class Placement {
  public:
    // The mask is saved even when nothing is pinned, so the destructor always puts back exactly
    // what the thread had on entry.
    explicit Placement(bool pinned) {
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        if (pinned) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
    }
    // Restoring on scope exit keeps a pinned run from leaving the benchmark's main thread, and the
    // benchmarks after it, on CPU 0.
    ~Placement() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }

  private:
    cpu_set_t saved_;
};

// Mean round trip in microseconds of a bare 16-byte ping-pong with an echo thread.
double bare_round_trip_us(int rounds) {
    // temp_path's counter gives each call two fresh paths, so repeated calls never bind the same
    // file twice.
    std::string a_path = temp_path("ping"), b_path = temp_path("pong");
    int a = bound_socket(a_path), b = bound_socket(b_path);
    sockaddr_un to_b = address(b_path), to_a = address(a_path);
    // The echo thread answers exactly `rounds` datagrams, the same count as the loop below, so
    // join returns after the last reply without any stop flag.
    std::thread echo([&] {
        char m[16];
        for (int i = 0; i < rounds; ++i) {
            recv(b, m, sizeof m, 0);
            sendto(b, m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to_a), sizeof to_a);
        }
    });
    char m[16] = {};
    // The clock starts after the thread is created, but the first round may still wait for the
    // echo thread to get scheduled.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        sendto(a, m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to_b), sizeof to_b);
        recv(a, m, sizeof m, 0);
    }
    auto end = std::chrono::steady_clock::now();
    echo.join();
    close(a);
    close(b);
    unlink(a_path.c_str());
    unlink(b_path.c_str());
    // Mean per round: for example, 20000 rounds in 0.2 s give 10 us.
    return std::chrono::duration<double, std::micro>(end - start).count() / rounds;
}

void BM_BareDatagramPingPong(benchmark::State &state) {
    // Built before the echo thread starts, so that thread gets the same placement as this one.
    Placement placement(state.range(0) != 0);
    std::string a_path = temp_path("ping"), b_path = temp_path("pong");
    int a = bound_socket(a_path), b = bound_socket(b_path);
    sockaddr_un to_b = address(b_path), to_a = address(a_path);
    std::atomic<bool> done{false};
    std::thread echo([&] {
        char m[16];
        // recv comes before the done check, so the extra datagram sent after the loop wakes the
        // thread, which then returns without echoing it; a receive of any size other than 16 also
        // ends the thread.
        while (recv(b, m, sizeof m, 0) == 16 && !done.load())
            sendto(b, m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to_a), sizeof to_a);
    });
    char m[16] = {};
    for (auto _ : state) {
        sendto(a, m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to_b), sizeof to_b);
        recv(a, m, sizeof m, 0);
    }
    // done must be set before the wake-up datagram, or the echo thread would answer it and leave a
    // reply queued on `a`.
    done = true;
    sendto(a, m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to_b), sizeof to_b);
    echo.join();
    close(a);
    close(b);
    unlink(a_path.c_str());
    unlink(b_path.c_str());
    state.SetLabel(state.range(0) ? "pinned to CPU 0" : "unpinned");
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Args: buffer bytes, pinned, and 1 for a Mem_Buf_Limit of 1G (back-pressure never enters
// the figure) or 0 for the default limit (how fast full chunks leave decides it).
void BM_EngineDoorbellNullOutput(benchmark::State &state) {
    // Arg 1 picks the placement, set before the baseline below so both figures run under it.
    Placement placement(state.range(1) != 0);
    // Measured before flb_create, so no engine thread is running while the baseline is timed.
    const double bare_us = bare_round_trip_us(20000);
    std::string server = temp_path("server");
    // `server` lives until after flb_destroy, so the path pointer held in `data` stays valid for
    // the engine's whole life.
    raw_input_data_t data{0, server.c_str()};
    flb_ctx_t *ctx = flb_create();
    flb_service_set(ctx, "Flush", "0.02", "Grace", "1", "Log_Level", "error", NULL);
    int in = flb_input(ctx, "raw_msgpack", &data);
    if (state.range(2) != 0)
        flb_input_set(ctx, in, "Mem_Buf_Limit", "1G", NULL);
    flb_output(ctx, "null", NULL);
    // On a failed start no socket exists yet, so destroying the context is the only cleanup
    // needed.
    if (flb_start(ctx) != 0) {
        state.SkipWithError("engine did not start");
        flb_destroy(ctx);
        return;
    }
    std::string client_path = temp_path("client");
    // The client is bound to a path of its own so the engine has an address to send its answer to.
    int client = bound_socket(client_path);
    sockaddr_un to = address(server);
    // small_events writes at least one event, so Arg 64 gives exactly one event of about 56 bytes.
    const std::string buffer = enginebench::small_events(static_cast<size_t>(state.range(0)));
    // The request carries the size and a pointer into this process's memory, not the bytes, so
    // `buffer` must stay alive and unchanged while the loop runs.
    doorbell_msg_t req{};
    req.size = static_cast<int32_t>(buffer.size());
    req.data = const_cast<char *>(buffer.data());
    raw_msgpack_answer_t answer{};
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        sendto(client, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // Any answer that is not 16 bytes with status 0 ends the loop with an error, and the
        // figures below cover only the iterations completed.
        if (recv(client, &answer, sizeof answer, 0) != 16 || answer.status != 0) {
            state.SkipWithError("request not accepted");
            break;
        }
    }
    // The end time is taken before flb_stop, so shutdown and the final flush stay out of the round
    // trip.
    auto end = std::chrono::steady_clock::now();
    flb_stop(ctx);
    flb_destroy(ctx);
    close(client);
    unlink(client_path.c_str());
    // The max guards the division when the loop ended at once with zero iterations; 10000
    // iterations in 0.5 s give 50 us.
    double rtt_us = std::chrono::duration<double, std::micro>(end - start).count() /
                    static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.SetLabel(std::string(state.range(1) ? "pinned to CPU 0" : "unpinned") +
                   (state.range(2) ? ", Mem_Buf_Limit 1G" : ", default Mem_Buf_Limit"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["round_trip_us"] = rtt_us;
    state.counters["bare_us"] = bare_us;
    // For example, a 50 us engine round trip over a 10 us bare one gives 5.
    state.counters["ratio"] = rtt_us / bare_us;
}

} // namespace

// Both cases use real time because the main thread mostly sleeps in recv, so its CPU time would
// understate the round trip.
BENCHMARK(BM_BareDatagramPingPong)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_EngineDoorbellNullOutput)
    ->Args({64, 1, 1})
    ->Args({64, 0, 1})
    ->Args({65536, 1, 1})
    ->Args({65536, 0, 1})
    ->Args({65536, 0, 0})
    ->UseRealTime();

BENCHMARK_MAIN();
