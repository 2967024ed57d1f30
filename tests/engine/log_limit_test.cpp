// The rate limit of repeated engine log lines on a clock of the test's: which lines are
// written, and which counts come out as summaries and when.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/log_limit.h"

namespace {

using engine::kRepeatBurst;
using engine::kRepeatPeriodSeconds;
using engine::RepeatLimit;
using Clock = RepeatLimit::Clock;

// A line offered `times` times at one moment (seconds from the start), how many of them
// admit lets through, and the summaries ("<count> <line>") it hands out meanwhile.
struct Step {
    double at;
    const char *line;
    size_t times;
    size_t written;
    std::vector<std::string> summaries;
};

std::vector<std::string> summary_texts(const std::vector<RepeatLimit::Held> &held) {
    std::vector<std::string> out;
    for (const auto &h : held)
        out.push_back(std::to_string(h.count) + " " + h.line);
    return out;
}

TEST(RepeatLimit, ABurstOfALineIsWrittenAndItsFurtherRepeatsComeOutAsOneCount) {
    const double period = kRepeatPeriodSeconds;
    const size_t burst = kRepeatBurst;
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"distinct lines are all written",
         {{0, "a", 1, 1, {}}, {0, "b", 1, 1, {}}, {0.1, "c", 1, 1, {}}}},
        {"repeats beyond the burst are counted, the next line after the period brings the count",
         {{0, "a", burst + 2, burst, {}},
          {period - 0.5, "a", 1, 0, {}},
          {period + 0.1, "a", 1, 1, {"3 a"}}}},
        {"a burst with nothing held back leaves no summary",
         {{0, "a", burst, burst, {}}, {period + 1, "a", 1, 1, {}}}},
        {"another line after the period brings the count of the first",
         {{0, "a", burst + 1, burst, {}}, {period + 1, "b", 1, 1, {"1 a"}}}},
        {"the period runs from the line's first writing, not from its last repeat",
         {{0, "a", burst, burst, {}},
          {period - 0.1, "a", 1, 0, {}},
          {period + 0.1, "a", 1, 1, {"1 a"}}}},
    };
    for (const Case &c : cases) {
        RepeatLimit limit;
        const Clock::time_point start = Clock::now();
        for (const Step &s : c.steps) {
            std::vector<RepeatLimit::Held> summaries;
            auto at = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(s.at));
            size_t written = 0;
            for (size_t i = 0; i < s.times; ++i)
                written += limit.admit(s.line, at, &summaries);
            EXPECT_EQ(written, s.written) << c.name << " at " << s.at;
            EXPECT_EQ(summary_texts(summaries), s.summaries) << c.name << " at " << s.at;
        }
        EXPECT_TRUE(limit.drain().empty()) << c.name;
    }
}

TEST(RepeatLimit, DrainHandsOutEveryCountStillHeld) {
    RepeatLimit limit;
    const Clock::time_point now = Clock::now();
    std::vector<RepeatLimit::Held> none;
    for (size_t i = 0; i < kRepeatBurst + 2; ++i)
        limit.admit("a", now, &none);
    limit.admit("b", now, &none);
    for (size_t i = 0; i < kRepeatBurst + 1; ++i)
        limit.admit("c", now, &none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(summary_texts(limit.drain()), (std::vector<std::string>{"2 a", "1 c"}));
    EXPECT_TRUE(limit.drain().empty());
}

TEST(RepeatLimit, AFullTableMakesRoomWithTheOldestLineAndItsCount) {
    RepeatLimit limit;
    const Clock::time_point start = Clock::now();
    std::vector<RepeatLimit::Held> summaries;
    for (size_t i = 0; i < kRepeatBurst; ++i)
        ASSERT_TRUE(limit.admit("first", start, &summaries));
    ASSERT_FALSE(limit.admit("first", start, &summaries));
    // Distinct lines, each a little later, until one of them finds the table full.
    std::vector<std::string> pushed_out;
    for (int i = 1; pushed_out.empty() && i < 1000; ++i) {
        EXPECT_TRUE(limit.admit("line " + std::to_string(i), start + std::chrono::milliseconds(i),
                                &summaries));
        pushed_out = summary_texts(summaries);
    }
    EXPECT_EQ(pushed_out, (std::vector<std::string>{"1 first"}));
    // Pushed out, the first line is new again.
    summaries.clear();
    EXPECT_TRUE(limit.admit("first", start + std::chrono::seconds(1), &summaries));
}

} // namespace
