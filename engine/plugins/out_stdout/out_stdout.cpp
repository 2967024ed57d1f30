// Output "stdout": every record of a chunk as one JSON line on standard output, written
// and flushed once per chunk.
#include <cstdio>
#include <string>

#include "engine/output_api.h"
#include "engine/plugins/out_stdout/json_lines.h"

// The plugin's one log text, written with plg_log.
#define STDOUT_MSG_NOT_ENGINE_LAYOUT "chunk of tag '%.*s' is not in the engine's layout"

namespace {

using namespace engine;

const PropertyDef properties[] = {{}};

FlushResult stdout_flush(OutputInstance *ins, const Chunk &chunk) {
    std::string text;
    if (!render_json_lines(chunk, text))
        plg_log(ins, LogLevel::Error, STDOUT_MSG_NOT_ENGINE_LAYOUT, static_cast<int>(chunk.tag_len),
                chunk.tag);
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
        return FlushResult::Retry;
    return FlushResult::Ok;
}

} // namespace

extern const engine::OutputPlugin out_stdout_plugin = {
    .name = "stdout",
    .description = "records as JSON lines on standard output",
    .properties = properties,
    .flush = stdout_flush,
};
