// EventTime, the forward protocol's time with nanoseconds: MessagePack extension type 0
// holding big-endian uint32 seconds and uint32 nanoseconds, written as a fixext 8
//   d7 00 ss ss ss ss nn nn nn nn
// The engine stamps every record with one; the readers of other encodings of the same
// extension (ext 8/16/32) take the 8 data bytes to get_event_time_body.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/wire/big_endian.h"

namespace engine {

struct EventTime {
    uint32_t sec;
    uint32_t nsec;
};

constexpr int8_t kEventTimeExtType = 0;
constexpr uint8_t kFixExt8 = 0xd7;
// Bytes of the extension's data, and of a whole EventTime written by put_event_time
// (type byte, extension type, data).
constexpr size_t kEventTimeBodyBytes = 8;
constexpr size_t kEventTimeBytes = 2 + kEventTimeBodyBytes;

// Writes the extension's data for t at body[0, kEventTimeBodyBytes).
inline void put_event_time_body(uint8_t *body, EventTime t) {
    store_be32(body, t.sec);
    store_be32(body + 4, t.nsec);
}

// Writes t as a fixext 8 at out[0, kEventTimeBytes).
inline void put_event_time(uint8_t *out, EventTime t) {
    out[0] = kFixExt8;
    out[1] = static_cast<uint8_t>(kEventTimeExtType);
    put_event_time_body(out + 2, t);
}

// The time in the 8 data bytes of an EventTime extension; the nanoseconds are as
// written, so a caller that needs them below one second checks them.
inline EventTime get_event_time_body(const uint8_t *body) {
    return {load_be32(body), load_be32(body + 4)};
}

// The EventTime of a time given as a float of seconds, the nanoseconds rounded down;
// false when seconds is not finite, negative, or 2^32 or more.
inline bool event_time_from_seconds(double seconds, EventTime *t) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 4294967296.0)
        return false;
    double whole = std::floor(seconds);
    double nanos = std::floor((seconds - whole) * 1e9);
    *t = {static_cast<uint32_t>(whole),
          static_cast<uint32_t>(nanos > 999999999 ? 999999999 : nanos)};
    return true;
}

} // namespace engine
