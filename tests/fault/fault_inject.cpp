// Interposes the C library's allocation functions, forwarding to the real ones found
// with dlsym(RTLD_NEXT). dlsym itself may allocate before the real functions are known;
// those early requests are served from a small static arena that free() ignores.
#include "fault_inject.h"

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

namespace {

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);
using usable_size_fn = size_t (*)(void *);

malloc_fn real_malloc;
calloc_fn real_calloc;
realloc_fn real_realloc;
free_fn real_free;
usable_size_fn real_usable_size;
// Set only while resolve() runs, so that a malloc or calloc made from inside dlsym does not start
// a second resolution and goes to the arena instead.
bool resolving;

// Live bytes of the whole process; a block may be freed by another thread than the one
// that allocated it.
long long live_bytes;

// Aligned to 16 to match the 16-byte rounding in arena_alloc, so every arena block starts on a
// 16-byte boundary.
alignas(16) unsigned char arena[64 * 1024];
size_t arena_used;

#define TLS __thread __attribute__((tls_model("initial-exec")))
// Counted per thread, so another thread's allocations never shift this thread's armed number.
TLS unsigned long allocations;
TLS unsigned long fail_at; // absolute allocation number that fails, 0 = none
TLS bool fail_onwards;
TLS bool fired;
TLS bool paused;

// The same figures for every thread at once, used while process_wide is set.
bool process_wide;
unsigned long shared_allocations;
unsigned long shared_fail_at;
bool shared_onwards;
bool shared_fired;

// The arena's blocks come only from arena_alloc, so an address inside its bounds marks a block
// that the real allocator never saw.
bool in_arena(const void *p) {
    return p >= static_cast<const void *>(arena) &&
           p < static_cast<const void *>(arena + sizeof arena);
}

void *arena_alloc(size_t size) {
    // Rounds the request up to a multiple of 16, for example 20 bytes to 32, so the next block
    // stays aligned.
    size = (size + 15) & ~static_cast<size_t>(15);
    if (arena_used + size > sizeof arena)
        return nullptr;
    void *p = arena + arena_used;
    arena_used += size;
    return p;
}

// real_malloc is assigned last and doubles as the "resolved" flag. Until it is set, malloc serves
// from the arena, while calloc forwards as soon as real_calloc is known.
void resolve() {
    if (real_malloc || resolving)
        return;
    resolving = true;
    real_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
    real_realloc = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    real_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
    real_usable_size = reinterpret_cast<usable_size_fn>(dlsym(RTLD_NEXT, "malloc_usable_size"));
    real_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
    resolving = false;
}

// Adds a live block's usable size (sign +1) or takes it away (-1); NULL is no block.
void *count_live(void *p, int sign) {
    // While real_usable_size is still unknown, arena blocks are not counted, so live_bytes covers
    // only blocks from the real allocator.
    if (p && real_usable_size)
        __atomic_add_fetch(&live_bytes, sign * static_cast<long long>(real_usable_size(p)),
                           __ATOMIC_RELAXED);
    return p;
}

// One kind of socket call: its count and arming, per thread like the allocations.
struct CallFault {
    unsigned long calls;
    unsigned long fail_at; // absolute call number that fails, 0 = none
    bool onwards;
    bool fired;
    int error;

    bool must_fail() {
        ++calls;
        // fail_at is absolute: if calls was 40 when the fault was armed with n = 3, fail_at is 43,
        // and call 43 fails (or every call from 43 on when onwards is set).
        bool hit = fail_at && (onwards ? calls >= fail_at : calls == fail_at);
        if (hit) {
            fired = true;
            errno = error;
        }
        return hit;
    }
};
// Uses initial-exec TLS, so the interposed calls reach their state without a runtime lookup that
// could itself allocate and re-enter malloc.
TLS CallFault call_faults[VEM_FAULT_CALLS];

bool shared_must_fail() {
    // The counter goes up even when nothing is armed, so a later arming counts from the current
    // total.
    unsigned long n = __atomic_add_fetch(&shared_allocations, 1, __ATOMIC_RELAXED);
    // The acquire load pairs with the release stores in arm, so a thread that sees a new target
    // also sees the onwards flag written before it.
    unsigned long at = __atomic_load_n(&shared_fail_at, __ATOMIC_ACQUIRE);
    if (at == 0)
        return false;
    bool hit = __atomic_load_n(&shared_onwards, __ATOMIC_RELAXED) ? n >= at : n == at;
    if (hit)
        __atomic_store_n(&shared_fired, true, __ATOMIC_RELAXED);
    return hit;
}

// Counts one allocation; true when this one must fail.
bool must_fail() {
    // A paused thread is neither counted nor failed, in process-wide mode too.
    if (paused)
        return false;
    if (__atomic_load_n(&process_wide, __ATOMIC_RELAXED))
        return shared_must_fail();
    ++allocations;
    if (fail_at == 0)
        return false;
    bool hit = fail_onwards ? allocations >= fail_at : allocations == fail_at;
    if (hit)
        fired = true;
    return hit;
}

} // namespace

