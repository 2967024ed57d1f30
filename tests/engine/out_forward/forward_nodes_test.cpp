// The forward output over several nodes (an Upstream file) against real receivers: the
// spread by weight, failover when a node dies or does not acknowledge, and its return.
#include <algorithm>
#include <map>

#include "tests/engine/out_forward/forward_fixture.h"
#include "tests/fixture/upstream_writer.h"

namespace fwdtest {
namespace {

using engine::FlushResult;
using Props = std::vector<std::pair<std::string, std::string>>;

struct NodeSpec {
    std::string name;
    int weight = 1;
    int port = 0;                                               // 0: the node's receiver's
    std::vector<std::string> receiver = {};                     // the receiver's own arguments
    std::vector<std::pair<std::string, std::string>> keys = {}; // more keys of its [NODE]
};

class ForwardNodes : public ::testing::Test {
  protected:
    // Starts one receiver per node and writes the Upstream file naming them.
    void start(const std::vector<NodeSpec> &nodes) {
        std::vector<testhost::UpstreamEntry> entries;
        for (size_t i = 0; i < nodes.size(); ++i) {
            receivers_.push_back(std::make_unique<Receiver>());
            ports_.push_back(nodes[i].port);
            if (ports_[i] == 0)
                ports_[i] = start_receiver(i, 0, nodes[i].receiver);
            entries.push_back({nodes[i].name, "127.0.0.1", std::to_string(ports_[i]),
                               nodes[i].weight, false, nodes[i].keys});
        }
        ASSERT_TRUE(
            testhost::write_text_file(upstream_path(), testhost::upstream_text("tier", entries)));
    }
    int start_receiver(size_t i, int port, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = receiver_args(events_path(i), port);
        args.insert(args.end(), extra.begin(), extra.end());
        int p = receivers_[i]->start(args);
        EXPECT_GT(p, 0) << "receiver " << i << " did not start";
        return p;
    }
    std::string upstream_path() const { return dir_.file("upstream.conf"); }
    std::string events_path(size_t i) const {
        return dir_.file("events" + std::to_string(i) + ".jsonl");
    }
    std::string peer(size_t i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
    Props props(Props more = {}) const {
        Props p = {{"Upstream", upstream_path()}, {"Require_ack_response", "on"}};
        p.insert(p.end(), more.begin(), more.end());
        return p;
    }
    // Waits (a watchdog, not a timer) until the receivers together recorded `total` records.
    std::vector<std::vector<json>> events_when(size_t total) {
        std::vector<std::vector<json>> ev(receivers_.size());
        EXPECT_TRUE(wait_until([&] {
            size_t n = 0;
            for (size_t i = 0; i < ev.size(); ++i)
                n += (ev[i] = read_events(events_path(i))).size();
            return n >= total;
        }));
        return ev;
    }

    TempDir dir_;
    std::vector<std::unique_ptr<Receiver>> receivers_;
    std::vector<int> ports_;
};

std::vector<ChunkData> numbered_chunks(int first_chunk, int chunks, int per_chunk) {
    std::vector<ChunkData> out;
    for (int c = first_chunk; c < first_chunk + chunks; ++c) {
        out.push_back(numbered_chunk("tier", c * per_chunk, per_chunk));
        out.back().id = static_cast<uint64_t>(c + 1);
    }
    return out;
}

// How often each record number arrived over all receivers.
std::map<int, int> seen(const std::vector<std::vector<json>> &ev) {
    std::map<int, int> count;
    for (const auto &node : ev)
        for (const json &e : node)
            ++count[e["record"]["seq"].get<int>()];
    return count;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// With every node up the spread is exact: 40 chunks over weights 1/1/2 give 10/10/20,
// each record once, and each node's counters say what its receiver got.
TEST_F(ForwardNodes, ChunksSpreadByWeightAndCountersMatchTheReceivers) {
    start({{"a", 1}, {"b", 1}, {"c", 2}});
    StderrCapture err;
    Output out(props({{"Max_Chunks_In_Flight", "8"}}));
    ASSERT_EQ(out.init(), 0);
    std::vector<ChunkData> chunks = numbered_chunks(0, 40, 5);
    for (FlushResult r : out.flush_many(chunks))
        EXPECT_EQ(r, FlushResult::Ok);
    auto ev = events_when(200);
    std::map<int, int> count = seen(ev);
    ASSERT_EQ(count.size(), 200u);
    for (auto [seq, n] : count)
        EXPECT_EQ(n, 1) << "record " << seq;
    const std::vector<size_t> share = {50, 50, 100};
    const auto &nodes = out.instance().nodes();
    ASSERT_EQ(nodes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(nodes[i].name);
        EXPECT_EQ(ev[i].size(), share[i]);
        EXPECT_EQ(engine::value(nodes[i].records), share[i]);
        EXPECT_EQ(engine::value(nodes[i].chunks), share[i] / 5);
        EXPECT_EQ(engine::value(nodes[i].errors), 0u);
        EXPECT_TRUE(nodes[i].is_up());
    }
    EXPECT_NE(err.text().find("output forward.0: forwarding to upstream 'tier' (a at " + peer(0) +
                              "; b at " + peer(1) + "; c at " + peer(2) + ", weight 2), acks"),
              std::string::npos)
        << err.text();
}

// A node killed between two batches, with acks and without: its share of the second
// batch goes to the others at once (no chunk comes back as Retry), the node is marked down
// with one warning, and once its receiver is back the prober brings it up again and it
// takes chunks anew. Without acks the chunks its socket may still have held are named.
class ForwardNodesAcks : public ForwardNodes, public ::testing::WithParamInterface<bool> {};

TEST_P(ForwardNodesAcks, DeadNodeFailsOverAtOnceAndRejoinsWhenBack) {
    const bool acks = GetParam();
    start({{"a"}, {"b"}, {"c"}});
    StderrCapture err;
    Output out({{"Upstream", upstream_path()},
                {"Require_ack_response", acks ? "on" : "off"},
                {"Max_Chunks_In_Flight", "6"},
                {"Connect_Timeout", "2"}});
    ASSERT_EQ(out.init(), 0);
    for (FlushResult r : out.flush_many(numbered_chunks(0, 9, 4)))
        EXPECT_EQ(r, FlushResult::Ok);
    ASSERT_EQ(events_when(36)[1].size(), 12u);
    receivers_[1]->stop();

    for (FlushResult r : out.flush_many(numbered_chunks(9, 9, 4)))
        EXPECT_EQ(r, FlushResult::Ok);
    auto ev = events_when(72);
    EXPECT_EQ(ev[1].size(), 12u);
    EXPECT_EQ(seen(ev).size(), 72u);
    const engine::NodeMetrics &b = out.instance().nodes()[1];
    EXPECT_FALSE(b.is_up());
    EXPECT_GE(engine::value(b.errors), 1u);
    EXPECT_GE(engine::value(b.failed_over), 1u);
    EXPECT_EQ(engine::value(b.chunks), 3u);

    ASSERT_EQ(start_receiver(1, ports_[1]), ports_[1]);
    int next = 18;
    ASSERT_TRUE(wait_until([&] {
        EXPECT_EQ(out.flush(numbered_chunk("tier", 1000 + next, 1)), FlushResult::Ok);
        ++next;
        return read_events(events_path(1)).size() > 12;
    }));
    EXPECT_TRUE(b.is_up());
    std::string text = err.text();
    EXPECT_EQ(count_of(text, "[warn] output forward.0: node b (" + peer(1) + ") is down: "), 1u)
        << text;
    EXPECT_EQ(count_of(text, "[info] output forward.0: node b (" + peer(1) + ") is up again"), 1u)
        << text;
    EXPECT_EQ(count_of(text, "not delivered"), 0u) << text;
    size_t maybe_lost = count_of(text, "may be lost");
    if (acks) {
        EXPECT_EQ(maybe_lost, 0u) << text;
    } else {
        EXPECT_GE(maybe_lost, 1u) << text;
        EXPECT_EQ(count_of(text, "without acks may be lost"),
                  count_of(text, "written to " + peer(1) + " without acks may be lost"))
            << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ForwardNodesAcks, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "acks" : "no_acks"; });

// A node that takes the connection and the chunks but never acknowledges: after
// Ack_Timeout its chunks go to the other node with the same chunk ids, and arrive.
TEST_F(ForwardNodes, NodeThatNeverAcksFailsOverAfterAckTimeout) {
    uint16_t silent_port = 0;
    int silent = testhost::listen_loopback_tcp(16, &silent_port);
    ASSERT_GT(silent_port, 0);
    start({{"quiet", 1, silent_port}, {"live"}});
    StderrCapture err;
    Output out(props({{"Ack_Timeout", "1"}}));
    ASSERT_EQ(out.init(), 0);
    for (FlushResult r : out.flush_many(numbered_chunks(0, 6, 3)))
        EXPECT_EQ(r, FlushResult::Ok);
    auto ev = events_when(18);
    EXPECT_EQ(ev[1].size(), 18u);
    EXPECT_EQ(seen(ev).size(), 18u);
    const engine::NodeMetrics &quiet = out.instance().nodes()[0];
    EXPECT_FALSE(quiet.is_up());
    EXPECT_EQ(engine::value(quiet.failed_over), 3u);
    EXPECT_EQ(engine::value(quiet.chunks), 0u);
    EXPECT_EQ(engine::value(out.instance().nodes()[1].chunks), 6u);
    EXPECT_EQ(count_of(err.text(), "[warn] output forward.0: node quiet (127.0.0.1:" +
                                       std::to_string(silent_port) +
                                       ") is down: no ack: timed out"),
              1u)
        << err.text();
    close(silent);
}

// With every node down a chunk goes back to the engine (Retry), named as not delivered.
TEST_F(ForwardNodes, AllNodesDownGiveRetry) {
    start({{"a", 1, free_tcp_port()}, {"b", 1, free_tcp_port()}});
    StderrCapture err;
    Output out(props());
    ASSERT_EQ(out.init(), 0);
    EXPECT_EQ(out.flush(numbered_chunk("tier", 0, 2)), FlushResult::Retry);
    EXPECT_EQ(out.flush(numbered_chunk("tier", 2, 2)), FlushResult::Retry);
    std::string text = err.text();
    EXPECT_EQ(count_of(text, "is down: connect: Connection refused"), 2u) << text;
    EXPECT_EQ(count_of(text, "chunk of tag 'tier' (2 records) not delivered to upstream 'tier': "
                             "no node is up"),
              1u)
        << text;
    for (const engine::NodeMetrics &n : out.instance().nodes())
        EXPECT_FALSE(n.is_up());
}

// Each node has its own TLS settings: a node whose certificate does not verify against its
// CA file is down with an error line, while the other's chunks and acks go over TLS.
TEST_F(ForwardNodes, EachNodeVerifiesWithItsOwnTlsSettings) {
    std::string cmd = "cd '" + dir_.path() +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout server.key "
                      "-out server.crt -subj /CN=localhost "
                      "-addext subjectAltName=IP:127.0.0.1 2>/dev/null && "
                      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout other.key "
                      "-out other.crt -subj /CN=other 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << "openssl could not make the test certificates";
    const std::vector<std::string> tls_receiver = {"tls_key=" + dir_.file("server.key"),
                                                   "tls_cert=" + dir_.file("server.crt")};
    start({{"trusted", 1, 0, tls_receiver, {{"tls.ca_file", dir_.file("server.crt")}}},
           {"untrusted", 1, 0, tls_receiver, {{"tls.ca_file", dir_.file("other.crt")}}}});
    StderrCapture err;
    Output out(props({{"tls", "on"}, {"tls.verify", "on"}}));
    ASSERT_EQ(out.init(), 0);
    for (FlushResult r : out.flush_many(numbered_chunks(0, 8, 3)))
        EXPECT_EQ(r, FlushResult::Ok);
    auto ev = events_when(24);
    EXPECT_EQ(ev[0].size(), 24u);
    EXPECT_EQ(seen(ev).size(), 24u);
    EXPECT_TRUE(out.instance().nodes()[0].is_up());
    EXPECT_FALSE(out.instance().nodes()[1].is_up());
    EXPECT_EQ(count_of(err.text(), "[error] output forward.0: node untrusted (" + peer(1) +
                                       ") is down: TLS handshake failed: certificate verify "
                                       "failed: "),
              1u)
        << err.text();
}

} // namespace
} // namespace fwdtest
