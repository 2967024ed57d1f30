// The output runner's window of chunks in flight, with an output plugin defined here: the
// order in which chunks are handed over, and where a failed chunk goes in its tag's order.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/core/output_runner.h"
#include "tests/fixture/watchdog.h"

namespace {

using engine::Chunk;
using engine::FlushResult;
using engine::OutputInstance;

// Each chunk's data is its name. The plugin keeps up to 4 chunks out, settles the oldest
// one whenever the window is full or the feed has nothing ready, fails the chunks named in
// `fail` on their first attempt, and records every hand-over.
struct Script {
    std::mutex mu;
    std::set<std::string> fail;
    std::vector<std::string> handed;
    std::vector<size_t> out_before; // chunks out when each was handed over
    std::vector<std::string> delivered;
} g_script;

int scripted_init(OutputInstance *ins) {
    ins->max_in_flight = 4;
    return 0;
}

FlushResult scripted_outcome(const Chunk &chunk) {
    std::lock_guard<std::mutex> lk(g_script.mu);
    std::string name(chunk.data, chunk.size);
    if (g_script.fail.erase(name))
        return FlushResult::Retry;
    g_script.delivered.push_back(name);
    return FlushResult::Ok;
}

void scripted_flush_window(OutputInstance *ins, engine::FlushFeed &feed) {
    std::deque<std::pair<Chunk, void *>> out;
    for (;;) {
        Chunk c;
        void *token;
        while (out.size() < ins->max_in_flight && feed.next(&c, &token)) {
            std::lock_guard<std::mutex> lk(g_script.mu);
            g_script.handed.emplace_back(c.data, c.size);
            g_script.out_before.push_back(out.size());
            out.emplace_back(c, token);
        }
        if (out.empty())
            return;
        feed.done(out.front().second, scripted_outcome(out.front().first));
        out.pop_front();
    }
}

FlushResult scripted_flush(OutputInstance *, const Chunk &chunk) {
    {
        std::lock_guard<std::mutex> lk(g_script.mu);
        g_script.handed.emplace_back(chunk.data, chunk.size);
    }
    return scripted_outcome(chunk);
}

const engine::OutputPlugin scripted_plugin = {
    .name = "scripted",
    .description = "flushes as the test's script says",
    .init = scripted_init,
    .flush = scripted_flush,
    .flush_window = scripted_flush_window,
};

engine::ChunkRef chunk(const std::string &tag, const std::string &name) {
    // No owner: nothing is counted against an input's budget.
    return std::make_shared<const engine::SealedChunk>(nullptr, tag, name, 1, 0);
}

struct HandOverCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> chunks; // tag, name, in sealing order
    std::set<std::string> fail;                              // fail once
    std::vector<std::string> handed;                         // names in hand-over order
    std::vector<size_t> out_before; // if given: chunks out at each hand-over
};

// A failed chunk is retried alone, after the chunks of its tag delivered beside it and
// before those not yet handed over; other tags do not wait for it. A settled chunk makes
// room for the next one at once.
const std::vector<HandOverCase> &hand_over_cases() {
    static const std::vector<HandOverCase> cases = {
        {"window_refills_as_chunks_settle",
         {{"t", "c0"}, {"t", "c1"}, {"t", "c2"}, {"t", "c3"}, {"t", "c4"}, {"t", "c5"}},
         {},
         {"c0", "c1", "c2", "c3", "c4", "c5"},
         {0, 1, 2, 3, 3, 3}},
        {"one_tag_second_fails",
         {{"t", "c0"}, {"t", "c1"}, {"t", "c2"}, {"t", "c3"}, {"t", "c4"}, {"t", "c5"}},
         {"c1"},
         {"c0", "c1", "c2", "c3", "c4", "c1", "c5"}},
        {"one_tag_two_fail",
         {{"t", "c0"}, {"t", "c1"}, {"t", "c2"}, {"t", "c3"}, {"t", "c4"}},
         {"c0", "c2"},
         {"c0", "c1", "c2", "c3", "c0", "c2", "c4"}},
        {"other_tag_goes_on",
         {{"a", "a0"}, {"a", "a1"}, {"a", "a2"}, {"b", "b0"}, {"b", "b1"}},
         {"a0"},
         {"a0", "a1", "a2", "b0", "b1", "a0"}},
        {"tags_interleave_in_sealing_order",
         {{"b", "b0"}, {"a", "a0"}, {"b", "b1"}, {"a", "a1"}, {"b", "b2"}},
         {},
         {"b0", "a0", "b1", "a1", "b2"}},
    };
    return cases;
}

class OutputRunnerHandOver : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(OutputRunnerHandOver, RetriedChunkKeepsItsPlace) {
    const HandOverCase &k = GetParam();
    {
        std::lock_guard<std::mutex> lk(g_script.mu);
        g_script.fail = k.fail;
        g_script.handed.clear();
        g_script.out_before.clear();
        g_script.delivered.clear();
    }
    engine::OutputRunner runner(&scripted_plugin, "scripted.0");
    for (auto &[tag, name] : k.chunks)
        runner.enqueue(chunk(tag, name));
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(testhost::wait_until([&] {
        std::lock_guard<std::mutex> lk(g_script.mu);
        return g_script.delivered.size() == k.chunks.size();
    }));
    auto deadline = engine::Clock::now() + std::chrono::seconds(5);
    runner.begin_stop(deadline);
    EXPECT_EQ(runner.finish(deadline), 0u);
    std::lock_guard<std::mutex> lk(g_script.mu);
    EXPECT_EQ(g_script.handed, k.handed);
    if (!k.out_before.empty()) {
        EXPECT_EQ(g_script.out_before, k.out_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputRunnerHandOver, ::testing::ValuesIn(hand_over_cases()),
                         [](const ::testing::TestParamInfo<HandOverCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
