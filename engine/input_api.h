// What an input plugin sees of the engine, on top of plugin_api.h: the input instance, the
// plugin's table of callbacks, and the core's services to inputs (declared at the end).
//
// Threading: init runs on the caller's thread in flb_input (before any property is set);
// start on the caller's thread in flb_start (so that flb_start returns only once the input
// is listening), with the settings complete; collect, resume and stop run on the engine's
// event loop thread; exit in flb_destroy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/plugin_api.h"

namespace engine {

struct InputPlugin;
class Engine;
class InputBuffer;

// Properties every input accepts besides its own table.
const PropertyDef *common_input_properties();

class InputInstance : public PluginInstance {
  public:
    // name: "<plugin>.<n>", also the default tag. Creates the plugin's settings with their
    // defaults.
    InputInstance(const InputPlugin *plugin, std::string name, Engine *engine);

    const InputPlugin *const plugin;
    std::string tag;                 // Tag
    uint64_t mem_buf_limit = 0;      // Mem_Buf_Limit
    bool storage_filesystem = false; // storage.type: memory (false) or filesystem
    Engine *const engine;
    InputBuffer *buffer = nullptr; // the core's chunks of this input, set by the core

    // Set by the plugin while it holds a request because the buffer is full; the core
    // then stops watching the input's descriptor and calls resume once there is room.
    bool paused = false;
};

struct InputPlugin {
    const char *name = nullptr;
    const char *description = nullptr;
    const PropertyDef *properties = nullptr; // terminated by a row whose name is NULL
    SettingsType settings = {};              // the record the table fills
    // flb_input: check the caller's data argument. 0, or -1 (flb_input then fails).
    int (*init)(InputInstance *ins, void *data) = nullptr;
    // flb_start: open what the input listens on. Returns the descriptor the event loop
    // watches for reading, or -1 when the start must fail.
    int (*start)(InputInstance *ins) = nullptr;
    // The watched descriptor is readable.
    void (*collect)(InputInstance *ins) = nullptr;
    // The buffer has room again after the input paused itself.
    void (*resume)(InputInstance *ins) = nullptr;
    // The engine is stopping: answer what is held, close what start opened.
    void (*stop)(InputInstance *ins) = nullptr;
    // flb_destroy: free the plugin's state (also when start never ran).
    void (*exit)(InputInstance *ins) = nullptr;
};

// True while the bytes this input has buffered (open and in-flight chunks) are at or
// above its Mem_Buf_Limit: the input should hold new data back.
bool input_over_limit(const InputInstance *ins);

// The open chunk of the input's tag, to which a decoder appends events in the engine's
// layout. After appending, the input calls input_commit with the chunk's size before
// the append and the number of records added; to undo a partial append it calls
// input_undo with that size and does not commit.
// A chunk that reaches the chunk size on commit is sealed and routed as soon as the
// plugin's collect or resume returns.
std::string &input_open_chunk(InputInstance *ins);
void input_commit(InputInstance *ins, size_t size_before, size_t records);
// Bytes the open chunk takes before it is full (at least 1): an input appends about that
// much per commit, so that what it buffers stays near Mem_Buf_Limit whatever one request
// holds.
size_t input_chunk_room(InputInstance *ins);
// Undoes an append: truncates the open chunk back to size_before and gives back the
// memory the append made it grow by.
void input_undo(InputInstance *ins, size_t size_before);
// Called right before the input tells its caller that records were taken: with
// "storage.type filesystem" they are then in their chunk files (and synced under
// "storage.sync full"). False when they could not all be stored; the caller must not be
// told they were taken. True for an input without storage.
bool input_persist(InputInstance *ins);

} // namespace engine
