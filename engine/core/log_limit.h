// The one rate limit for repeated error and warning lines of the engine. Each plugin
// instance keeps one: the first kRepeatBurst of a run of identical lines are written, the
// repeats that follow within the period are only counted, and once the period is over the
// count is written as one summary line (PV_MSG_MORE_LIKE_THIS). So a caller that makes the
// same mistake in a loop, or a peer that keeps failing the same way, costs a few lines per
// period whoever it is, while distinct lines are all written. The burst lets the few
// identical lines of one event through (the chunks in flight that one lost connection
// fails, a handful of equal requests), so that only a run longer than any single event
// is cut short.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

// The period over which identical lines are counted instead of written, in seconds.
constexpr int kRepeatPeriodSeconds = 5;
// Identical lines written in one period before the rest are counted.
constexpr size_t kRepeatBurst = 10;

class RepeatLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // A line held back, and how many times, for its summary.
    struct Held {
        std::string line;
        size_t count;
    };

    // Whether `line` is to be written at `now`. Every line whose period is over and that
    // was held back meanwhile is moved to *summaries first (also when the table of lines
    // is full and its oldest line must make room), to be written before `line`.
    bool admit(const std::string &line, Clock::time_point now, std::vector<Held> *summaries);
    // Every line still held back, and forgets them all; for the instance's end.
    std::vector<Held> drain();

  private:
    struct Entry {
        std::string line;
        Clock::time_point since; // when the line was first written in this period
        size_t written = 1;      // times written in this period, at most kRepeatBurst
        size_t held = 0;         // repeats counted instead
    };
    // Lines followed at once; a line beyond them pushes out the oldest.
    static constexpr size_t kLines = 32;

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace engine
