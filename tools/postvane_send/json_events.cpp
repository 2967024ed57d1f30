#include <ctime>

#include <nlohmann/json.hpp>

#include "engine/wire/event_decoder.h"
#include "engine/wire/event_time.h"
#include "engine/wire/msgpack_scan.h"
#include "sender.h"

namespace postvane_send {

namespace {

// The forward protocol's EventTime: a binary of subtype 0 is packed as that extension.
nlohmann::json now_as_event_time() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::vector<uint8_t> b(engine::kEventTimeBodyBytes);
    const engine::EventTime t{static_cast<uint32_t>(now.tv_sec),
                              static_cast<uint32_t>(now.tv_nsec)};
    engine::put_event_time_body(b.data(), t);
    return nlohmann::json::binary(b, engine::kEventTimeExtType);
}

} // namespace

bool json_line_to_event(const std::string &line, std::vector<uint8_t> *out) {
    // Nesting deeper than an event may have is refused while parsing: nothing that deep
    // is built, and the conversion below recurses once per level.
    bool too_deep = false;
    auto limit_depth = [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json &) {
        if (depth < engine::kMaxMsgpackDepth)
            return true;
        too_deep = true;
        return false;
    };
    nlohmann::json value = nlohmann::json::parse(line, limit_depth, /*allow_exceptions=*/false);
    if (value.is_discarded() || too_deep)
        return false;
    if (value.is_object())
        value = nlohmann::json::array({now_as_event_time(), std::move(value)});
    else if (!value.is_array())
        return false;
    nlohmann::json::to_msgpack(value, *out);
    // The engine rejects a buffer whole for one bad event, so an array that is no event
    // (or a time it cannot take) is refused here, as its line.
    std::string records;
    return engine::decode_events(out->data(), out->size(), engine::EventTime{0, 0}, records).ok;
}

} // namespace postvane_send
