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

// Builds the value as the library's own parser does, but keeps the parser's reason for a
// line it cannot read, and refuses an integer beyond 64 bits: the library would read it
// as the nearest double, and the record would carry a number the line does not hold.
class LineReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  public:
    LineReader(nlohmann::json &value, std::string *reason)
        : json_sax_dom_parser(value, /*allow_exceptions=*/false), reason_(reason) {}

    // Nesting deeper than an event may have is refused while parsing: nothing that deep is
    // built, and the conversion to MessagePack recurses once per level.
    bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

    bool number_float(double value, const std::string &text) {
        if (text.find_first_of(".eE") == std::string::npos) {
            set_reason("integer " + text + " does not fit in 64 bits");
            return false;
        }
        return json_sax_dom_parser::number_float(value, text);
    }

    bool parse_error(size_t position, const std::string &last_token,
                     const nlohmann::detail::exception &error) {
        // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." names a
        // line of its own input, which is this one line: keep what follows.
        std::string what = error.what();
        const size_t text = what.find("] ");
        if (text != std::string::npos)
            what.erase(0, text + 2);
        const std::string line_one = "parse error at line 1, ";
        if (what.rfind(line_one, 0) == 0)
            what.erase(0, line_one.size());
        set_reason(what);
        return json_sax_dom_parser::parse_error(position, last_token, error);
    }

  private:
    bool deeper() {
        if (++depth_ < engine::kMaxMsgpackDepth)
            return true;
        set_reason("nested deeper than " + std::to_string(engine::kMaxMsgpackDepth - 1) +
                   " levels");
        return false;
    }
    void set_reason(const std::string &text) {
        if (reason_ != nullptr)
            *reason_ = text;
    }
    std::string *reason_;
    int depth_ = 0;
};

} // namespace

bool json_line_to_event(const std::string &line, std::vector<uint8_t> *out, std::string *reason) {
    nlohmann::json value;
    LineReader reader(value, reason);
    if (!nlohmann::json::sax_parse(line, &reader) || value.is_discarded())
        return false;
    if (value.is_object()) {
        value = nlohmann::json::array({now_as_event_time(), std::move(value)});
    } else if (!value.is_array()) {
        if (reason != nullptr)
            *reason = "not an event: an object or [time, record] is expected";
        return false;
    }
    nlohmann::json::to_msgpack(value, *out);
    // The engine rejects a buffer whole for one bad event, so an array that is no event
    // (or a time it cannot take) is refused here, as its line.
    std::string records;
    const engine::DecodeOutcome decoded =
        engine::decode_events(out->data(), out->size(), engine::EventTime{0, 0}, records);
    if (!decoded.ok && reason != nullptr)
        *reason = std::string("not an event the engine takes: ") + decoded.reason;
    return decoded.ok;
}

bool json_line_to_event(const std::string &line, std::vector<uint8_t> *out) {
    return json_line_to_event(line, out, nullptr);
}

} // namespace postvane_send
