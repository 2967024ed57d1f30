// Output "flaky", compiled only into the test build of the engine: fails every chunk
// while the file at Fail_While exists, else delivers it. Every attempt is appended to
// Out_File: "failed <records>" lines for failures, the records as JSON lines otherwise.
// With Init_Fails its init fails.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/output_api.h"
#include "engine/plugins/out_stdout/json_lines.h"

namespace {

using namespace engine;

struct FlakySettings {
    std::string fail_while;
    std::string out_file;
    bool init_fails = false;
};

constexpr PropertyDef properties[] = {
    {.name = "Fail_While",
     .description = "flushes fail while this file exists",
     .field = PV_FIELD(FlakySettings, fail_while)},
    {.name = "Out_File",
     .description = "file that receives every attempt",
     .field = PV_FIELD(FlakySettings, out_file)},
    {.name = "Init_Fails",
     .type = PropType::Bool,
     .default_value = "off",
     .description = "init fails, and with it the engine start",
     .field = PV_FIELD(FlakySettings, init_fails)},
    {},
};
static_assert(fields_match(properties));

void append(const std::string &path, const std::string &text) {
    if (path.empty())
        return;
    if (FILE *f = fopen(path.c_str(), "a")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
}

int flaky_init(OutputInstance *ins) {
    return ins->settings<FlakySettings>().init_fails ? -1 : 0;
}

FlushResult flaky_flush(OutputInstance *ins, const Chunk &chunk) {
    const FlakySettings &s = ins->settings<FlakySettings>();
    if (!s.fail_while.empty() && access(s.fail_while.c_str(), F_OK) == 0) {
        append(s.out_file, "failed " + std::to_string(chunk.records) + "\n");
        return FlushResult::Retry;
    }
    std::string text;
    render_json_lines(chunk, text);
    append(s.out_file, text);
    return FlushResult::Ok;
}

} // namespace

extern const engine::OutputPlugin out_flaky_plugin = {
    .name = "flaky",
    .description = "fails on demand (tests only)",
    .properties = properties,
    .settings = engine::settings_of<FlakySettings>(),
    .init = flaky_init,
    .flush = flaky_flush,
};
