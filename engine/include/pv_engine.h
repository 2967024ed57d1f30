/* The embedded log engine's library interface: the documented C prototypes of the
 * engine's library mode, and two functions of this engine's own that read an output's
 * counters and those of the nodes it spreads its chunks over. */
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

/* What one node (receiver) of an output with an Upstream took: a chunk counts once, on the
 * node that acknowledged it (with acks) or took its bytes (without). */
typedef struct pv_node_counters {
    char name[64]; /* the node's name, NUL-terminated, cut at 63 bytes */
    uint64_t chunks_delivered;
    uint64_t records_delivered;
    uint64_t bytes_delivered;    /* in the engine's chunk layout; all nodes add up to the
                                    output's bytes_delivered */
    uint64_t errors;             /* failed connects, handshakes, writes, ack waits, probes */
    uint64_t chunks_failed_over; /* chunks moved from this node to another when it failed */
    uint32_t up;                 /* 1 up, 0 down */
    uint32_t weight;             /* 1..100 */
    uint32_t standby;            /* 1 standby node */
    uint32_t reserved;           /* 0 */
} pv_node_counters_t;            /* layout pinned with static asserts, 120 bytes */

/* The output's nodes in the order of its Upstream file: fills out[0 .. min(n, cap)-1] and
   returns n, the number of nodes (0 for an output without an Upstream, and before
   flb_start); so cap 0 asks for the count only. -1 for no such context/output, or out NULL
   with cap > 0. Valid from flb_start until flb_destroy, also after flb_stop. */
int pv_engine_node_counters(flb_ctx_t *ctx, int ffd, pv_node_counters_t *out, size_t cap);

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
PV_ENGINE_STATIC_ASSERT(sizeof(pv_node_counters_t) == 120, "pv_node_counters_t is 120 bytes");
PV_ENGINE_STATIC_ASSERT(offsetof(pv_node_counters_t, chunks_delivered) == 64,
                        "chunks_delivered at 64");
PV_ENGINE_STATIC_ASSERT(offsetof(pv_node_counters_t, chunks_failed_over) == 96,
                        "chunks_failed_over at 96");
PV_ENGINE_STATIC_ASSERT(offsetof(pv_node_counters_t, up) == 104, "up at 104");
PV_ENGINE_STATIC_ASSERT(offsetof(pv_node_counters_t, reserved) == 116, "reserved at 116");
#undef PV_ENGINE_STATIC_ASSERT
#endif

#ifdef __cplusplus
}
#endif

#endif
