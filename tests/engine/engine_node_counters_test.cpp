// The figures of each node of an output that spreads its chunks over several: through
// pv_engine_node_counters, /api/v1/metrics and the Prometheus text, with the test-only
// "nodes" output, which hands chunks to its nodes in turn and skips a node that is down,
// so that every node's figures are known in advance. An output with one receiver shows no
// nodes anywhere.
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_test_support.h"
#include "monitor_client.h"

using namespace enginetest;
using json = nlohmann::json;

namespace {

// A record of n-D with a one-digit D takes 20 bytes in the chunk layout: an array header,
// the EventTime (fixext 8: 10 bytes), a map of one pair (1 + 4 + 4).
constexpr uint64_t kRecordBytes = 20;

std::string records(int n) {
    Pack p;
    for (int i = 0; i < n; ++i)
        p.array(2).uint(1000 + i).record("n-" + std::to_string(i));
    return p.bytes();
}

struct NodeFigures {
    std::string name;
    uint64_t chunks, records, bytes, errors, failed_over;
    bool up;
    unsigned weight;
    bool standby;
};

// An engine with the "nodes" output (handle 0) and a "null" output beside it (handle 1),
// both taking every chunk.
class NodeOutput : public ::testing::Test {
  protected:
    void add_outputs(const std::string &nodes, const char *down) {
        ASSERT_EQ(engine_.add_output("nodes"), nodes_out_);
        ASSERT_EQ(flb_output_set(engine_.ctx(), nodes_out_, "Nodes", nodes.c_str(), "Down", down,
                                 NULL),
                  0);
        ASSERT_EQ(engine_.add_output("null"), plain_out_);
    }
    // Sends chunks of 1, 2, ... records, each once the one before was delivered, so that
    // each send is one chunk.
    void send_chunks(int count) {
        uint64_t sent = 0;
        for (int n = 1; n <= count; ++n) {
            auto a = client_.ring(engine_.path(), records(n));
            ASSERT_TRUE(a);
            ASSERT_EQ(a->status, RAW_MSGPACK_ACCEPTED);
            sent += n;
            ASSERT_TRUE(eventually([&] { return output(nodes_out_).records_delivered == sent; }));
        }
    }
    pv_output_counters_t output(int ffd) {
        pv_output_counters_t c{};
        EXPECT_EQ(pv_engine_output_counters(engine_.ctx(), ffd, &c), 0);
        return c;
    }
    std::vector<pv_node_counters_t> nodes() {
        std::vector<pv_node_counters_t> out(8);
        int n = pv_engine_node_counters(engine_.ctx(), nodes_out_, out.data(), out.size());
        EXPECT_GE(n, 0);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }

    TestEngine engine_;
    DoorbellClient client_;
    const int nodes_out_ = 0, plain_out_ = 1;
};

void expect_nodes(const std::vector<pv_node_counters_t> &got,
                  const std::vector<NodeFigures> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const pv_node_counters_t &c = got[i];
        const NodeFigures &w = want[i];
        EXPECT_STREQ(c.name, w.name.c_str());
        EXPECT_EQ(c.chunks_delivered, w.chunks) << w.name;
        EXPECT_EQ(c.records_delivered, w.records) << w.name;
        EXPECT_EQ(c.bytes_delivered, w.bytes) << w.name;
        EXPECT_EQ(c.errors, w.errors) << w.name;
        EXPECT_EQ(c.chunks_failed_over, w.failed_over) << w.name;
        EXPECT_EQ(c.up, w.up ? 1u : 0u) << w.name;
        EXPECT_EQ(c.weight, w.weight) << w.name;
        EXPECT_EQ(c.standby, w.standby ? 1u : 0u) << w.name;
        EXPECT_EQ(c.reserved, 0u) << w.name;
    }
}

