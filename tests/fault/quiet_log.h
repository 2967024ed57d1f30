// A log sink that allocates nothing, for code that runs while allocations are made to
// fail: it keeps the first lines of a pass in fixed arrays and is read after the pass.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "support/vem_log.h"

class QuietLog {
  public:
    static constexpr int kMax = 32;

    explicit QuietLog(int level = 7) {
        count_ = 0;
        previous_ = vem_get_log_func();
        previous_level_ = vem_log_level;
        vem_set_log_func(&QuietLog::sink, level);
    }
    ~QuietLog() { vem_set_log_func(previous_, previous_level_); }
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;

    void clear() { count_ = 0; }
    // The texts of the lines at or above the given importance (level at most max_level).
    std::vector<std::string> texts(int max_level = 7) const {
        std::vector<std::string> out;
        for (int i = 0; i < count_ && i < kMax; ++i)
            if (levels_[i] <= max_level)
                out.push_back(lines_[i]);
        return out;
    }
    // Lines past kMax are counted but not kept.
    int count() const { return count_; }

  private:
    static void sink(int level, const char *format, ...) {
        if (count_ < kMax) {
            va_list ap;
            va_start(ap, format);
            vsnprintf(lines_[count_], sizeof lines_[count_], format, ap);
            va_end(ap);
            levels_[count_] = level;
        }
        ++count_;
    }
    static inline char lines_[kMax][512];
    static inline int levels_[kMax];
    static inline int count_ = 0;
    vem_log_func_t previous_;
    int previous_level_;
};
