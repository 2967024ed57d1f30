// Filesystem storage of the engine, each figure beside a baseline measured in the same run.
//
// BM_DoorbellWithStorage: 64 KiB doorbell requests into an engine with the "null" output
// and "storage.type filesystem" (arg 0: storage.sync normal, 1: full), each followed by the
// same request to an engine with memory buffering. Counters: requests_per_s,
// memory_requests_per_s and ratio = storage rate / memory rate.
//
// BM_ReplayBacklog: a backlog of sealed chunk files (256 MiB; PV_BENCH_BACKLOG_MB changes
// it) delivered by a new engine to the "null" output, until every file is removed, beside
// `read` of the same files. Counters: replay_mb_per_s, read_mb_per_s and their ratio.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/bench_buffers.h"
#include "bench/engine/bench_doorbell.h"
#include "engine/include/pv_engine.h"
#include "engine/include/raw_msgpack_wire.h"
#include "engine/storage/chunk_file.h"

namespace {

using enginebench::address;
using enginebench::bound_socket;
using enginebench::temp_path;

using Clock = std::chrono::steady_clock;

// An engine with one raw_msgpack input ("storage.type filesystem" when storage is not
// empty) and the "null" output, and a doorbell client.
class Engine {
  public:
    Engine(const std::string &storage, const char *sync) {
        server_ = temp_path("server");
        data_ = {0, server_.c_str()};
        ctx_ = flb_create();
        flb_service_set(ctx_, "Flush", "0.02", "Grace", "5", "Log_Level", "error", NULL);
        if (!storage.empty())
            flb_service_set(ctx_, "storage.path", storage.c_str(), "storage.sync", sync, NULL);
        int in = flb_input(ctx_, "raw_msgpack", &data_);
        flb_input_set(ctx_, in, "Mem_Buf_Limit", "1G", NULL);
        if (!storage.empty())
            flb_input_set(ctx_, in, "storage.type", "filesystem", NULL);
        flb_output(ctx_, "null", NULL);
        started_ = flb_start(ctx_) == 0;
        client_path_ = temp_path("client");
        client_ = bound_socket(client_path_);
    }
    ~Engine() {
        flb_stop(ctx_);
        flb_destroy(ctx_);
        close(client_);
        unlink(client_path_.c_str());
    }
    bool started() const { return started_; }
    bool ring(const std::string &buffer) {
        doorbell_msg_t req{};
        req.size = static_cast<int32_t>(buffer.size());
        req.data = const_cast<char *>(buffer.data());
        sockaddr_un to = address(server_);
        raw_msgpack_answer_t answer{};
        sendto(client_, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        return recv(client_, &answer, sizeof answer, 0) == 16 && answer.status == 0;
    }

  private:
    std::string server_, client_path_;
    raw_input_data_t data_{};
    flb_ctx_t *ctx_ = nullptr;
    int client_ = -1;
    bool started_ = false;
};

// Each iteration rings the engine with storage and then the one with memory buffering,
// timing each request on its own: on a shared machine the load changes over a run, and a
// baseline measured before the run (or after it) would compare two different machines.
void BM_DoorbellWithStorage(benchmark::State &state) {
    const char *sync = state.range(0) ? "full" : "normal";
    const std::string buffer = enginebench::small_events(65536);
    std::string storage = temp_path("storage");
    double rate = 0, baseline = 0;
    {
        Engine engine(storage, sync);
        Engine memory("", nullptr);
        if (!engine.started() || !memory.started()) {
            state.SkipWithError("engine did not start");
            return;
        }
        Clock::duration stored_time{}, memory_time{};
        for (auto _ : state) {
            auto t0 = Clock::now();
            bool ok = engine.ring(buffer);
            auto t1 = Clock::now();
            ok = memory.ring(buffer) && ok;
            auto t2 = Clock::now();
            if (!ok) {
                state.SkipWithError("request not accepted");
                break;
            }
            stored_time += t1 - t0;
            memory_time += t2 - t1;
        }
        double n = static_cast<double>(state.iterations());
        rate = n / std::chrono::duration<double>(stored_time).count();
        baseline = n / std::chrono::duration<double>(memory_time).count();
    }
    std::error_code ignored;
    std::filesystem::remove_all(storage, ignored);
    state.SetLabel(std::string("storage.sync ") + sync);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
    state.counters["requests_per_s"] = rate;
    state.counters["memory_requests_per_s"] = baseline;
    state.counters["ratio"] = rate / baseline;
}

size_t backlog_bytes() {
    const char *mb = getenv("PV_BENCH_BACKLOG_MB");
    long n = mb ? atol(mb) : 256;
    return static_cast<size_t>(n > 0 ? n : 256) << 20;
}

// Sealed chunk files of about 2 MiB each under folder, `total` bytes of records in all.
std::vector<std::string> write_backlog(const std::string &folder, size_t total) {
    namespace st = engine::storage;
    std::filesystem::create_directories(folder);
    const std::string records = enginebench::small_events(2u << 20);
    uint64_t count = 0;
    st::whole_records(reinterpret_cast<const uint8_t *>(records.data()), records.size(), &count);
    st::ChunkHeader h;
    h.state = st::ChunkState::Sealed;
    h.records = count;
    h.size = records.size();
    h.crc = st::chunk_crc(0, records.data(), records.size());
    h.tag = "bench";
    const std::string file = st::encode_chunk_header(h) + records;
    std::vector<std::string> paths;
    for (size_t done = 0, i = 0; done < total; done += records.size(), ++i) {
        char name[32];
        snprintf(name, sizeof name, "/%016zx.chunk", i);
        paths.push_back(folder + name);
        int fd = open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
            paths.clear();
        if (fd >= 0)
            close(fd);
        if (paths.empty())
            break;
    }
    return paths;
}

size_t chunk_files_left(const std::string &folder) {
    size_t n = 0;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            n += strstr(e->d_name, ".chunk") != nullptr;
        closedir(d);
    }
    return n;
}

// MB/s of reading every file whole with read(2).
double read_rate(const std::vector<std::string> &paths) {
    std::vector<char> buf(1 << 20);
    size_t bytes = 0;
    auto start = Clock::now();
    for (auto &p : paths) {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            bytes += static_cast<size_t>(n);
        close(fd);
    }
    return bytes / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReplayBacklog(benchmark::State &state) {
    double replay_mb_per_s = 0, read_mb_per_s = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string storage = temp_path("storage");
        std::string folder = storage + "/raw_msgpack.0";
        std::vector<std::string> paths = write_backlog(folder, backlog_bytes());
        if (paths.empty()) {
            state.SkipWithError("cannot write the backlog");
            break;
        }
        bytes = 0;
        for (auto &p : paths)
            bytes += std::filesystem::file_size(p);
        read_mb_per_s = read_rate(paths);
        state.ResumeTiming();
        auto start = Clock::now();
        {
            Engine engine(storage, "normal");
            if (!engine.started()) {
                state.SkipWithError("engine did not start");
                break;
            }
            while (chunk_files_left(folder) > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        replay_mb_per_s = bytes / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        std::error_code ignored;
        std::filesystem::remove_all(storage, ignored);
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(bytes >> 20) + " MiB backlog");
    state.counters["replay_mb_per_s"] = replay_mb_per_s;
    state.counters["read_mb_per_s"] = read_mb_per_s;
    state.counters["ratio"] = read_mb_per_s > 0 ? replay_mb_per_s / read_mb_per_s : 0;
}

} // namespace

BENCHMARK(BM_DoorbellWithStorage)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ReplayBacklog)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
