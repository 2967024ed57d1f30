/*
 * Renders a chunk of MessagePack events as JSON lines, one {"tag","time","record"} object per
 * event, appended to out. render_json_lines decodes each event into a Zone, requires a two-element
 * [time, record] array, and clears the zone between events. append_value maps each MessagePack
 * type to JSON recursively. Strings go through append_string, which escapes them and replaces
 * malformed UTF-8; bin and ext payloads become base64; non-string map keys become strings holding
 * their JSON text, nested at most kMaxKeysWithinKeys deep. Lack of memory surfaces as
 * std::bad_alloc, while a malformed event ends rendering with false.
 */
#include "engine/plugins/out_stdout/json_lines.h"

#include <msgpack.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>

namespace engine {

namespace {

// Standard base64 with '=' padding, inside quotes. Each 3 bytes become 24 bits and then 4
// characters. A 2-byte tail "Ma" (0x4D 0x61) gives v = 0x4D6100, whose sextets 19, 22, 4 give
// "TWE="; empty input gives "\"\"". The test i + 3 <= n avoids the unsigned wrap of n - 3 when n <
// 3.
void append_base64(std::string &out, const unsigned char *p, size_t n) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out += '"';
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (n - i == 1) {
        unsigned v = p[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    out += '"';
}

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0.
size_t utf8_length(const unsigned char *p, size_t n) {
    // The caller must pass n >= 1. The lead byte sets the length and the smallest code point that
    // length may encode. A stray continuation byte, a lead of 0xF8 or above, a truncated sequence,
    // an overlong form, anything above U+10FFFF and a surrogate all give 0. For example, C0 80
    // decodes to 0, which is below 0x80, and ED A0 80 decodes to 0xD800.
    unsigned char b = p[0];
    size_t len;
    unsigned min;
    unsigned cp;
    if (b < 0x80)
        return 1;
    if ((b & 0xe0) == 0xc0) {
        len = 2, min = 0x80, cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
        len = 3, min = 0x800, cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
        len = 4, min = 0x10000, cp = b & 0x07;
    } else {
        return 0;
    }
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

void append_string(std::string &out, const char *s, size_t n) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    out += '"';
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char esc[8];
            const char *named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
            if (!named)
                snprintf(esc, sizeof esc, "\\u%04x", c);
            out += named ? named : esc;
            ++i;
        } else {
            size_t len = utf8_length(p + i, n - i);
            if (len == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(s + i, len);
                i += len;
            }
        }
    }
    out += '"';
}

// A non-string key is written as a string holding its JSON text, so the escapes of a key
// within a key double with each level: past this many levels a key is written as U+FFFD,
// which keeps a line within a small multiple of its record's size.
constexpr int kMaxKeysWithinKeys = 4;

// in_keys: how many non-string keys enclose o.
void append_value(std::string &out, const msgpack_object &o, int in_keys);

void append_key(std::string &out, const msgpack_object &k, int in_keys) {
    if (k.type == MSGPACK_OBJECT_STR) {
        append_string(out, k.via.str.ptr, k.via.str.size);
        return;
    }
    if (in_keys >= kMaxKeysWithinKeys) {
        out += "\"\\ufffd\"";
        return;
    }
    std::string text;
    append_value(text, k, in_keys + 1);
    append_string(out, text.data(), text.size());
}

// Arrays and maps pass in_keys on unchanged; only append_key raises it. 64 bytes hold any 64-bit
// integer and to_chars' shortest double form, such as "1.5" or "1e+100", both valid JSON.
void append_value(std::string &out, const msgpack_object &o, int in_keys) {
    char num[64];
    switch (o.type) {
    case MSGPACK_OBJECT_NIL:
        out += "null";
        break;
    case MSGPACK_OBJECT_BOOLEAN:
        out += o.via.boolean ? "true" : "false";
        break;
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
        out.append(num, std::to_chars(num, num + sizeof num, o.via.u64).ptr);
        break;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
        out.append(num, std::to_chars(num, num + sizeof num, o.via.i64).ptr);
        break;
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64:
        // The library holds both float kinds in f64. JSON has no NaN or infinity, so those become
        // null.
        if (std::isfinite(o.via.f64))
            out.append(num, std::to_chars(num, num + sizeof num, o.via.f64).ptr);
        else
            out += "null";
        break;
    case MSGPACK_OBJECT_STR:
        append_string(out, o.via.str.ptr, o.via.str.size);
        break;
    case MSGPACK_OBJECT_BIN:
        append_base64(out, reinterpret_cast<const unsigned char *>(o.via.bin.ptr), o.via.bin.size);
        break;
    case MSGPACK_OBJECT_EXT:
        // An ext value becomes an object with its type number and base64 payload, since JSON has
        // no such type.
        out += "{\"ext\":";
        out += std::to_string(o.via.ext.type);
        out += ",\"data\":";
        append_base64(out, reinterpret_cast<const unsigned char *>(o.via.ext.ptr), o.via.ext.size);
        out += '}';
        break;
    case MSGPACK_OBJECT_ARRAY:
        out += '[';
        for (uint32_t i = 0; i < o.via.array.size; ++i) {
            if (i)
                out += ',';
            append_value(out, o.via.array.ptr[i], in_keys);
        }
        out += ']';
        break;
    case MSGPACK_OBJECT_MAP:
        out += '{';
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
            if (i)
                out += ',';
            append_key(out, o.via.map.ptr[i].key, in_keys);
            out += ':';
            append_value(out, o.via.map.ptr[i].val, in_keys);
        }
        out += '}';
        break;
    }
}

