/*
 * Measures one forwarding run against a tier of sink processes. The constructor starts the sinks
 * and either a plain TCP connection with a prebuilt message or an engine pipeline, then takes the
 * start time. send hands over buffers and totals their records in sent_. finish waits until the
 * sinks have counted sent_, merges their per-message marks into one timeline and turns it into
 * rates. A failure stays in error_, which makes later send and finish calls return at once.
 */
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
#include <vector>

#include "bench/engine/out_forward/engine_pipeline.h"
#include "bench/engine/out_forward/record_buffer.h"
#include "bench/engine/out_forward/sink_process.h"
#include "bench/engine/out_forward/sink_tier.h"

namespace fwdbench {

namespace {

// 32 buffers of 655 records make one message of 20960 records, about 2 MB of entries.
constexpr int kBuffersPerMessage = 32; // a plain-write message: about one engine chunk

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

// Returns a connected socket with Nagle off, or -1 after closing anything it opened.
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

// Returns false on any error or a zero-byte send; MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE.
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

// Waits until the sinks together have counted `records` (up to 120 s).
bool wait_for(SinkTier &tier, uint64_t records) {
    const int64_t give_up = monotonic_ns() + 120 * 1000000000LL;
    // Polls every sink about every 2 ms; one sink that fails to answer ends the wait at once.
    for (;;) {
        uint64_t total = 0;
        for (int i = 0; i < tier.size(); ++i) {
            SinkProcess::Count m = tier.sink(i).count();
            if (!m.ok)
                return false;
            total += m.records;
        }
        if (total >= records)
            return true;
        if (monotonic_ns() > give_up)
            return false;
        usleep(2000);
    }
}

// Every sink's messages in one timeline, in order of arrival, with the counts of all sinks
// together as they stood at each.
bool merged_timeline(SinkTier &tier, std::vector<SinkProcess::Mark> *out) {
    out->clear();
    std::vector<SinkProcess::Mark> marks;
    for (int i = 0; i < tier.size(); ++i) {
        if (!tier.sink(i).marks(&marks))
            return false;
        // Each sink's marks are running totals; they are turned into per-message amounts here so
        // that the messages of different sinks can be interleaved.
        SinkProcess::Mark before;
        for (const SinkProcess::Mark &m : marks) {
            out->push_back(SinkProcess::Mark{true, m.records - before.records,
                                             m.bytes - before.bytes, m.t_ns});
            before = m;
        }
    }
    // The stable sort keeps one sink's messages in arrival order when times tie; the running sums
    // below then give the totals over all sinks at each message.
    std::stable_sort(
        out->begin(), out->end(),
        [](const SinkProcess::Mark &a, const SinkProcess::Mark &b) { return a.t_ns < b.t_ns; });
    uint64_t records = 0, bytes = 0;
    for (SinkProcess::Mark &m : *out) {
        m.records = records += m.records;
        m.bytes = bytes += m.bytes;
    }
    return true;
}

// The first message with which the timeline reached `records`.
SinkProcess::Mark reaching(const std::vector<SinkProcess::Mark> &timeline, uint64_t records) {
    // lower_bound needs non-decreasing records, which the running sums guarantee; when nothing
    // reaches the target, a default Mark is returned, and finish checks ok on each result.
    auto m = std::lower_bound(
        timeline.begin(), timeline.end(), records,
        [](const SinkProcess::Mark &mark, uint64_t r) { return mark.records < r; });
    return m == timeline.end() ? SinkProcess::Mark{} : *m;
}

double rate(uint64_t records, int64_t ns) {
    // Record bytes per second in millions: 655000 records over 0.5 s is 65.5 MB in 0.5 s, so 131
    // MB/s; a zero or negative span gives 0.
    return ns > 0 ? static_cast<double>(records * kRecordBytes) / (ns / 1e9) / 1e6 : 0;
}

} // namespace

ForwardingRun::ForwardingRun(const RunSetup &setup, const char *sink_address, int sink_netns)
    : setup_(setup) {
    signal(SIGPIPE, SIG_IGN); // a sink that is gone shows as a failed write
    tier_ = std::make_unique<SinkTier>(setup.sinks, sink_address, sink_netns);
    // The plain-write baseline uses a single connection, so it accepts only one sink.
    if (!tier_->ok() || (setup.plain_write && setup.sinks != 1)) {
        error_ = "the sink processes did not start";
        return;
    }
    if (setup.plain_write) {
        fd_ = connect_to(sink_address, tier_->sink(0).port());
        message_ = plain_message();
    } else {
        PipelineSetup ps;
        // One sink is addressed directly by host and port; several go through the tier's upstream
        // file.
        if (setup.sinks == 1) {
            ps.host = sink_address;
            ps.port = tier_->sink(0).port();
        } else {
            ps.upstream = tier_->upstream_path();
        }
        ps.acks = setup.acks;
        ps.in_flight = setup.in_flight;
        ps.flush = setup.flush;
        ps.gzip_level = setup.gzip_level;
        pipeline_ = std::make_unique<EnginePipeline>(ps);
    }
    if (setup.plain_write ? fd_ < 0 : !pipeline_->ok())
        error_ = "set-up failed";
    // The start time is taken after set-up, so starting the sinks and the engine is not timed.
    t0_ = monotonic_ns();
}

ForwardingRun::~ForwardingRun() {
    if (fd_ >= 0)
        close(fd_);
    pipeline_.reset(); // the engine stops before its sinks
}

bool ForwardingRun::send(int batch) {
    if (error_)
        return false;
    const RecordBuffer &buffer = record_buffer();
    bool failed = false;
    if (setup_.plain_write) {
        // Only whole messages are sent. Batch 128 sends 4 messages, which is 83840 records. A
        // batch under 32 still sends one whole message, and sent_ counts what was actually sent.
        int messages = std::max(1, batch / kBuffersPerMessage);
        for (int i = 0; i < messages && !failed; ++i)
            failed = !write_all(fd_, message_);
        sent_ += static_cast<uint64_t>(messages) * kBuffersPerMessage * buffer.records;
    } else {
        for (int i = 0; i < batch && !failed; ++i)
            failed = !pipeline_->add(buffer.bytes);
        // sent_ grows by the full batch even when an add failed; error_ then makes finish return
        // before sent_ is used.
        sent_ += static_cast<uint64_t>(batch) * buffer.records;
    }
    if (failed)
        error_ = setup_.plain_write ? "write failed" : "add_data failed";
    return !failed;
}

RunFigures ForwardingRun::finish() {
    RunFigures figures;
    if (error_)
        return figures;
    bool arrived = wait_for(*tier_, sent_);
    // The engine is stopped only when there is an inspect hook, and only after every record
    // arrived, so inspect sees the final counters.
    if (arrived && pipeline_ && setup_.inspect) {
        pipeline_->stop();
        setup_.inspect(pipeline_->engine(), pipeline_->output());
    }
    std::vector<SinkProcess::Mark> timeline;
    arrived = arrived && merged_timeline(*tier_, &timeline);
    // Per-sink counts are read while the sender still exists, and only when every record arrived.
    for (int i = 0; arrived && i < tier_->size(); ++i)
        figures.sink_records.push_back(tier_->sink(i).count().records);
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    pipeline_.reset();
    // The marks at 10 % and 90 % of the records, and the one that completed them all.
    SinkProcess::Mark end = reaching(timeline, sent_);
    // With sent_ = 83840, the marks sought are those reaching 8384 and 75456 records.
    SinkProcess::Mark first = reaching(timeline, sent_ / 10),
                      last = reaching(timeline, sent_ - sent_ / 10);
    if (!arrived || !end.ok || !first.ok || !last.ok) {
        error_ = "the sinks did not count every record";
        return figures;
    }
    figures.ok = true;
    figures.total_mbps = rate(end.records, end.t_ns - t0_);
    // Too short a run for two distinct messages between 10 % and 90 %: the total rate.
    figures.mbps = last.records > first.records
                       ? rate(last.records - first.records, last.t_ns - first.t_ns)
                       : figures.total_mbps;
    // Record bytes per received byte; the value is above 1 when gzip shrank the stream.
    figures.wire_ratio =
        end.bytes > 0 ? static_cast<double>(end.records * kRecordBytes) / end.bytes : 0;
    return figures;
}

RunFigures run_forwarding(benchmark::State &state, const RunSetup &setup, const char *sink_address,
                          int sink_netns) {
    ForwardingRun run(setup, sink_address, sink_netns);
    if (run.error()) {
        state.SkipWithError(run.error());
        return RunFigures{};
    }
    for (auto _ : state) {
        // Manual time covers only handing the batch over; the delivery rates come from finish,
        // after the loop.
        auto start = std::chrono::steady_clock::now();
        if (!run.send(setup.batch)) {
            state.SkipWithError(run.error());
            return RunFigures{};
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    RunFigures figures = run.finish();
    if (!figures.ok) {
        state.SkipWithError(run.error());
        return figures;
    }
    state.counters["MB/s"] = figures.mbps;
    state.counters["total_MB/s"] = figures.total_mbps;
    state.counters["wire_ratio"] = figures.wire_ratio;
    return figures;
}

} // namespace fwdbench
