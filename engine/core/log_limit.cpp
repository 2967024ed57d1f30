/*
 * Decides under one mutex whether each log line is written. Every call first sweeps out lines
 * whose period has ended, collecting a summary for any that had repeats held back. A known line is
 * written while fewer than kRepeatBurst have been written this period. A new line can push out the
 * oldest.
 */
#include "engine/core/log_limit.h"

#include <algorithm>

namespace engine {

bool RepeatLimit::admit(const std::string &line, Clock::time_point now,
                        std::vector<Held> *summaries) {
    const auto period = std::chrono::seconds(kRepeatPeriodSeconds);
    std::lock_guard<std::mutex> lock(mutex_);
    // Lines whose period is over leave the table, with their count when they had repeats.
    auto over = std::remove_if(entries_.begin(), entries_.end(), [&](Entry &e) {
        if (now - e.since < period)
            return false;
        if (e.held > 0)
            summaries->push_back({std::move(e.line), e.held});
        return true;
    });
    entries_.erase(over, entries_.end());
    // The 11th identical line in one period finds written at 10 and is only counted; the 12th
    // raises held to 2.
    for (Entry &e : entries_)
        if (e.line == line) {
            if (e.written < kRepeatBurst) {
                ++e.written;
                return true;
            }
            ++e.held;
            return false;
        }
    // With kLines entries tracked, the one first written longest ago makes room, and its held
    // count becomes a summary at once.
    if (entries_.size() >= kLines) {
        auto oldest =
            std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry &a, const Entry &b) { return a.since < b.since; });
        if (oldest->held > 0)
            summaries->push_back({std::move(oldest->line), oldest->held});
        entries_.erase(oldest);
    }
    entries_.push_back({line, now, 1, 0});
    return true;
}

// Returns every held count and empties the table, so a line seen later starts a fresh period.
std::vector<RepeatLimit::Held> RepeatLimit::drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Held> held;
    for (Entry &e : entries_)
        if (e.held > 0)
            held.push_back({std::move(e.line), e.held});
    entries_.clear();
    return held;
}

} // namespace engine
