// The forward output's tests over a tier of real receivers (its Upstream): the engine as
// a host runs it (flb_* interface, raw_msgpack doorbell) with a forward output over the
// tier, records numbered on from 0, and what the tier recorded, record by record.
#pragma once

#include <map>
#include <set>

#include "engine/include/pv_engine.h"
#include "engine/include/raw_msgpack_wire.h"
#include "tests/engine/out_forward/forward_fixture.h"
#include "tests/fixture/receiver_tier.h"
#include "tests/fixture/upstream_writer.h"

namespace fwdtest {

using testhost::upstream_text;
using testhost::UpstreamEntry;
using testhost::write_text_file;

using testhost::ReceiverTier;
using Props = std::vector<std::pair<std::string, std::string>>;

// A node of the tier: its receiver and its lines in the Upstream file.
struct TierNode {
    std::string name;
    int weight = 0; // 0: no weight line
    bool standby = false;
    std::vector<std::string> receiver_args;
    Props keys; // further keys of its [NODE]
};

// What the tier recorded, record by record.
struct Tally {
    std::vector<size_t> records;                       // entries per node
    std::vector<std::map<std::string, size_t>> chunks; // per node: chunk id -> its entries
    std::map<long, std::vector<std::string>> copies;   // seq -> the chunk id of each copy

