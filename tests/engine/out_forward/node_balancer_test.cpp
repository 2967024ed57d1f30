// Which node takes each chunk (weighted round-robin, standby nodes) and how often the
// prober tries a down node.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/plugins/out_forward/node_balancer.h"
#include "engine/plugins/out_forward/node_prober.h"

namespace {

using fwd::NodeBalancer;

// Each row makes a fixed number of picks and expects the exact count per node. Picks are shared by
// weight over the nodes that are up, and standby nodes take picks only when no other node is up.
TEST(NodeBalancer, SharesFollowWeightsOverTheNodesThatAreUp) {
    struct Case {
        const char *name;
        std::vector<NodeBalancer::Node> nodes;
        std::vector<bool> up;
        int picks;
        std::vector<int> expected; // picks per node
    };
    const std::vector<Case> cases = {
        {"equal", {{1, false}, {1, false}, {1, false}}, {true, true, true}, 30, {10, 10, 10}},
        {"one_double", {{1, false}, {1, false}, {2, false}}, {true, true, true}, 40, {10, 10, 20}},
        {"uneven", {{3, false}, {1, false}, {100, false}}, {true, true, true}, 104, {3, 1, 100}},
        {"one_down", {{1, false}, {1, false}, {2, false}}, {true, false, true}, 30, {10, 0, 20}},
        {"standby_idle_while_another_is_up",
         {{1, false}, {5, true}, {1, false}},
         {false, true, true},
         10,
         {0, 0, 10}},
        {"standby_takes_over_when_none_else_is_up",
         {{1, false}, {1, true}, {2, true}},
         {false, true, true},
         30,
         {0, 10, 20}},
        {"standby_down_too", {{1, false}, {1, true}}, {false, false}, 5, {0, 0}},
        {"none_up", {{1, false}, {1, false}}, {false, false}, 5, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NodeBalancer b(c.nodes);
        std::vector<int> got(c.nodes.size(), 0);
        int none = 0;
        for (int i = 0; i < c.picks; ++i) {
            // A negative pick means no node can take the chunk. Those picks are counted apart from
            // the per-node tally.
            int n = b.pick(c.up);
            if (n < 0)
                ++none;
            else
                ++got.at(static_cast<size_t>(n));
        }
        EXPECT_EQ(got, c.expected);
        bool any = false;
        for (int v : c.expected)
            any = any || v > 0;
        // A row whose expected counts are all zero must have every pick come back negative.
        EXPECT_EQ(none, any ? 0 : c.picks);
        EXPECT_EQ(b.any_up(c.up), std::count(c.up.begin(), c.up.end(), true) > 0);
    }
}

// A node coming back joins at its share at once, without a burst to make up for the picks
// it missed.
TEST(NodeBalancer, NodeBackUpGetsItsShareWithoutCatchingUp) {
    // With node 1 down for 50 picks, all go to node 0. Once node 1 is back, 10 picks split 5 and
    // 5, with no run of picks to node 1.
    NodeBalancer b({{1, false}, {1, false}});
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(b.pick({true, false}), 0);
    std::vector<int> got(2, 0);
    for (int i = 0; i < 10; ++i)
        ++got.at(static_cast<size_t>(b.pick({true, true})));
    EXPECT_EQ(got, (std::vector<int>{5, 5}));
}

// From 0 the delay starts at 1 s and doubles. From 16 s it stops at the 30 s cap rather than
// reaching 32.
TEST(NodeProber, DelayStartsAtOneSecondAndDoublesUpToThirty) {
    using std::chrono::seconds;
    const std::vector<std::pair<int, int>> steps = {{0, 1},  {1, 2},   {2, 4},  {4, 8},
                                                    {8, 16}, {16, 30}, {30, 30}};
    for (auto [previous, next] : steps)
        EXPECT_EQ(fwd::next_probe_delay(seconds(previous)), seconds(next)) << previous;
}

} // namespace
