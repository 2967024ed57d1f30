#include "bench/engine/out_forward/forwarding_run.h"

#include <arpa/inet.h>
#include <msgpack.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/engine/out_forward/sink_process.h"
#include "engine/include/pv_engine.h"
#include "forwarder/postvane.h"

namespace fwdbench {

namespace {

constexpr size_t kRecordBytes = 100;
constexpr size_t kBufferBytes = 64 * 1024;
constexpr int kBuffersPerMessage = 32; // a plain-write message: about one engine chunk

// Events [[EventTime, {}], {"msg": text}] of exactly 100 bytes, as many as fit 64 KiB.
// The texts read like access-log lines with varying numbers, so that gzip meets about
// the redundancy of real records rather than one repeated byte.
struct RecordBuffer {
    std::string bytes;
    uint64_t records = 0;
    RecordBuffer() {
        const std::string head = std::string("\x92\x92\xd7\x00", 4) +
                                 std::string("\x65\x00\x00\x00\x00\x00\x00\x07", 8) + "\x80" +
                                 "\x81\xa3msg";
        const size_t text = kRecordBytes - head.size() - 2;
        static const char *const ops[] = {"get", "put", "list", "delete", "login"};
        uint32_t seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
        for (;;) {
            char line[128];
            snprintf(line, sizeof line,
                     "req=%06u user=u%04u op=%s status=%03u ms=%04u host=web-%02u path=/api/v1/"
                     "items/%08x",
                     next() % 1000000, next() % 10000, ops[next() % 5], 200 + next() % 4 * 100,
                     next() % 2000, next() % 16, next());
            std::string body(line);
            body.resize(text, ' ');
            if (bytes.size() + head.size() + 2 + text > kBufferBytes)
                break;
            bytes += head;
            bytes += "\xd9";
            bytes.push_back(static_cast<char>(text));
            bytes += body;
            ++records;
        }
    }
};

const RecordBuffer &record_buffer() {
    static const RecordBuffer b;
    return b;
}

// The baseline's message: [tag, bin(32 buffers), {"size": records}].
std::string plain_message() {
    std::string entries;
    for (int i = 0; i < kBuffersPerMessage; ++i)
        entries += record_buffer().bytes;
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    msgpack_pack_array(&pk, 3);
    msgpack_pack_str_with_body(&pk, "bench", 5);
    msgpack_pack_bin_with_body(&pk, entries.data(), entries.size());
    msgpack_pack_map(&pk, 1);
    msgpack_pack_str_with_body(&pk, "size", 4);
    msgpack_pack_uint64(&pk, kBuffersPerMessage * record_buffer().records);
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

int connect_to(const char *address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool write_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// An engine with the "raw_msgpack" input and the "forward" output, fed with add_data.
// libpostvane's init() fixes Flush at 0.1 s, so the engine is built here through the
// engine interface with the Flush under test, and the context handed to add_data holds
// this engine's doorbell paths and a client socket bound at its path, as init() makes it.
class Pipeline {
  public:
    Pipeline(const RunSetup &setup, const char *host, int port) {
        char dir[] = "/tmp/fwd_run_XXXXXX";
        if (!mkdtemp(dir))
            return;
        dir_ = dir;
        snprintf(context_.server_path, sizeof context_.server_path, "%s/in.sock", dir);
        snprintf(context_.client_path, sizeof context_.client_path, "%s/client.sock", dir);
        context_.input_handle = context_.output_handle = context_.client_socket = -1;
        context_.input_data.server_path = context_.server_path;

        context_.client_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un me{};
        me.sun_family = AF_UNIX;
        memcpy(me.sun_path, context_.client_path, strlen(context_.client_path) + 1); // short
        if (context_.client_socket < 0 ||
            bind(context_.client_socket, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0)
            return;

        flb_ctx_t *ctx = flb_create();
        context_.engine = ctx;
        if (!ctx)
            return;
        std::string port_text = std::to_string(port), level = std::to_string(setup.gzip_level);
        std::string in_flight = std::to_string(setup.in_flight);
        flb_service_set(ctx, "Flush", setup.flush, "Grace", "5", "Log_Level", "warn", nullptr);
        context_.input_handle = flb_input(ctx, "raw_msgpack", &context_.input_data);
        int out = context_.output_handle = flb_output(ctx, "forward", nullptr);
        bool set = context_.input_handle >= 0 && out >= 0 &&
                   flb_output_set(ctx, out, "Host", host, "Port", port_text.c_str(), "Send_options",
                                  "on", "Require_ack_response", setup.acks ? "on" : "off",
                                  "Max_Chunks_In_Flight", in_flight.c_str(), nullptr) == 0;
        if (set && setup.gzip_level > 0)
            set = flb_output_set(ctx, out, "Compress", "gzip", "Compress_Level", level.c_str(),
                                 nullptr) == 0;
        started_ = set && flb_start(ctx) == 0;
    }

    ~Pipeline() {
        if (started_)
            flb_stop(context_.engine);
        if (context_.engine)
            flb_destroy(context_.engine);
        if (context_.client_socket >= 0)
            close(context_.client_socket);
        if (!dir_.empty()) {
            unlink(context_.client_path);
            unlink(context_.server_path);
            rmdir(dir_.c_str());
        }
    }

    bool ok() const { return started_; }
    bool add(const std::string &buffer) {
        return add_data(&context_, const_cast<char *>(buffer.data()),
                        static_cast<int>(buffer.size())) == 0;
    }

  private:
    raw_context_t context_{};
    std::string dir_;
    bool started_ = false;
};

double rate(uint64_t records, int64_t ns) {
    return ns > 0 ? static_cast<double>(records * kRecordBytes) / (ns / 1e9) / 1e6 : 0;
}

} // namespace

RunFigures run_forwarding(benchmark::State &state, const RunSetup &setup, const char *sink_address,
                          int sink_netns) {
    signal(SIGPIPE, SIG_IGN); // a sink that is gone shows as a failed write
    RunFigures figures;
    SinkProcess sink(sink_address, sink_netns);
    if (sink.port() == 0) {
        state.SkipWithError("the sink process did not start");
        return figures;
    }
    const RecordBuffer &buffer = record_buffer();
    int fd = -1;
    std::string message;
    std::unique_ptr<Pipeline> pipeline;
    if (setup.plain_write) {
        fd = connect_to(sink_address, sink.port());
        message = plain_message();
    } else {
        pipeline = std::make_unique<Pipeline>(setup, sink_address, sink.port());
    }
    if (setup.plain_write ? fd < 0 : !pipeline->ok()) {
        state.SkipWithError("set-up failed");
        if (fd >= 0)
            close(fd);
        return figures;
    }

    uint64_t sent = 0;
    bool failed = false;
    const int64_t t0 = monotonic_ns();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (setup.plain_write) {
            int messages = std::max(1, setup.batch / kBuffersPerMessage);
            for (int i = 0; i < messages && !failed; ++i)
                failed = !write_all(fd, message);
            sent += static_cast<uint64_t>(messages) * kBuffersPerMessage * buffer.records;
        } else {
            for (int i = 0; i < setup.batch && !failed; ++i)
                failed = !pipeline->add(buffer.bytes);
            sent += setup.batch * buffer.records;
        }
        if (failed) {
            state.SkipWithError(setup.plain_write ? "write failed" : "add_data failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (failed) {
        if (fd >= 0)
            close(fd);
        return figures;
    }
    // The last record first: the marks at 10 % and 90 % are then in the sink's past.
    SinkProcess::Mark end = sink.at(sent);
    SinkProcess::Mark first = sink.at(sent / 10), last = sink.at(sent - sent / 10);
    if (fd >= 0)
        close(fd);
    pipeline.reset();
    if (!end.ok || !first.ok || !last.ok) {
        state.SkipWithError("the sink did not count every record");
        return figures;
    }
    figures.ok = true;
    figures.total_mbps = rate(end.records, end.t_ns - t0);
    // Too short a run for two distinct messages between 10 % and 90 %: the total rate.
    figures.mbps = last.records > first.records
                       ? rate(last.records - first.records, last.t_ns - first.t_ns)
                       : figures.total_mbps;
    figures.wire_ratio =
        end.bytes > 0 ? static_cast<double>(end.records * kRecordBytes) / end.bytes : 0;
    state.counters["MB/s"] = figures.mbps;
    state.counters["total_MB/s"] = figures.total_mbps;
    state.counters["wire_ratio"] = figures.wire_ratio;
    return figures;
}

} // namespace fwdbench