extern "C" {

namespace {

void arm(unsigned long n, bool onwards) {
    if (!__atomic_load_n(&process_wide, __ATOMIC_RELAXED)) {
        // Makes the target absolute from the current count: with 10 allocations made and n = 2,
        // allocation 12 fails.
        fail_at = n ? allocations + n : 0;
        fail_onwards = onwards;
        fired = false;
        return;
    }
    // Disarms first, so while onwards and fired change, no thread can match the old target with
    // the new flag. The new target is published last.
    __atomic_store_n(&shared_fail_at, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&shared_onwards, onwards, __ATOMIC_RELAXED);
    __atomic_store_n(&shared_fired, false, __ATOMIC_RELAXED);
    if (n)
        __atomic_store_n(&shared_fail_at,
                         __atomic_load_n(&shared_allocations, __ATOMIC_RELAXED) + n,
                         __ATOMIC_RELEASE);
}

} // namespace

void vem_fault_fail_nth(unsigned long n) {
    arm(n, false);
}

void vem_fault_fail_from(unsigned long n) {
    arm(n, true);
}

void vem_fault_process_wide(bool on) {
    __atomic_store_n(&process_wide, on, __ATOMIC_RELAXED);
}

void vem_fault_pause(bool pause) {
    paused = pause;
}

bool vem_fault_fired(void) {
    return __atomic_load_n(&process_wide, __ATOMIC_RELAXED)
               ? __atomic_load_n(&shared_fired, __ATOMIC_RELAXED)
               : fired;
}

unsigned long vem_fault_allocations(void) {
    return __atomic_load_n(&process_wide, __ATOMIC_RELAXED)
               ? __atomic_load_n(&shared_allocations, __ATOMIC_RELAXED)
               : allocations;
}

void vem_fault_fail_call(enum vem_fault_call call, unsigned long n, bool onwards, int err) {
    CallFault &f = call_faults[call];
    // Relative to this call kind's own count, as arm does for allocations.
    f.fail_at = n ? f.calls + n : 0;
    f.onwards = onwards;
    f.fired = false;
    f.error = err;
}

bool vem_fault_call_fired(enum vem_fault_call call) {
    return call_faults[call].fired;
}

int socket(int domain, int type, int protocol) {
    // The static local resolves the real function once, on the first call. The fault check then
    // counts the call before it is forwarded.
    static auto real = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
    if (call_faults[VEM_FAULT_SOCKET].must_fail())
        return -1;
    return real(domain, type, protocol);
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
               socklen_t to_len) {
    static auto real =
        reinterpret_cast<ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *,
                                     socklen_t)>(dlsym(RTLD_NEXT, "sendto"));
    if (call_faults[VEM_FAULT_SENDTO].must_fail())
        return -1;
    return real(fd, buf, len, flags, to, to_len);
}

int bind(int fd, const struct sockaddr *address, socklen_t length) {
    static auto real = reinterpret_cast<int (*)(int, const struct sockaddr *, socklen_t)>(
        dlsym(RTLD_NEXT, "bind"));
    if (call_faults[VEM_FAULT_BIND].must_fail())
        return -1;
    return real(fd, address, length);
}

int connect(int fd, const struct sockaddr *address, socklen_t length) {
    static auto real = reinterpret_cast<int (*)(int, const struct sockaddr *, socklen_t)>(
        dlsym(RTLD_NEXT, "connect"));
    if (call_faults[VEM_FAULT_CONNECT].must_fail())
        return -1;
    return real(fd, address, length);
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                 socklen_t *from_len) {
    static auto real =
        reinterpret_cast<ssize_t (*)(int, void *, size_t, int, struct sockaddr *, socklen_t *)>(
            dlsym(RTLD_NEXT, "recvfrom"));
    if (call_faults[VEM_FAULT_RECVFROM].must_fail())
        return -1;
    return real(fd, buf, len, flags, from, from_len);
}

long long vem_fault_live_bytes(void) {
    return __atomic_load_n(&live_bytes, __ATOMIC_RELAXED);
}

void *malloc(size_t size) {
    resolve();
    if (!real_malloc)
        return arena_alloc(size);
    if (must_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    // A NULL from the real malloc adds nothing to live_bytes.
    return count_live(real_malloc(size), 1);
}

void *calloc(size_t n, size_t size) {
    resolve();
    if (!real_calloc) {
        // Refuses a product that would overflow size_t, for example n = SIZE_MAX / 2 with size 4,
        // instead of handing out a wrapped, too-small block.
        if (size && n > SIZE_MAX / size)
            return nullptr;
        return arena_alloc(n * size); // the arena is zero-filled and never reused
    }
    if (must_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return count_live(real_calloc(n, size), 1);
}

void *realloc(void *p, size_t size) {
    resolve();
    // An arena block is moved into a new block from malloc, which counts and may fail like any
    // allocation. The arena copy is never released.
    if (in_arena(p)) {
        void *q = malloc(size);
        // The arena keeps no block sizes, so the copy is bounded only by what lies between p and
        // the end of the arena.
        size_t room = static_cast<size_t>(arena + sizeof arena - static_cast<unsigned char *>(p));
        if (q)
            memcpy(q, p, size < room ? size : room);
        return q;
    }
    if (must_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    // The old usable size must be read before realloc, because a successful call may release p.
    size_t old = p && real_usable_size ? real_usable_size(p) : 0;
    void *q = real_realloc(p, size);
    // realloc with size 0 may release p and return NULL, so the old block is taken off in that
    // case as well as on success. A failed resize leaves p live and the count unchanged.
    if (q || size == 0) {
        __atomic_sub_fetch(&live_bytes, static_cast<long long>(old), __ATOMIC_RELAXED);
        count_live(q, 1);
    }
    return q;
}

void free(void *p) {
    // Arena blocks are never reclaimed, and this check runs before resolve, so freeing one during
    // resolution does not recurse.
    if (!p || in_arena(p))
        return;
    resolve();
    count_live(p, -1);
    real_free(p);
}

char *strdup(const char *s) {
    size_t n = strlen(s) + 1;
    // Goes through the interposed malloc, so strdup's allocation is counted, can be made to fail,
    // and adds to live_bytes.
    char *d = static_cast<char *>(malloc(n));
    if (d)
        memcpy(d, s, n);
    return d;
}

} // extern "C"
