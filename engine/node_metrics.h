// The figures of one receiver of an output that spreads its chunks over several
// (the forward output's Upstream nodes). The plugin registers its nodes in init
// (OutputInstance::add_node); the list is fixed from then on, so the counters function and
// the monitoring server read it without a lock. The output's thread writes the counters.
#pragma once

#include <atomic>
#include <string>

#include "engine/core/counter.h"

namespace engine {

struct NodeMetrics {
    NodeMetrics(std::string node_name, std::string node_peer, unsigned node_weight,
                bool node_standby)
        : name(std::move(node_name)), peer(std::move(node_peer)), weight(node_weight),
          standby(node_standby) {}

    const std::string name;     // the node's name in the Upstream file
    const std::string peer;     // "host:port"
    const unsigned weight;      // 1..100
    const bool standby;         // used only while every other node is down
    Counter chunks{0};          // chunks delivered (acknowledged, or written without acks)
    Counter records{0};         // their records
    Counter bytes{0};           // their bytes as the engine holds them (as proc_bytes counts)
    Counter errors{0};          // failed connects, handshakes, writes and ack waits
    Counter failed_over{0};     // chunks taken from this node when it failed, sent to another
    std::atomic<bool> up{true}; // false from its failure until a probe succeeds

    void delivered(uint64_t n_records, uint64_t n_bytes) {
        bump(chunks);
        bump(records, n_records);
        bump(bytes, n_bytes);
    }
    void set_up(bool is_up) { up.store(is_up, std::memory_order_relaxed); }
    bool is_up() const { return up.load(std::memory_order_relaxed); }
};

} // namespace engine
