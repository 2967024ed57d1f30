// The rate limit of repeated engine log lines on a clock of the test's: which lines are
// written, and which counts come out as summaries and when.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/log_limit.h"

namespace {

using engine::kRepeatPeriodSeconds;
using engine::RepeatLimit;
using Clock = RepeatLimit::Clock;

// One line offered at a time (seconds from the start), what admit must say, and the
// summaries ("<count> <line>") it must hand out first.
struct Step {
    double at;
    const char *line;
    bool written;
    std::vector<std::string> summaries;
};

std::vector<std::string> summary_texts(const std::vector<RepeatLimit::Held> &held) {
    std::vector<std::string> out;
    for (const auto &h : held)
        out.push_back(std::to_string(h.count) + " " + h.line);
    return out;
}

TEST(RepeatLimit, TheFirstLineIsWrittenAndItsRepeatsComeOutAsOneCount) {
    const double period = kRepeatPeriodSeconds;
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"distinct lines are all written",
         {{0, "a", true, {}}, {0, "b", true, {}}, {0.1, "c", true, {}}}},
        {"repeats within the period are counted, the next one after it brings the count",
         {{0, "a", true, {}},
          {1, "a", false, {}},
          {period - 0.5, "a", false, {}},
          {period + 0.1, "a", true, {"2 a"}}}},
        {"a line written once and not repeated leaves no summary",
         {{0, "a", true, {}}, {period + 1, "a", true, {}}}},
        {"another line after the period brings the count of the first",
         {{0, "a", true, {}}, {1, "a", false, {}}, {period + 1, "b", true, {"1 a"}}}},
        {"the period runs from the line written, not from the last repeat",
         {{0, "a", true, {}}, {period - 0.1, "a", false, {}}, {period + 0.1, "a", true, {"1 a"}}}},
    };
    for (const Case &c : cases) {
        RepeatLimit limit;
        const Clock::time_point start = Clock::now();
        for (const Step &s : c.steps) {
            std::vector<RepeatLimit::Held> summaries;
            auto at = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(s.at));
            EXPECT_EQ(limit.admit(s.line, at, &summaries), s.written) << c.name << " at " << s.at;
            EXPECT_EQ(summary_texts(summaries), s.summaries) << c.name << " at " << s.at;
        }
        EXPECT_TRUE(limit.drain().empty()) << c.name;
    }
}

TEST(RepeatLimit, DrainHandsOutEveryCountStillHeld) {
    RepeatLimit limit;
    const Clock::time_point now = Clock::now();
    std::vector<RepeatLimit::Held> none;
    for (const char *line : {"a", "a", "a", "b", "c", "c"})
        limit.admit(line, now, &none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(summary_texts(limit.drain()), (std::vector<std::string>{"2 a", "1 c"}));
    EXPECT_TRUE(limit.drain().empty());
}

TEST(RepeatLimit, AFullTableMakesRoomWithTheOldestLineAndItsCount) {
    RepeatLimit limit;
    const Clock::time_point start = Clock::now();
    std::vector<RepeatLimit::Held> summaries;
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
