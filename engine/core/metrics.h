// The engine's counters: what each input took in and what became of each output's
// records. Writers are the event loop (inputs, routing) and each output's thread; readers
// are pv_engine_output_counters and the monitoring server. Every counter is a relaxed
// atomic: a reader sees each figure as it was at some recent moment, never a torn value,
// and no writer ever waits for a reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/core/chunks.h"
#include "engine/core/counter.h"

namespace engine {

struct InputMetrics {
    Counter records{0}; // records appended to the input's chunks
    Counter bytes{0};   // their size in the engine's chunk layout

    void took(size_t n_records, size_t n_bytes) {
        bump(records, n_records);
        bump(bytes, n_bytes);
    }
};

// One output's figures. A routed chunk is accepted once, then ends delivered or dropped;
// until then its records, bytes and the chunk itself count as buffered.
struct OutputMetrics {
    Counter accepted_records{0}; // routed to this output
    Counter proc_records{0};     // delivered
    Counter proc_bytes{0};
    Counter errors{0};          // hand-overs of a chunk that failed (retried or refused)
    Counter retries{0};         // retries scheduled
    Counter retries_failed{0};  // chunks dropped because Retry_Limit was reached
    Counter dropped_records{0}; // refused, Retry_Limit reached, or Grace expired at stop
    Counter retried_records{0}; // records of each chunk scheduled for a retry, per retry
    Counter buffered_bytes{0};  // gauge: bytes of the chunks accepted and not yet done
    Counter buffered_chunks{0}; // gauge: those chunks
    // The latest hand-over failed and nothing was delivered since: unhealthy.
    std::atomic<bool> failing{false};

    // The outcome points of the output runner, one call each.
    void accepted(const SealedChunk &c) {
        bump(accepted_records, c.records());
        bump(buffered_bytes, c.view().size);
        bump(buffered_chunks);
    }
    void delivered(const SealedChunk &c) {
        bump(proc_records, c.records());
        bump(proc_bytes, c.view().size);
        failing.store(false, std::memory_order_relaxed);
        done(c);
    }
    void retried(const SealedChunk &c) {
        bump(errors);
        bump(retries);
        bump(retried_records, c.records());
        failing.store(true, std::memory_order_relaxed);
    }
    void refused(const SealedChunk &c) {
        bump(errors);
        failing.store(true, std::memory_order_relaxed);
        dropped(c);
    }
    void gave_up(const SealedChunk &c) {
        bump(errors);
        bump(retries_failed);
        failing.store(true, std::memory_order_relaxed);
        dropped(c);
    }
    // Not delivered within Grace at stop.
    void dropped(const SealedChunk &c) {
        bump(dropped_records, c.records());
        done(c);
    }
    // Not delivered within Grace at stop, but kept in its file for the next run: the
    // chunk stays buffered, so nothing changes.
    void kept(const SealedChunk &) {}

  private:
    void done(const SealedChunk &c) {
        buffered_bytes.fetch_sub(c.view().size, std::memory_order_relaxed);
        buffered_chunks.fetch_sub(1, std::memory_order_relaxed);
    }
};

} // namespace engine
