#include <ctime>

#include <nlohmann/json.hpp>

#include "engine/wire/event_time.h"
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
    nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return false;
    if (value.is_object())
        value = nlohmann::json::array({now_as_event_time(), std::move(value)});
    else if (!value.is_array())
        return false;
    nlohmann::json::to_msgpack(value, *out);
    return true;
}

} // namespace postvane_send
