// Fuzz target for the sender tool's JSON-lines reader. The input is cut into lines as
// the tool reads them; each line that is not blank goes to the reader. Whatever the
// line, nothing crashes; a line the reader accepts must give exactly one MessagePack
// object that the engine's buffer decoder takes as one event, since the engine
// rejects a buffer whole for a single bad event.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/wire/event_decoder.h"
#include "engine/wire/msgpack_scan.h"
#include "tools/postvane_send/sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        end = end == std::string::npos ? input.size() : end + 1;
        const std::string line = input.substr(at, end - at);
        at = end;
        if (line.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        std::vector<uint8_t> event;
        if (!postvane_send::json_line_to_event(line, &event))
            continue;
        if (engine::msgpack_object_length(event.data(), event.size()) != event.size()) {
            fprintf(stderr, "json lines: an accepted line is not one MessagePack object\n");
            abort();
        }
        std::string records;
        engine::DecodeOutcome r =
            engine::decode_events(event.data(), event.size(), {1, 2}, records);
        if (!r.ok || r.records != 1) {
            fprintf(stderr, "json lines: the engine refuses an accepted line: %s at %zu\n",
                    r.reason, r.error_at);
            abort();
        }
    }
    return 0;
}
