// The per-node figures of a forward output over a tier (pv_engine_node_counters, the
// "nodes" of /api/v1/metrics and the fluentbit_output_upstream_* Prometheus families)
// against what each receiver got, with a node killed and restarted on the way so that
// errors, failed-over chunks and the up state have something to show. The monitoring
// server is read from outside (tests/engine/monitor_client.h).
#include <regex>

#include "tests/engine/monitor_client.h"
#include "tests/engine/out_forward/forward_tier_fixture.h"

namespace fwdtest {
namespace {

using enginetest::curl;
using enginetest::parse_prometheus;
using enginetest::Scrape;

class ForwardTierMetrics : public ForwardTier {
  protected:
    // Starts the engine with monitoring on and finds its port in the log.
    void start_monitored() {
        start_engine({}, {{"HTTP_Server", "On"}, {"HTTP_Port", "0"}});
        std::smatch m;
        std::string log = err_.text();
        ASSERT_TRUE(std::regex_search(
            log, m,
            std::regex("\\[engine\\] \\[info\\] http_server: listening on \\S+ port (\\d+)")))
            << log;
        url_ = "http://127.0.0.1:" + m[1].str();
    }
    std::vector<pv_node_counters_t> node_counters() {
        std::vector<pv_node_counters_t> nodes(tier_->size() + 1);
        int n = pv_engine_node_counters(ctx_, out_, nodes.data(), nodes.size());
        EXPECT_EQ(n, static_cast<int>(tier_->size()));
        nodes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return nodes;
    }
    std::string get(const std::string &path) {
        enginetest::HttpReply r = curl(url_ + path);
        EXPECT_EQ(r.code, 200) << path;
        return r.body;
    }
    json metrics_nodes() {
        json m = json::parse(get("/api/v1/metrics"), nullptr, false);
        return m["output"]["forward.0"]["nodes"];
    }
    Scrape prometheus() {
        Scrape s = parse_prometheus(get("/api/v1/metrics/prometheus"));
        EXPECT_EQ(s.error, "");
        return s;
    }
    std::string url_;
};

// Each node's C counters, JSON object and Prometheus samples say the same.
void expect_views_agree(const pv_node_counters_t &c, const json &j, const Scrape &p) {
    const std::string name = c.name;
    SCOPED_TRACE(name);
    ASSERT_TRUE(j.contains(name)) << j.dump();
    const json &n = j[name];
    EXPECT_EQ(n["proc_chunks"], c.chunks_delivered);
    EXPECT_EQ(n["proc_records"], c.records_delivered);
    EXPECT_EQ(n["proc_bytes"], c.bytes_delivered);
    EXPECT_EQ(n["errors"], c.errors);
    EXPECT_EQ(n["failed_over"], c.chunks_failed_over);
    EXPECT_EQ(n["up"], c.up == 1);
    EXPECT_EQ(n["weight"], c.weight);
    EXPECT_EQ(n["standby"], c.standby == 1);
    auto sample = [&](const std::string &family) {
        auto s = p.samples.find(family + "{forward.0," + name + "}");
        EXPECT_NE(s, p.samples.end()) << family;
        return s == p.samples.end() ? -1.0 : s->second;
    };
    const std::string f = "fluentbit_output_upstream_";
    EXPECT_EQ(sample(f + "proc_chunks_total"), double(c.chunks_delivered));
    EXPECT_EQ(sample(f + "proc_records_total"), double(c.records_delivered));
    EXPECT_EQ(sample(f + "proc_bytes_total"), double(c.bytes_delivered));
    EXPECT_EQ(sample(f + "errors_total"), double(c.errors));
    EXPECT_EQ(sample(f + "failed_over_total"), double(c.chunks_failed_over));
    EXPECT_EQ(sample(f + "up"), double(c.up));
}

// A record's bytes in the engine's chunk: [EventTime, record], an array header and a
// fixext 8 (10 bytes) before the record's MessagePack.
size_t chunk_bytes_of(const json &record) {
    return 1 + 10 + json::to_msgpack(record).size();
}

TEST_F(ForwardTierMetrics, NodeCountersAndMetricsEqualWhatEachReceiverGot) {
    start_tier({{"agg-1", 1}, {"agg-2", 1}, {"agg-3", 2}});
    start_monitored();
    ASSERT_TRUE(send_until([&] { return !tier_->events(1).empty(); }));
    tier_->kill(1);
    ASSERT_TRUE(send_until([&] { return logged(down_line(1)); }));
    {
        SCOPED_TRACE("agg-2 down");
        std::vector<pv_node_counters_t> c = node_counters();
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c[1].up, 0u);
        EXPECT_GE(c[1].errors, 1u);
        EXPECT_EQ(metrics_nodes()["agg-2"]["up"], false);
        Scrape p = prometheus();
        EXPECT_EQ(p.samples["fluentbit_output_upstream_up{forward.0,agg-2}"], 0.0);
        EXPECT_EQ(p.samples["fluentbit_output_upstream_up{forward.0,agg-1}"], 1.0);
    }
    const size_t before = tier_->events(1).size();
    ASSERT_TRUE(tier_->start(1));
    ASSERT_TRUE(send_until([&] { return tier_->events(1).size() > before; }));
    send(10);
    Tally t = all_records();
    expect_all_arrived_resends_alike(t, sent_);
    ASSERT_TRUE(wait_until([&] { return output_counters().records_buffered == 0; }));
    pv_output_counters_t out = output_counters();

