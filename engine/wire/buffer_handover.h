// The doorbell hands a caller's buffer to the engine's input and back with two datagrams.
// They order the caller's writes before the input's reads, and the input's reads before the
// caller's reuse, but ThreadSanitizer cannot see ordering through a socket: in such a build
// both sides say so on the buffer's address. The client releases before its request and
// acquires after the answer; the input acquires after the request and releases before its
// answer. Outside ThreadSanitizer builds both calls do nothing.
#pragma once

// gcc defines __SANITIZE_THREAD__; clang answers __has_feature(thread_sanitizer) instead.
#if defined(__SANITIZE_THREAD__)
#define PV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PV_TSAN 1
#endif
#endif
#if defined(PV_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace pv_handover {

inline void release(void *buffer) {
#if defined(PV_TSAN)
    if (buffer != nullptr)
        __tsan_release(buffer);
#else
    (void)buffer;
#endif
}

inline void acquire(void *buffer) {
#if defined(PV_TSAN)
    if (buffer != nullptr)
        __tsan_acquire(buffer);
#else
    (void)buffer;
#endif
}

} // namespace pv_handover