// A decoding zone given back however rendering ends (out of memory included).
class Zone {
  public:
    // A failed init throws bad_alloc so render_json_lines needs no null check, and the destructor
    // frees the zone however rendering ends. Copying is deleted because two copies would destroy
    // the same zone twice.
    Zone() {
        if (!msgpack_zone_init(&zone_, 16384))
            throw std::bad_alloc();
    }
    ~Zone() { msgpack_zone_destroy(&zone_); }
    Zone(const Zone &) = delete;
    Zone &operator=(const Zone &) = delete;
    msgpack_zone *get() { return &zone_; }

  private:
    msgpack_zone zone_;
};

} // namespace

// Appends to out without clearing it; an empty chunk returns true and appends nothing. EXTRA_BYTES
// is accepted because a chunk holds several events back to back. A truncated or malformed event,
// or one that is not a two-element array, stops the loop with false, and the lines already
// appended stay in out.
bool render_json_lines(const Chunk &chunk, std::string &out) {
    Zone zone;
    bool ok = true;
    size_t at = 0;
    while (ok && at < chunk.size) {
        msgpack_object ev;
        msgpack_unpack_return ret = msgpack_unpack(chunk.data, chunk.size, &at, zone.get(), &ev);
        if (ret == MSGPACK_UNPACK_NOMEM_ERROR)
            throw std::bad_alloc();
        ok = (ret == MSGPACK_UNPACK_SUCCESS || ret == MSGPACK_UNPACK_EXTRA_BYTES) &&
             ev.type == MSGPACK_OBJECT_ARRAY && ev.via.array.size == 2;
        if (!ok)
            break;
        const msgpack_object &t = ev.via.array.ptr[0];
        uint32_t sec = 0, nsec = 0;
        // Only an 8-byte ext is read as a time: big-endian seconds, then nanoseconds. Bytes 00 00
        // 00 01 00 00 00 05 give "1.000000005"; any other time form gives "0.000000000". At most
        // 21 characters are written, within 32.
        if (t.type == MSGPACK_OBJECT_EXT && t.via.ext.size == 8) {
            const auto *p = reinterpret_cast<const unsigned char *>(t.via.ext.ptr);
            sec = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
            nsec = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
        }
        char time_text[32];
        snprintf(time_text, sizeof time_text, "%u.%09u", sec, nsec);
        out += "{\"tag\":";
        append_string(out, chunk.tag, chunk.tag_len);
        out += ",\"time\":";
        out += time_text;
        out += ",\"record\":";
        append_value(out, ev.via.array.ptr[1], 0);
        out += "}\n";
        // Each event's objects are released before the next one is decoded, so zone memory does
        // not grow with the number of events in the chunk.
        msgpack_zone_clear(zone.get());
    }
    return ok;
}

} // namespace engine
