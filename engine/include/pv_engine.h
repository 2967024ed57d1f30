/* The embedded log engine's library interface: the documented C prototypes of the
 * engine's library mode, and one function of this engine's own that reads an output's
 * counters. */
#ifndef PV_ENGINE_H
#define PV_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flb_lib_ctx flb_ctx_t;
struct flb_lib_out_cb; /* declared only; callers pass NULL */

flb_ctx_t *flb_create(void);              /* NULL on error */
int flb_service_set(flb_ctx_t *ctx, ...); /* key, value, ..., NULL: 0, or negative */
int flb_input(flb_ctx_t *ctx, const char *input, void *data); /* handle >= 0, or -1 */
int flb_input_set(flb_ctx_t *ctx, int ffd, ...);              /* 0, or negative */
int flb_output(flb_ctx_t *ctx, const char *output,
               struct flb_lib_out_cb *cb);        /* handle >= 0, or -1 */
int flb_output_set(flb_ctx_t *ctx, int ffd, ...); /* 0, or negative */
int flb_start(flb_ctx_t *ctx);                    /* 0, or -1 */
int flb_stop(flb_ctx_t *ctx);                     /* 0 when stopped cleanly */
void flb_destroy(flb_ctx_t *ctx);

/* What became of the records routed to one output. Every record accepted is, at any
 * moment, delivered, dropped or buffered; records_retried counts a chunk's records again
 * at each retry. */
typedef struct pv_output_counters {
    uint64_t records_accepted; /* routed to this output */
    uint64_t records_delivered;
    uint64_t records_dropped;
    uint64_t records_retried;
    uint64_t records_buffered; /* routed, neither delivered nor dropped yet */
    uint64_t bytes_delivered;
    uint64_t errors;
    uint64_t retries;
    uint64_t retries_failed;
} pv_output_counters_t; /* layout pinned with static asserts, 72 bytes */

/* 0 and *out filled, or -1 (no such context/output). Valid from flb_output until flb_destroy,
   also after flb_stop, so a caller can read final figures between flb_stop and flb_destroy. */
int pv_engine_output_counters(flb_ctx_t *ctx, int ffd, pv_output_counters_t *out);

#if defined(__cplusplus)
#define PV_ENGINE_STATIC_ASSERT static_assert
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define PV_ENGINE_STATIC_ASSERT _Static_assert
#endif
#ifdef PV_ENGINE_STATIC_ASSERT
PV_ENGINE_STATIC_ASSERT(sizeof(pv_output_counters_t) == 72, "pv_output_counters_t is 72 bytes");
PV_ENGINE_STATIC_ASSERT(offsetof(pv_output_counters_t, records_buffered) == 32,
                        "records_buffered at 32");
PV_ENGINE_STATIC_ASSERT(offsetof(pv_output_counters_t, retries_failed) == 64,
                        "retries_failed at 64");
#undef PV_ENGINE_STATIC_ASSERT
#endif

#ifdef __cplusplus
}
#endif

#endif
