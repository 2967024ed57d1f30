#include "engine/wire/event_decoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/wire/msgpack_scan.h"
#include "engine/wire/msgpack_type.h"

// One pass per event: each part is scanned by the bounded scanner (msgpack_scan.h) once,
// then its validated bytes are copied behind an entry header written in place. Decoding
// records into objects and packing them again made the input several times slower (see
// the decode benchmark) without checking anything more. Only a faulty event is looked at
// a second time, by split_event, which names the fault and its offset.

namespace engine {

namespace {

struct Fault {
    size_t at;
    char reason[96];
};

Fault fault(size_t at, const char *format, ...) __attribute__((format(printf, 2, 3)));
Fault fault(size_t at, const char *format, ...) {
    Fault f{at, {}};
    va_list ap;
    va_start(ap, format);
    vsnprintf(f.reason, sizeof f.reason, format, ap);
    va_end(ap);
    return f;
}

// Reads the validated time object at p: integer seconds, float or EventTime.
const char *read_time(const uint8_t *p, EventTime *t) {
    uint8_t b = p[0];
    uint64_t u = 0;
    if (b <= 0x7f) {
        u = b;
    } else if (b >= 0xcc && b <= 0xcf) {
        u = read_be(p + 1, 1 << (b - 0xcc));
    } else if (b >= 0xd0 && b <= 0xd3) {
        if (p[1] & 0x80)
            return "negative time";
        u = read_be(p + 1, 1 << (b - 0xd0));
    } else if (b >= 0xe0) {
        return "negative time";
    } else if (b == 0xca || b == 0xcb) {
        return event_time_from_seconds(read_float(p), t) ? nullptr : "time as float out of range";
    } else if (b == 0xd7 || b == 0xc7 || b == 0xc8 || b == 0xc9 || (b >= 0xd4 && b <= 0xd8)) {
        // Extensions: fixext (type at 1) or ext 8/16/32 (length, then type).
        int len_bytes = b == 0xc7 ? 1 : b == 0xc8 ? 2 : b == 0xc9 ? 4 : 0;
        uint64_t len = len_bytes ? read_be(p + 1, len_bytes) : (uint64_t{1} << (b - 0xd4));
        const uint8_t *type = p + 1 + len_bytes;
        if (static_cast<int8_t>(*type) != kEventTimeExtType || len != 8)
            return "time extension is not an EventTime (type 0, 8 bytes)";
        EventTime et = get_event_time_body(type + 1);
        if (et.nsec > 999999999)
            return "EventTime nanoseconds above 999999999";
        *t = et;
        return nullptr;
    } else {
        return "time is not an integer, a float or an EventTime";
    }
    if (u > UINT32_MAX)
        return "time in seconds beyond 32 bits";
    *t = {static_cast<uint32_t>(u), 0};
    return nullptr;
}

struct Event {
    EventTime time;
    size_t meta_at = 0, meta_end = 0; // empty: no metadata
    size_t record_at = 0, record_end = 0;
    size_t end = 0;
};

// Scans the object at `at` and gives its end; on a fault fills *f.
bool scan(const uint8_t *data, size_t size, size_t at, size_t *end, Fault *f) {
    ScanResult s = msgpack_scan_object(data, size, at);
    if (!s.ok) {
        *f = fault(s.error_at, "%s", s.reason);
        return false;
    }
    *end = s.end;
    return true;
}

// Splits the event at `at` into time, metadata and record, validating every part.
bool split_event(const uint8_t *data, size_t size, size_t at, EventTime arrival, Event *ev,
                 Fault *f) {
    if (!scan(data, size, at, &ev->end, f))
        return false;
    // From here on the whole event lies within the buffer and is well-formed.
    const uint8_t *p = data + at;
    if (is_map(*p)) {
        ev->time = arrival;
        ev->record_at = at;
        ev->record_end = ev->end;
        return true;
    }
    uint64_t count;
    size_t header;
    if (!array_header(p, &count, &header)) {
        *f = fault(at, "event is neither an array nor a map");
        return false;
    }
    if (count != 2) {
        *f = fault(at, "event array of %llu elements where 2 are expected",
                   static_cast<unsigned long long>(count));
        return false;
    }
    size_t first = at + header, first_end = 0;
    scan(data, size, first, &first_end, f);
    ev->record_at = first_end;
    scan(data, size, ev->record_at, &ev->record_end, f);
    if (!is_map(data[ev->record_at])) {
        *f = fault(at, "record is not a map");
        return false;
    }
    size_t time_at = first;
    uint64_t inner;
    size_t inner_header;
    if (array_header(data + first, &inner, &inner_header)) {
        if (inner != 2) {
            *f = fault(at, "event header array of %llu elements where 2 are expected",
                       static_cast<unsigned long long>(inner));
            return false;
        }
        time_at = first + inner_header;
        scan(data, size, time_at, &ev->meta_at, f);
        scan(data, size, ev->meta_at, &ev->meta_end, f);
        if (!is_map(data[ev->meta_at])) {
            *f = fault(at, "metadata is not a map");
            return false;
        }
    }
    if (const char *why = read_time(data + time_at, &ev->time)) {
        *f = fault(at, "%s", why);
        return false;
    }
    return true;
}

// The entry header written in front of every record: [EventTime, ... The chunk holds
// the forward protocol's PackedForward entries, so that an output sends them as they are.
constexpr uint8_t kEntryHeaderBytes = 1 + kEventTimeBytes;

// Bytes the event adds to the chunk.
size_t entry_bytes(const Event &ev) {
    return kEntryHeaderBytes + (ev.record_end - ev.record_at);
}

// Metadata is checked but not kept: no output sends or shows it.
void append_event(std::string &out, const uint8_t *data, const Event &ev) {
    uint8_t header[kEntryHeaderBytes];
    header[0] = 0x92; // [time, record]
    put_event_time(header + 1, ev.time);
    out.append(reinterpret_cast<const char *>(header), kEntryHeaderBytes);
    out.append(reinterpret_cast<const char *>(data) + ev.record_at, ev.record_end - ev.record_at);
}

// The end of the object at `at`, nested at most max_depth, or 0 when it is not a whole
// valid object within data[0, size).
size_t object_end(const uint8_t *data, size_t size, size_t at, int max_depth) {
    if (at >= size)
        return 0;
    size_t n = size - at;
    ScanOutcome s = scan_stream_object(data + at, n, n, max_depth);
    return s.status == ScanStatus::Complete ? at + s.length : 0;
}

// array_header for bytes not validated yet: false also when the header runs past size.
bool bounded_array_header(const uint8_t *data, size_t size, size_t at, uint64_t *count,
                          size_t *header) {
    uint8_t b = data[at];
    size_t need = b == 0xdc ? 3 : b == 0xdd ? 5 : 1;
    return size - at >= need && array_header(data + at, count, header);
}

// The single pass over one event: each part (time, metadata, record) is scanned once, in
// byte order, with the nesting left to it inside the event, so that a part accepted here
// is exactly a part the whole-event scan accepts. false on anything unexpected; the
// caller then asks split_event, whose checks and messages define what is wrong.
bool quick_event(const uint8_t *data, size_t size, size_t at, EventTime arrival, Event *ev) {
    const uint8_t *p = data + at;
    if (is_map(*p)) {
        ev->time = arrival;
        ev->record_at = at;
        ev->record_end = ev->end = object_end(data, size, at, kMaxMsgpackDepth);
        ev->meta_at = ev->meta_end = 0;
        return ev->end != 0;
    }
    uint64_t count;
    size_t header;
    if (!bounded_array_header(data, size, at, &count, &header) || count != 2 ||
        at + header + 2 > size)
        return false;
    size_t first = at + header, time_at = first;
    ev->meta_at = ev->meta_end = 0;
    uint64_t inner;
    size_t inner_header;
    if (bounded_array_header(data, size, first, &inner, &inner_header)) {
        if (inner != 2 || first + inner_header + 2 > size)
            return false;
        time_at = first + inner_header;
        ev->meta_at = object_end(data, size, time_at, kMaxMsgpackDepth - 2);
        if (ev->meta_at == 0 || ev->meta_at >= size || !is_map(data[ev->meta_at]))
            return false;
        ev->meta_end = object_end(data, size, ev->meta_at, kMaxMsgpackDepth - 2);
        ev->record_at = ev->meta_end;
    } else {
        ev->record_at = object_end(data, size, time_at, kMaxMsgpackDepth - 1);
    }
    if (ev->record_at == 0 || ev->record_at >= size || !is_map(data[ev->record_at]))
        return false;
    ev->record_end = ev->end = object_end(data, size, ev->record_at, kMaxMsgpackDepth - 1);
    return ev->end != 0 && read_time(data + time_at, &ev->time) == nullptr;
}

} // namespace

DecodeOutcome decode_events_from(const uint8_t *data, size_t size, size_t start, EventTime arrival,
                                 std::string &out, size_t room, bool checked) {
    DecodeOutcome r;
    if (size == 0) {
        snprintf(r.reason, sizeof r.reason, "empty buffer");
        return r;
    }
    const size_t before = out.size();
    size_t added = 0;
    bool full = false;
    r.next = start;
    for (size_t at = start; at < size;) {
        Event ev;
        if (!quick_event(data, size, at, arrival, &ev)) {
            Fault f{};
            if (!split_event(data, size, at, arrival, &ev, &f)) {
                out.resize(before);
                r.records = 0;
                r.next = start;
                r.error_at = f.at;
                memcpy(r.reason, f.reason, sizeof r.reason);
                return r;
            }
        }
        if (!full) {
            size_t bytes = entry_bytes(ev);
            // The first event of a call is always taken, so that every call advances.
            if (added > 0 && (added >= room || bytes > room - added)) {
                full = true;
            } else {
                append_event(out, data, ev);
                added += bytes;
                ++r.records;
                r.next = ev.end;
            }
        }
        if (full && checked)
            break;
        at = ev.end;
    }
    r.ok = true;
    return r;
}

DecodeOutcome decode_events(const uint8_t *data, size_t size, EventTime arrival, std::string &out) {
    return decode_events_from(data, size, 0, arrival, out, SIZE_MAX, false);
}

} // namespace engine
