// Output "null": takes every chunk and drops it.
#include "engine/output_api.h"

namespace {

using namespace engine;

const PropertyDef properties[] = {{}};

FlushResult null_flush(OutputInstance *, const Chunk &) {
    return FlushResult::Ok;
}

} // namespace

extern const engine::OutputPlugin out_null_plugin = {
    .name = "null",
    .description = "drops every record",
    .properties = properties,
    .flush = null_flush,
};
