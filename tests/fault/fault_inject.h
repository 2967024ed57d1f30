/* Allocation and socket fault injection for tests. Linked into a test program, the
 * library interposes malloc, calloc, realloc, strdup, socket, bind, connect, sendto and
 * recvfrom for the whole process (the plug-in and the libraries included) and forwards to
 * the C library's versions. Counting and arming are per thread unless made process-wide.
 * Not usable under AddressSanitizer, whose interceptors come first. */
#ifndef VEM_TESTS_FAULT_INJECT_H
#define VEM_TESTS_FAULT_INJECT_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts and fails the allocations of every thread together (true) or of each thread on
 * its own (false, the default). While on, the calls below arm, count and report the one
 * shared sequence; a paused thread's allocations stay out of it. */
void vem_fault_process_wide(bool on);
/* Makes the n-th allocation (1-based) of the calling thread from now fail; 0 disarms. */
void vem_fault_fail_nth(unsigned long n);
/* Makes every allocation of the calling thread fail from the n-th on; 0 disarms. */
void vem_fault_fail_from(unsigned long n);
/* Pauses (true) or resumes (false) counting and failing the calling thread's
 * allocations, so that a test's own work inside an armed operation (capturing its output)
 * neither shifts the count nor meets the failure. */
void vem_fault_pause(bool paused);
/* Whether an armed failure has been delivered since the last arming. */
bool vem_fault_fired(void);
/* Allocations (successful or failed) made by the calling thread so far. */
unsigned long vem_fault_allocations(void);
/* Bytes held in live blocks of the whole process (usable sizes, as the C library rounds
 * them), counted from the first allocation made through the interposer; compare two
 * readings to see what an operation holds on to. */
long long vem_fault_live_bytes(void);

/* The socket calls that can be made to fail. */
enum vem_fault_call {
    VEM_FAULT_SOCKET,
    VEM_FAULT_SENDTO,
    VEM_FAULT_BIND,
    VEM_FAULT_CONNECT,
    VEM_FAULT_RECVFROM,
    VEM_FAULT_CALLS /* the number of kinds */
};
/* Makes the n-th call of the calling thread from now fail with errno err: that call
 * alone, or every one from it on (onwards); 0 disarms. */
void vem_fault_fail_call(enum vem_fault_call call, unsigned long n, bool onwards, int err);
/* Whether an armed call failure has been delivered since the last arming. */
bool vem_fault_call_fired(enum vem_fault_call call);

#ifdef __cplusplus
}

/* How a pass of vem_fault_loop fails: allocation n alone, or every allocation from n on
 * (as when memory runs out for good: the failure paths must not depend on a later
 * allocation succeeding). */
enum class VemFaultMode { once, from_on };

inline const char *vem_fault_mode_name(VemFaultMode mode) {
    return mode == VemFaultMode::once ? "Once" : "FromOn";
}

/* Runs op with allocation n failing (per mode), for n = 1, 2, ... until op runs without
 * the failure being hit; check(n, failed) is called after every pass. Returns the number
 * of passes that hit a failure. */
template <typename Op, typename Check>
unsigned long vem_fault_loop(Op op, Check check, VemFaultMode mode = VemFaultMode::once,
                             unsigned long limit = 10000) {
    unsigned long n = 1;
    for (; n <= limit; ++n) {
        if (mode == VemFaultMode::once)
            vem_fault_fail_nth(n);
        else
            vem_fault_fail_from(n);
        op();
        bool fired = vem_fault_fired();
        vem_fault_fail_nth(0);
        check(n, fired);
        if (!fired)
            break;
    }
    return n - 1;
}

/* The same loop for a socket call failing with errno err. */
template <typename Op, typename Check>
unsigned long vem_fault_call_loop(vem_fault_call call, int err, Op op, Check check,
                                  VemFaultMode mode = VemFaultMode::once,
                                  unsigned long limit = 10000) {
    unsigned long n = 1;
    for (; n <= limit; ++n) {
        vem_fault_fail_call(call, n, mode == VemFaultMode::from_on, err);
        op();
        bool fired = vem_fault_call_fired(call);
        vem_fault_fail_call(call, 0, false, 0);
        check(n, fired);
        if (!fired)
            break;
    }
    return n - 1;
}
#endif

#endif
