// Counts every heap allocation of the process: malloc, calloc and realloc are replaced by
// wrappers around the C library's own entry points (operator new ends in malloc). Include
// in exactly one source file of a benchmark binary; the engine's shared library calls the
// wrappers too, since the executable's definitions come first in symbol lookup.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
}

namespace benchalloc {

// Constant-initialised, so that allocations before main count too.
inline std::atomic<uint64_t> g_allocations{0};

inline uint64_t allocations() {
    return g_allocations.load(std::memory_order_relaxed);
}

} // namespace benchalloc

extern "C" void *malloc(size_t size) {
    benchalloc::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) {
    benchalloc::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t size) {
    benchalloc::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
