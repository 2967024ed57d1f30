// What an output plugin sees of the engine, on top of plugin_api.h: the chunk it is handed,
// the result of a flush, the output instance and the plugin's table of callbacks.
//
// Threading: each output instance gets a thread of its own from the engine. init, every
// flush and exit run on that thread, one at a time, so a plugin may block (connect,
// handshake, ack wait) without delaying the engine's event loop or the doorbell.
//
// Order per tag: the engine hands an instance the chunks of a tag in the order they were
// sealed. With flush, one chunk at a time, the next chunk of a tag follows only once the
// previous one was delivered or dropped. With flush_window, up to max_in_flight chunks
// (of one tag or several, each tag's in order) are out at any time, the next handed over
// as soon as one is done; a chunk that fails there waits for its retry while the chunks
// already out beside it may still be delivered, but no later chunk of its tag is handed
// over before it, and it is retried alone among the chunks of its tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "engine/node_metrics.h"
#include "engine/plugin_api.h"

namespace engine {

// A chunk as handed to flush: the records of one tag, as concatenated MessagePack
// entries [time, record-map], time an EventTime (fixext 8 of type 0: big-endian uint32
// seconds, uint32 nanoseconds). That is the forward protocol's PackedForward entry
// stream: an output may send the bytes as they are.
struct Chunk {
    const char *tag;
    size_t tag_len;
    const char *data;
    size_t size;
    size_t records;
    // Names the chunk for as long as it lives, across every retry; 0 when the chunk was
    // made outside an input buffer (a test's).
    uint64_t id;
    // 16 bytes that name the chunk across runs as well: kept in its chunk file, so a
    // chunk replayed after a restart has the id it was first sent with. NULL when the
    // chunk has no file or the file no id.
    const uint8_t *stored_id = nullptr;
};

enum class FlushResult {
    Ok,    // delivered
    Retry, // failed; hand it again later with backoff, within Retry_Limit
    Error, // failed for good; drop it
};

struct OutputPlugin;

// The engine's side of flush_window: chunks handed over one at a time as the plugin asks,
// each outcome reported as it is known, in any order.
class FlushFeed {
  public:
    // The next chunk ready to go, or false when none is ready now (the plugin returns once
    // nothing of its own is outstanding). The chunk's bytes stay valid until done(token).
    virtual bool next(Chunk *chunk, void **token) = 0;
    // The outcome of the chunk handed over with token, as flush would return it. Every
    // chunk handed over gets exactly one, before flush_window returns.
    virtual void done(void *token, FlushResult result) = 0;

  protected:
    ~FlushFeed() = default;
};

// Properties every output accepts besides its own table; a plugin's own row of the same
// name (Host, Port) takes its place.
const PropertyDef *common_output_properties();

// One configured output. Besides the plugin's settings it holds what the engine itself
// reads of the common properties.
class OutputInstance : public PluginInstance {
  public:
    // name: "<plugin>.<n>". Creates the plugin's settings with their defaults.
    OutputInstance(const OutputPlugin *plugin, std::string name);

    const OutputPlugin *const plugin;
    std::string match;   // Match; empty: every tag
    int retry_limit = 0; // Retry_Limit; -1: no limit
    // How many chunks flush_window may hold at once; 1 (the default) means flush. The
    // plugin's init may raise it.
    size_t max_in_flight = 1;
    // storage.total_limit_size: bytes of stored chunks queued for this output above which
    // the oldest are dropped; 0: no limit.
    uint64_t storage_total_limit = 0;
    // Readable (an eventfd) when the engine wants blocking work cut short: stop after
    // Grace. Plugins add it to their poll sets. -1 when there is none.
    int abort_fd = -1;

    // The receivers an output spreads its chunks over, for its counters: registered by the
    // plugin's init only, fixed after it (readers on other threads take no lock).
    NodeMetrics &add_node(std::string name, std::string peer, unsigned weight, bool standby) {
        return nodes_.emplace_back(std::move(name), std::move(peer), weight, standby);
    }
    const std::deque<NodeMetrics> &nodes() const { return nodes_; }

  private:
    std::deque<NodeMetrics> nodes_; // a deque: registered entries never move
};

struct OutputPlugin {
    const char *name = nullptr;
    const char *description = nullptr;
    const PropertyDef *properties = nullptr; // terminated by a row whose name is NULL
    SettingsType settings = {};              // the record the table fills
    // Called once on the instance's thread before the first flush, with the settings
    // complete. 0, or -1 to fail the engine start.
    int (*init)(OutputInstance *ins) = nullptr;
    FlushResult (*flush)(OutputInstance *ins, const Chunk &chunk) = nullptr;
    // Optional, used when init set max_in_flight above 1: takes chunks from feed while
    // fewer than max_in_flight of them are outstanding, reports each outcome to feed, and
    // returns when the feed has nothing ready and every chunk taken has its outcome.
    void (*flush_window)(OutputInstance *ins, FlushFeed &feed) = nullptr;
    void (*exit)(OutputInstance *ins) = nullptr;
};

} // namespace engine