    // A chunk that agg-2 recorded and that also came to another node is one whose ack
    // agg-2 never sent: that other node delivered it. Every other chunk a node recorded, it
    // delivered.
    std::vector<pv_node_counters_t> c = node_counters();
    ASSERT_EQ(c.size(), 3u);
    std::vector<json> events[3];
    for (size_t i = 0; i < 3; ++i)
        events[i] = tier_->events(i);
    auto elsewhere = [&](size_t node, const std::string &chunk) {
        for (size_t k = 0; k < 3; ++k)
            if (k != node && t.chunks[k].count(chunk))
                return true;
        return false;
    };
    uint64_t records_sum = 0, bytes_sum = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(tier_->name(i));
        uint64_t chunks = 0, records = 0, bytes = 0, resent = 0;
        for (auto &[chunk, n] : t.chunks[i]) {
            if (i == 1 && elsewhere(i, chunk))
                ++resent;
            else
                ++chunks;
        }
        for (const json &e : events[i])
            if (i != 1 || !elsewhere(i, e.value("chunk", json()).dump())) {
                ++records;
                bytes += chunk_bytes_of(e["record"]);
            }
        EXPECT_EQ(std::string(c[i].name), tier_->name(i));
        EXPECT_EQ(c[i].chunks_delivered, chunks);
        EXPECT_EQ(c[i].records_delivered, records);
        EXPECT_EQ(c[i].bytes_delivered, bytes);
        EXPECT_EQ(c[i].up, 1u);
        EXPECT_EQ(c[i].weight, i == 2 ? 2u : 1u);
        EXPECT_EQ(c[i].standby, 0u);
        EXPECT_EQ(c[i].reserved, 0u);
        if (i == 1) {
            EXPECT_GE(c[i].errors, 1u);
            // The chunks it recorded without acknowledging went elsewhere; others may have
            // gone unwritten, and it may have been found dead between two chunks.
            EXPECT_GE(c[i].chunks_failed_over, resent);
        } else {
            EXPECT_EQ(c[i].errors, 0u);
            EXPECT_EQ(c[i].chunks_failed_over, 0u);
        }
        records_sum += c[i].records_delivered;
        bytes_sum += c[i].bytes_delivered;
    }
    EXPECT_EQ(records_sum, out.records_delivered);
    EXPECT_EQ(records_sum, uint64_t(sent_));
    EXPECT_EQ(bytes_sum, out.bytes_delivered);

    json j = metrics_nodes();
    Scrape p = prometheus();
    ASSERT_EQ(j.size(), 3u) << j.dump();
    for (const pv_node_counters_t &n : c)
        expect_views_agree(n, j, p);
    const std::string f = "fluentbit_output_upstream_";
    for (const char *counter :
         {"proc_chunks", "proc_records", "proc_bytes", "errors", "failed_over"})
        EXPECT_EQ(p.types[f + counter], "counter") << counter;
    EXPECT_EQ(p.types[f + "up"], "gauge");
}

} // namespace
} // namespace fwdtest