    size_t distinct_chunks() const {
        std::set<std::string> all;
        for (auto &node : chunks)
            for (auto &c : node)
                all.insert(c.first);
        return all.size();
    }
};

inline Tally tally(const ReceiverTier &tier) {
    Tally t;
    for (size_t i = 0; i < tier.size(); ++i) {
        std::vector<json> events = tier.events(i);
        t.records.push_back(events.size());
        t.chunks.emplace_back();
        for (const json &e : events) {
            std::string chunk = e.value("chunk", json()).dump();
            ++t.chunks.back()[chunk];
            t.copies[e["record"]["seq"].get<long>()].push_back(chunk);
        }
    }
    return t;
}

// Every record of 0..total-1 arrived, and nothing else.
inline bool all_arrived(const Tally &t, int total) {
    return t.copies.size() == size_t(total) &&
           (total == 0 || (t.copies.begin()->first == 0 && t.copies.rbegin()->first == total - 1));
}

// Every record arrived exactly once.
inline void expect_each_once(const Tally &t, int total) {
    ASSERT_TRUE(all_arrived(t, total)) << t.copies.size() << " of " << total << " records";
    for (auto &[seq, copies] : t.copies)
        EXPECT_EQ(copies.size(), 1u) << "record " << seq;
}

// Every record arrived, and each record that came twice came in the same chunk (a resend
// of a chunk that was in flight, under the same chunk id), never as a new one.
inline void expect_all_arrived_resends_alike(const Tally &t, int total) {
    ASSERT_TRUE(all_arrived(t, total)) << t.copies.size() << " of " << total << " records";
    for (auto &[seq, copies] : t.copies)
        for (const std::string &c : copies)
            EXPECT_EQ(c, copies.front()) << "record " << seq << " came in two different chunks";
}

// Every copy of records first..end-1 came in a chunk that node received.
inline void expect_records_at(const Tally &t, size_t node, int first, int end) {
    for (int seq = first; seq < end; ++seq) {
        auto copies = t.copies.find(seq);
        ASSERT_NE(copies, t.copies.end()) << "record " << seq;
        for (const std::string &c : copies->second) {
            EXPECT_TRUE(t.chunks[node].count(c)) << "record " << seq << " not at node " << node;
        }
    }
}

inline size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ForwardTier : public ::testing::Test {
  protected:
    void SetUp() override {
        server_path_ = dir_.file("in.sock");
        input_data_.server_path = server_path_.c_str();
    }
    void TearDown() override { stop_engine(); }

    // Starts a receiver per node and writes the Upstream file that names them.
    void start_tier(const std::vector<TierNode> &nodes) {
        std::vector<ReceiverTier::NodeSetup> setups;
        for (const TierNode &n : nodes)
            setups.push_back({n.name, n.receiver_args});
        tier_ = std::make_unique<ReceiverTier>(setups);
        ASSERT_TRUE(tier_->start_all());
        std::vector<UpstreamEntry> entries;
        for (size_t i = 0; i < nodes.size(); ++i)
            entries.push_back({nodes[i].name, "127.0.0.1", std::to_string(tier_->port(i)),
                               nodes[i].weight, nodes[i].standby, nodes[i].keys});
        ASSERT_TRUE(write_text_file(upstream_path(), upstream_text("tier", entries)));
    }
    std::string upstream_path() const { return dir_.file("upstream.conf"); }

    // An engine with raw_msgpack in and forward out over the Upstream, acks on, retrying
    // without limit; `output`, `service` and `input` add or override properties.
    void start_engine(const Props &output = {}, const Props &service = {},
                      const Props &input = {}) {
        ctx_ = flb_create();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(flb_service_set(ctx_, "Flush", "0.01", "Grace", "5", nullptr), 0);
        for (auto &kv : service)
            ASSERT_EQ(flb_service_set(ctx_, kv.first.c_str(), kv.second.c_str(), nullptr), 0);
        in_ = flb_input(ctx_, "raw_msgpack", &input_data_);
        ASSERT_GE(in_, 0);
        ASSERT_EQ(flb_input_set(ctx_, in_, "tag", "tier.records", nullptr), 0);
        for (auto &kv : input)
            ASSERT_EQ(flb_input_set(ctx_, in_, kv.first.c_str(), kv.second.c_str(), nullptr), 0);
        out_ = flb_output(ctx_, "forward", nullptr);
        ASSERT_GE(out_, 0);
        ASSERT_EQ(flb_output_set(ctx_, out_, "Upstream", upstream_path().c_str(), "match",
                                 "tier.records", "Require_ack_response", "on", "Retry_Limit",
                                 "no_limits", "Connect_Timeout", "2", nullptr),
                  0);
        for (auto &kv : output)
            ASSERT_EQ(flb_output_set(ctx_, out_, kv.first.c_str(), kv.second.c_str(), nullptr), 0)
                << kv.first;
        ASSERT_EQ(flb_start(ctx_), 0);
        doorbell_ = std::make_unique<Doorbell>(dir_.file("client.sock"), server_path_);
    }
    void stop_engine() {
        if (ctx_) {
            doorbell_.reset();
            flb_stop(ctx_);
            flb_destroy(ctx_);
            ctx_ = nullptr;
        }
    }

    // Sends `buffers` buffers of `per` records, numbered on from the last record sent, a
    // flush tick apart so that most of them become a chunk of their own.
    void send(int buffers, int per = 5) {
        for (int b = 0; b < buffers; ++b) {
            ASSERT_EQ(doorbell_->ring(numbered_chunk("unused", sent_, per).bytes),
                      RAW_MSGPACK_ACCEPTED);
            sent_ += per;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Sends `buffers` buffers of one numbered record each, padded to about `bytes`.
    void send_large(int buffers, size_t bytes) {
        for (int b = 0; b < buffers; ++b) {
            json record = {{"seq", sent_}, {"pad", std::string(bytes, 'p')}};
            ASSERT_EQ(doorbell_->ring(make_chunk("unused", {record}).bytes), RAW_MSGPACK_ACCEPTED);
            ++sent_;
        }
    }
    // Keeps sending, `buffers` at a time, until cond holds (a watchdog, not a timer).
    bool send_until(const std::function<bool()> &cond, int buffers = 1) {
        auto give_up = std::chrono::steady_clock::now() + kHangLimit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            send(buffers);
            if (::testing::Test::HasFatalFailure())
                return false;
        }
        return true;
    }
    // The tier's records once every record sent has arrived.
    Tally all_records() {
        Tally t;
        EXPECT_TRUE(wait_until([&] { return all_arrived(t = tally(*tier_), sent_); }))
            << "the tier got " << t.copies.size() << " of " << sent_ << " records";
        return t;
    }
    pv_output_counters_t output_counters() {
        pv_output_counters_t c{};
        EXPECT_EQ(pv_engine_output_counters(ctx_, out_, &c), 0);
        return c;
    }
    bool logged(const std::string &what) { return err_.text().find(what) != std::string::npos; }
    std::string down_line(size_t node) const {
        return "output forward.0: node " + tier_->name(node) + " (" + tier_->peer(node) +
               ") is down: ";
    }
    std::string up_line(size_t node) const {
        return "[engine] [info] output forward.0: node " + tier_->name(node) + " (" +
               tier_->peer(node) + ") is up again\n";
    }

    StderrCapture err_;
    TempDir dir_;
    std::string server_path_;
    raw_input_data_t input_data_{};
    flb_ctx_t *ctx_ = nullptr;
    int in_ = -1, out_ = -1;
    std::unique_ptr<Doorbell> doorbell_;
    std::unique_ptr<ReceiverTier> tier_;
    int sent_ = 0; // records sent so far: seq 0..sent_-1
};

} // namespace fwdtest