TEST_F(NodeOutput, FunctionJsonAndPrometheusGiveTheSameFiguresPerNode) {
    // The third name holds the characters a label value and a JSON string escape.
    const std::string odd = "ga\"m\\ma";
    add_outputs("alpha:1,beta:3," + odd + ":2:standby", "beta");
    ASSERT_EQ(flb_service_set(engine_.ctx(), "HTTP_Server", "On", "HTTP_Port", "0", NULL), 0);
    MonitorAddress at = start_monitored(engine_);
    ASSERT_GT(at.port, 0);
    send_chunks(6);

    // Turns: alpha, beta (down: to the odd one), odd, alpha, beta (to the odd one), odd.
    // alpha takes the chunks of 1 and 4 records, the odd one those of 2, 3, 5 and 6.
    const std::vector<NodeFigures> want = {
        {"alpha", 2, 5, 5 * kRecordBytes, 0, 0, true, 1, false},
        {"beta", 0, 0, 0, 1, 2, false, 3, false},
        {odd, 4, 16, 16 * kRecordBytes, 0, 0, true, 2, true},
    };
    expect_nodes(nodes(), want);
    EXPECT_EQ(output(nodes_out_).bytes_delivered, 21 * kRecordBytes)
        << "the nodes' bytes add up to the output's";

    std::string base = "http://127.0.0.1:" + std::to_string(at.port);
    HttpReply metrics = curl(base + "/api/v1/metrics");
    ASSERT_EQ(metrics.code, 200);
    json m = json::parse(metrics.body, nullptr, false);
    json want_json = json::object();
    for (const NodeFigures &w : want)
        want_json[w.name] = {{"proc_chunks", w.chunks},   {"proc_records", w.records},
                             {"proc_bytes", w.bytes},     {"errors", w.errors},
                             {"failed_over", w.failed_over}, {"up", w.up},
                             {"weight", w.weight},        {"standby", w.standby}};
    EXPECT_EQ(m["output"]["nodes.0"]["nodes"], want_json) << metrics.body;
    EXPECT_FALSE(m["output"]["null.0"].contains("nodes")) << metrics.body;

    HttpReply text = curl(base + "/api/v1/metrics/prometheus");
    ASSERT_EQ(text.code, 200);
    Scrape s = parse_prometheus(text.body);
    ASSERT_EQ(s.error, "") << text.body;
    size_t upstream_samples = 0;
    for (const auto &[sample, value] : s.samples)
        if (sample.rfind("fluentbit_output_upstream_", 0) == 0)
            ++upstream_samples;
    EXPECT_EQ(upstream_samples, 6 * want.size()) << "samples of nodes.0's nodes only\n"
                                                 << text.body;
    for (const NodeFigures &w : want) {
        std::string labels = "{nodes.0," + w.name + "}";
        const std::pair<const char *, double> expected[] = {
            {"fluentbit_output_upstream_proc_chunks_total", w.chunks},
            {"fluentbit_output_upstream_proc_records_total", w.records},
            {"fluentbit_output_upstream_proc_bytes_total", w.bytes},
            {"fluentbit_output_upstream_errors_total", w.errors},
            {"fluentbit_output_upstream_failed_over_total", w.failed_over},
            {"fluentbit_output_upstream_up", w.up ? 1 : 0},
        };
        for (const auto &[family, value] : expected) {
            std::string sample = family + labels;
            ASSERT_TRUE(s.samples.count(sample)) << sample << "\n" << text.body;
            EXPECT_EQ(s.samples[sample], value) << sample;
        }
    }
    EXPECT_EQ(s.types["fluentbit_output_upstream_proc_chunks"], "counter");
    EXPECT_EQ(s.types["fluentbit_output_upstream_failed_over"], "counter");
    EXPECT_EQ(s.types["fluentbit_output_upstream_up"], "gauge");

    // The figures stay readable after the stop, until flb_destroy.
    ASSERT_EQ(engine_.stop(), 0);
    expect_nodes(nodes(), want);
}

TEST_F(NodeOutput, CallsGetTheCountOrTheFirstEntriesOrRefusal) {
    const std::string long_name(70, 'x');
    add_outputs("alpha:1," + long_name + ":7,gamma:1:standby", "");
    pv_node_counters_t one{};
    EXPECT_EQ(pv_engine_node_counters(engine_.ctx(), nodes_out_, &one, 1), 0)
        << "the plugin registers its nodes in init, at flb_start";
    ASSERT_TRUE(engine_.start());

    const std::string cut = long_name.substr(0, 63);
    const char *names[] = {"alpha", cut.c_str(), "gamma"};
    struct Case {
        const char *what;
        bool no_context;
        int ffd;
        bool null_out;
        size_t cap;
        int result;
        size_t filled;
    } cases[] = {
        {"no context", true, 0, false, 3, -1, 0},
        {"handle -1", false, -1, false, 3, -1, 0},
        {"handle past the last output", false, 2, false, 3, -1, 0},
        {"handle 1000", false, 1000, false, 3, -1, 0},
        {"out NULL with room", false, 0, true, 1, -1, 0},
        {"out NULL, cap 0: the count", false, 0, true, 0, 3, 0},
        {"cap 0: the count, nothing written", false, 0, false, 0, 3, 0},
        {"cap below the count", false, 0, false, 2, 3, 2},
        {"cap above the count", false, 0, false, 5, 3, 3},
        {"output with one receiver", false, 1, false, 5, 0, 0},
    };
    for (const Case &c : cases) {
        pv_node_counters_t out[5];
        memset(out, 0xa5, sizeof out);
        pv_node_counters_t untouched;
        memset(&untouched, 0xa5, sizeof untouched);
        int rc = pv_engine_node_counters(c.no_context ? nullptr : engine_.ctx(), c.ffd,
                                         c.null_out ? nullptr : out, c.cap);
        EXPECT_EQ(rc, c.result) << c.what;
        for (size_t i = 0; i < 5; ++i) {
            if (i < c.filled) {
                EXPECT_STREQ(out[i].name, names[i]) << c.what;
                EXPECT_EQ(out[i].up, 1u) << c.what;
                EXPECT_EQ(out[i].reserved, 0u) << c.what;
            } else {
                EXPECT_EQ(memcmp(&out[i], &untouched, sizeof untouched), 0)
                    << c.what << ": entry " << i << " written";
            }
        }
    }
    std::vector<pv_node_counters_t> all = nodes();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(strlen(all[1].name), 63u) << "cut at 63 bytes, NUL-terminated";
    EXPECT_EQ(all[1].weight, 7u);
    EXPECT_EQ(all[2].standby, 1u);
}

} // namespace
