// Turns a caller's buffer of MessagePack events into engine records. The buffer is a
// concatenation of events, each one of
//   [time, record]                   time: integer seconds, float, or EventTime
//   [[time, metadata], record]       the newer layout, metadata a map
//   record                           a bare map, stamped with the arrival time
// where record is a map and EventTime is ext type 0 with big-endian uint32 seconds and
// uint32 nanoseconds. Records are appended as [EventTime, record], the forward protocol's
// PackedForward entry; metadata is validated and left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/wire/event_time.h"

namespace engine {

struct DecodeOutcome {
    bool ok = false;
    size_t records = 0;
    size_t error_at = 0;  // !ok: byte offset in the buffer
    char reason[96] = {}; // !ok: why the buffer was rejected
    size_t next = 0;      // ok: offset of the first event not appended (size: all were)
};

// Validates the whole buffer first: on any fault nothing is appended, and out keeps its
// former content. Never reads outside data[0, size).
DecodeOutcome decode_events(const uint8_t *data, size_t size, EventTime arrival, std::string &out);

// decode_events for the events from offset start on, appending while out grows by at most
// room bytes (the first event is always appended, whatever its size): the outcome's next
// is where a later call continues. Unless checked (the caller knows the events from start
// on are valid), the events that are not appended are still validated, so that a fault
// anywhere rejects the call with nothing appended. One MessagePack byte can become a
// record of 12 bytes: room bounds what a single buffer costs in memory at once.
DecodeOutcome decode_events_from(const uint8_t *data, size_t size, size_t start, EventTime arrival,
                                 std::string &out, size_t room, bool checked);

} // namespace engine
