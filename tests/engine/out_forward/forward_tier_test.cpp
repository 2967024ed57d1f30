// The forward output over a tier of real receivers (its Upstream): chunks spread by
// weight, a node that dies and comes back, every node down, standby nodes and per-node
// shared keys. Records carry a sequence number so that each one is accounted for, and the
// receivers record each message's chunk id, which tells a resend (same id) from a loss.
#include <filesystem>
#include <regex>

#include "tests/engine/out_forward/forward_tier_fixture.h"

namespace fwdtest {
namespace {

// Smooth weighted round-robin gives each node its exact share over every full cycle of
// the weights (3 or 4 chunks here) and is less than one chunk off it in between; one
// chunk more leaves room for the last cycle being cut anywhere.
constexpr double kShareTolerance = 2;

class ForwardTierSpread : public ForwardTier,
                          public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(ForwardTierSpread, EveryRecordOnceAndEachNodeItsWeightsShareOfChunks) {
    const std::vector<int> weights = GetParam();
    std::vector<TierNode> nodes;
    for (size_t i = 0; i < weights.size(); ++i)
        nodes.push_back({"agg-" + std::to_string(i + 1), weights[i]});
    start_tier(nodes);
    start_engine();
    // Chunks enough that a share off by a few chunks stands out (counted every few dozen
    // buffers: a tally reads every record the tier got).
    ASSERT_TRUE(send_until([&] { return tally(*tier_).distinct_chunks() >= 300; }, 25));
    Tally t = all_records();
    expect_each_once(t, sent_);
    const double total = static_cast<double>(t.distinct_chunks());
    int weight_sum = 0;
    for (int w : weights)
        weight_sum += w;
    for (size_t i = 0; i < weights.size(); ++i)
        EXPECT_NEAR(static_cast<double>(t.chunks[i].size()), total * weights[i] / weight_sum,
                    kShareTolerance)
            << tier_->name(i) << " of weight " << weights[i] << ", " << total << " chunks in all";
    EXPECT_EQ(count_of(err_.text(), " is down: "), 0u);
}

INSTANTIATE_TEST_SUITE_P(Weights, ForwardTierSpread,
                         ::testing::Values(std::vector<int>{1, 1, 1}, std::vector<int>{1, 1, 2}));

// A node killed mid-stream: its chunks go to the others at once, nothing is lost; once
// it listens again the prober brings it back and it takes chunks again.
TEST_F(ForwardTier, NodeKilledMidStreamAndRestartedLosesNothingAndRejoins) {
    start_tier({{"agg-1"}, {"agg-2"}, {"agg-3"}});
    start_engine();
    ASSERT_TRUE(send_until([&] { return !tier_->events(1).empty(); }));
    tier_->kill(1);
    ASSERT_TRUE(send_until([&] { return logged(down_line(1)); })) << "agg-2's death not noticed";
    const size_t before = tier_->events(1).size();
    ASSERT_TRUE(tier_->start(1));
    ASSERT_TRUE(send_until([&] { return tier_->events(1).size() > before; }))
        << "agg-2 took no chunk after its restart";
    send(20);
    Tally t = all_records();
    expect_all_arrived_resends_alike(t, sent_);
    std::string log = err_.text();
    EXPECT_EQ(count_of(log, "[engine] [warn] " + down_line(1)), 1u) << log;
    EXPECT_EQ(count_of(log, " is down: "), 1u) << "another node marked down\n" << log;
    EXPECT_EQ(count_of(log, up_line(1)), 1u) << log;
    EXPECT_EQ(count_of(log, " is up again"), 1u) << log;
    pv_output_counters_t c = output_counters();
    EXPECT_EQ(c.records_dropped, 0u);
    EXPECT_EQ(c.retries, 0u) << "a live node was left, so nothing waited for a retry";
}

// A node that hangs (its process stopped: the kernel still takes connections and data,
// nothing answers) fails when Ack_Timeout runs out, and its chunks go to the others under
// their chunk ids: once it wakes up and records what it had taken, each late copy carries
// the id of a chunk delivered elsewhere, which a receiver that deduplicates drops. Awake,
// it rejoins.
TEST_F(ForwardTier, HungNodeFailsOverAtAckTimeoutAndLateCopiesKeepTheirChunkIds) {
    start_tier({{"agg-1"}, {"agg-2"}, {"agg-3"}});
    start_engine({{"Ack_Timeout", "1"}});
    ASSERT_TRUE(send_until([&] { return !tier_->events(1).empty(); }));
    tier_->pause(1);
    ASSERT_TRUE(send_until([&] { return logged(down_line(1)); }));
    tier_->resume(1);
    ASSERT_TRUE(send_until([&] { return logged(up_line(1)); }));
    send(20);
    Tally t = all_records();
    expect_all_arrived_resends_alike(t, sent_);
    size_t late_copies = 0;
    for (auto &[seq, copies] : t.copies)
        if (copies.size() > 1 && t.chunks[1].count(copies.front()))
            ++late_copies;
    EXPECT_GT(late_copies, 0u) << "agg-2 recorded none of the chunks it held when it hung";
    std::string log = err_.text();
    EXPECT_EQ(count_of(log, "[engine] [warn] " + down_line(1) + "no ack: timed out\n"), 1u) << log;
    EXPECT_EQ(count_of(log, " is down: "), 1u) << log;
    EXPECT_EQ(count_of(log, up_line(1)), 1u) << log;
    EXPECT_EQ(output_counters().retries, 0u);
}

// A hung node stops reading: once its socket is full, a write to it stalls the window for
// up to Ack_Timeout while the acks of the other nodes wait unread. Those acks came in time
// and count as such: only the hung node goes down, and nothing is sent twice elsewhere.
TEST_F(ForwardTier, AWriteStalledOnAHungNodeTakesNoOtherNodeDown) {
    start_tier({{"agg-1"}, {"agg-2"}, {"agg-3"}});
    start_engine({{"Ack_Timeout", "2"}});
    ASSERT_TRUE(send_until([&] { return !tier_->events(1).empty(); }));
    tier_->pause(1);
    send_large(24, 1 << 20); // a third of them for the hung node: far more than its socket holds
    ASSERT_TRUE(wait_until([&] { return logged(down_line(1)); }));
    tier_->resume(1);
    Tally t = all_records();
    expect_all_arrived_resends_alike(t, sent_);
    std::string log = err_.text();
    EXPECT_EQ(count_of(log, " is down: "), 1u) << log;
    EXPECT_EQ(output_counters().retries, 0u);
}

// Without acks a chunk counts once written; a node killed mid-stream may take with it what
// its socket held, and each such chunk is reported as possibly lost, naming the node. No
// record comes twice, every record missing is in a reported chunk, and what was sent
// once the node was known down arrives at the others.
TEST_F(ForwardTier, WithoutAcksANodeKilledLosesAtMostWhatIsReported) {
    start_tier({{"agg-1"}, {"agg-2"}, {"agg-3"}});
    start_engine({{"Require_ack_response", "off"}});
    ASSERT_TRUE(send_until([&] { return !tier_->events(1).empty(); }));
    tier_->kill(1);
    ASSERT_TRUE(send_until([&] { return logged(down_line(1)); }));
    const int known_down_at = sent_;
    send(20);
    Tally t;
    ASSERT_TRUE(wait_until([&] {
        t = tally(*tier_);
        for (int seq = known_down_at; seq < sent_; ++seq)
            if (!t.copies.count(seq))
                return false;
        return true;
    }));
    for (auto &[seq, copies] : t.copies)
        EXPECT_EQ(copies.size(), 1u) << "record " << seq;
    size_t reported = 0;
    std::string log = err_.text();
    std::regex lost("output forward\\.0: chunk \\S+ \\((\\d+) records\\) written to " +
                    std::regex_replace(tier_->peer(1), std::regex("\\."), "\\.") +
                    " without acks may be lost: ");
    for (std::sregex_iterator m(log.begin(), log.end(), lost), end; m != end; ++m)
        reported += std::stoul((*m)[1]);
    EXPECT_LE(size_t(sent_) - t.copies.size(), reported) << log;
    EXPECT_EQ(count_of(log, " is down: "), 1u) << log;
}

// Chunk files ("*.chunk") anywhere under a folder.
size_t chunk_files_under(const std::string &folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto &e : std::filesystem::recursive_directory_iterator(folder, ec))
        if (e.path().extension() == ".chunk")
            ++n;
    return n;
}

class ForwardTierAllDown : public ForwardTier, public ::testing::WithParamInterface<bool> {};

// Every node killed: chunks wait for the engine's retries (their files stay on disk with
// filesystem buffering); one node back, and everything arrives there, nothing dropped.
TEST_P(ForwardTierAllDown, OneNodeBackDeliversEverythingAndNothingIsDropped) {
    const bool filesystem = GetParam();
    const std::string storage = dir_.file("storage");
    start_tier({{"agg-1"}, {"agg-2"}, {"agg-3"}});
    if (filesystem)
        start_engine({{"Retry_Limit", "20"}}, {{"storage.path", storage}},
                     {{"storage.type", "filesystem"}});
    else
        start_engine({{"Retry_Limit", "20"}});
    send(10);
    const int before_outage = sent_;
    for (size_t i = 0; i < tier_->size(); ++i)
        tier_->kill(i);
    send(10);
    ASSERT_TRUE(wait_until([&] { return output_counters().retries >= 1; }));
    std::string log = err_.text();
    for (size_t i = 0; i < tier_->size(); ++i)
        EXPECT_EQ(count_of(log, down_line(i)), 1u) << tier_->name(i) << "\n" << log;
    if (filesystem) {
        EXPECT_GT(chunk_files_under(storage), 0u) << "the waiting chunks are not on disk";
    }
    ASSERT_TRUE(tier_->start(2));
    Tally t = all_records();
    expect_all_arrived_resends_alike(t, sent_);
    expect_records_at(t, 2, before_outage, sent_);
    ASSERT_TRUE(wait_until([&] { return output_counters().records_buffered == 0; }));
    pv_output_counters_t c = output_counters();
    EXPECT_EQ(c.records_dropped, 0u);
    EXPECT_EQ(c.records_delivered, c.records_accepted);
    EXPECT_EQ(c.records_accepted, uint64_t(sent_));
    log = err_.text();
    EXPECT_EQ(count_of(log, up_line(2)), 1u) << log;
    EXPECT_EQ(count_of(log, " is up again"), 1u) << log;
    if (filesystem) {
        EXPECT_TRUE(wait_until([&] { return chunk_files_under(storage) == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Buffering, ForwardTierAllDown, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "Filesystem" : "Memory";
                         });

// A standby node takes nothing while another node is up, everything while none is, and
// nothing again once a node is back.
TEST_F(ForwardTier, StandbyTakesChunksOnlyWhileEveryOtherNodeIsDown) {
    TierNode standby{"spare"};
    standby.standby = true;
    start_tier({{"agg-1"}, {"agg-2"}, standby});
    start_engine();
    send(30);
    Tally t = all_records();
    EXPECT_EQ(t.records[2], 0u) << "the standby node took chunks while others were up";
    EXPECT_GT(t.records[0], 0u);
    EXPECT_GT(t.records[1], 0u);

    tier_->kill(0);
    tier_->kill(1);
    const int outage_from = sent_;
    send(30);
    t = all_records();
    expect_records_at(t, 2, outage_from, sent_);
    EXPECT_EQ(t.records[2], size_t(sent_ - outage_from));
    EXPECT_EQ(output_counters().retries, 0u) << "the standby node was up all along";

    // The window takes the prober's connection back when it next has a chunk.
    ASSERT_TRUE(tier_->start(0));
    ASSERT_TRUE(send_until([&] { return logged(up_line(0)); }));
    const size_t standby_had = all_records().records[2];
    send(30);
    t = all_records();
    EXPECT_EQ(t.records[2], standby_had) << "the standby node took chunks while agg-1 was up";
    expect_all_arrived_resends_alike(t, sent_);
}

// Each node's handshake uses its own shared key, over the output's: a wrong key on one
// node marks only that node down, at error level (retries will not heal it) and once:
// the prober's failed attempts after it stay at debug level.
TEST_F(ForwardTier, EachNodeHandshakesWithItsOwnSharedKey) {
    struct Case {
        const char *name;
        const char *key_of_b; // in the Upstream file; the receiver wants "secret-b"
        bool b_takes_chunks;
    };
    const Case cases[] = {{"right keys", "secret-b", true}, {"wrong key on b", "not-b", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stop_engine();
        sent_ = 0;
        TierNode a{
            "agg-a", 0, false, {"key=secret-a", "name=receiver-a"}, {{"Shared_Key", "secret-a"}}};
        TierNode b{
            "agg-b", 0, false, {"key=secret-b", "name=receiver-b"}, {{"shared_key", c.key_of_b}}};
        start_tier({a, b});
        const size_t log_from = err_.text().size();
        start_engine({{"Shared_Key", "the-output-s-own"}}, {{"Log_Level", "debug"}});
        send(20);
        Tally t = all_records();
        expect_each_once(t, sent_);
        EXPECT_GT(t.records[0], 0u);
        EXPECT_EQ(t.records[1] > 0, c.b_takes_chunks) << t.records[1] << " records at agg-b";
        const std::string probe_failed = "[engine] [debug] output forward.0: node agg-b (" +
                                         tier_->peer(1) + ") is still down: ";
        if (!c.b_takes_chunks) {
            ASSERT_TRUE(wait_until([&] { return logged(probe_failed); }));
        }
        std::string log = err_.text().substr(log_from);
        const std::string refused = "[engine] [error] " + down_line(1);
        EXPECT_EQ(count_of(log, refused), c.b_takes_chunks ? 0u : 1u) << log;
        EXPECT_EQ(count_of(log, down_line(1)), c.b_takes_chunks ? 0u : 1u) << log;
        if (!c.b_takes_chunks) {
            EXPECT_NE(
                log.find(refused + "handshake failed: authentication refused by the receiver"),
                std::string::npos)
                << log;
        }
        EXPECT_EQ(count_of(log, down_line(0)), 0u) << log;
    }
}

} // namespace
} // namespace fwdtest
