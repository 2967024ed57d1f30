// What an output plugin sees of the engine, on top of plugin_api.h: the chunk it is handed,
// the result of a flush, the output instance and the plugin's table of callbacks.
//
// Threading: each output instance gets a thread of its own from the engine. init, every
// flush and exit run on that thread, one at a time, so a plugin may block (connect,
// handshake, ack wait) without delaying the engine's event loop or the doorbell.
//
// Order per tag: the engine hands an instance the chunks of a tag in the order they were
// sealed. With flush, one chunk at a time, the next chunk of a tag follows only once the
// previous one was delivered or dropped. With flush_many, up to max_in_flight chunks (of
// one tag or several, each tag's in order) go in one call; a chunk that fails there is
// retried after those of its tag in the same call that were delivered, but before any
// later chunk of its tag, and alone among the chunks of its tag.
#pragma once

#include <cstddef>
#include <string>

#include "engine/plugin_api.h"

namespace engine {

// A chunk as handed to flush: the records of one tag, as concatenated MessagePack
// events in the layout [[time, metadata-map], record-map], time an EventTime (ext type 0:
// big-endian uint32 seconds, uint32 nanoseconds).
struct Chunk {
    const char *tag;
    size_t tag_len;
    const char *data;
    size_t size;
    size_t records;
};

enum class FlushResult {
    Ok,    // delivered
    Retry, // failed; hand it again later with backoff, within Retry_Limit
    Error, // failed for good; drop it
};

struct OutputPlugin;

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
    // How many chunks the engine hands flush_many at once; 1 (the default) means flush.
    // The plugin's init may raise it.
    size_t max_in_flight = 1;
    // storage.total_limit_size: bytes of stored chunks queued for this output above which
    // the oldest are dropped; 0: no limit.
    uint64_t storage_total_limit = 0;
    // Readable (an eventfd) when the engine wants blocking work cut short: stop after
    // Grace. Plugins add it to their poll sets. -1 when there is none.
    int abort_fd = -1;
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
    // Optional, used when init set max_in_flight above 1: delivers count chunks (1 to
    // max_in_flight) together and stores the outcome of chunks[i] in results[i], each as
    // flush would return it.
    void (*flush_many)(OutputInstance *ins, const Chunk *chunks, size_t count,
                       FlushResult *results) = nullptr;
    void (*exit)(OutputInstance *ins) = nullptr;
};

} // namespace engine
