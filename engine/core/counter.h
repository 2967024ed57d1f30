// A counter the engine's threads bump and any thread reads: a relaxed atomic, so a reader
// sees each figure as it was at some recent moment, never a torn value, and no writer
// ever waits for a reader.
#pragma once

#include <atomic>
#include <cstdint>

namespace engine {

using Counter = std::atomic<uint64_t>;

inline void bump(Counter &c, uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
}
inline uint64_t value(const Counter &c) {
    return c.load(std::memory_order_relaxed);
}

} // namespace engine
