// The output runner's hand-over of several chunks at once, with an output plugin defined
// here: which chunks each call gets, and where a failed chunk goes in its tag's order.
#include <gtest/gtest.h>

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

// Each chunk's data is its name. The plugin fails the chunks named in `fail` on their
// first attempt and records every call's chunk names.
struct Script {
    std::mutex mu;
    std::set<std::string> fail;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> delivered;
} g_script;

int scripted_init(OutputInstance *ins) {
    ins->max_in_flight = 4;
    return 0;
}

void scripted_flush_many(OutputInstance *, const Chunk *chunks, size_t count,
                         FlushResult *results) {
    std::lock_guard<std::mutex> lk(g_script.mu);
    std::vector<std::string> call;
    for (size_t i = 0; i < count; ++i) {
        std::string name(chunks[i].data, chunks[i].size);
        call.push_back(name);
        results[i] = g_script.fail.erase(name) ? FlushResult::Retry : FlushResult::Ok;
        if (results[i] == FlushResult::Ok)
            g_script.delivered.push_back(name);
    }
    g_script.calls.push_back(call);
}

FlushResult scripted_flush(OutputInstance *ins, const Chunk &chunk) {
    FlushResult r;
    scripted_flush_many(ins, &chunk, 1, &r);
    return r;
}

const engine::OutputPlugin scripted_plugin = {
    .name = "scripted",
    .description = "flushes as the test's script says",
    .init = scripted_init,
    .flush = scripted_flush,
    .flush_many = scripted_flush_many,
};

engine::ChunkRef chunk(const std::string &tag, const std::string &name) {
    // No owner: nothing is counted against an input's budget.
    return std::make_shared<const engine::SealedChunk>(nullptr, tag, name, 1, 0);
}

struct HandOverCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> chunks; // tag, name, in sealing order
    std::set<std::string> fail;                              // fail once
    std::vector<std::vector<std::string>> calls;             // names per flush_many call
};

// A failed chunk is retried alone, after the chunks of its tag delivered beside it and
// before those not yet handed over; other tags do not wait for it.
const std::vector<HandOverCase> &hand_over_cases() {
    static const std::vector<HandOverCase> cases = {
        {"one_tag_second_fails",
         {{"t", "c0"}, {"t", "c1"}, {"t", "c2"}, {"t", "c3"}, {"t", "c4"}, {"t", "c5"}},
         {"c1"},
         {{"c0", "c1", "c2", "c3"}, {"c1"}, {"c4", "c5"}}},
        {"one_tag_two_fail",
         {{"t", "c0"}, {"t", "c1"}, {"t", "c2"}, {"t", "c3"}, {"t", "c4"}},
         {"c0", "c2"},
         {{"c0", "c1", "c2", "c3"}, {"c0"}, {"c2"}, {"c4"}}},
        {"other_tag_goes_on",
         {{"a", "a0"}, {"a", "a1"}, {"a", "a2"}, {"b", "b0"}, {"b", "b1"}},
         {"a0"},
         {{"a0", "a1", "a2", "b0"}, {"b1"}, {"a0"}}},
    };
    return cases;
}

class OutputRunnerHandOver : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(OutputRunnerHandOver, RetriedChunkKeepsItsPlace) {
    const HandOverCase &k = GetParam();
    {
        std::lock_guard<std::mutex> lk(g_script.mu);
        g_script.fail = k.fail;
        g_script.calls.clear();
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
    EXPECT_EQ(g_script.calls, k.calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputRunnerHandOver, ::testing::ValuesIn(hand_over_cases()),
                         [](const ::testing::TestParamInfo<HandOverCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
