// MessagePack buffers of small events for the engine benchmarks.
#pragma once

#include <msgpack.h>

#include <string>

namespace enginebench {

// One event [seconds, {"msg": text, "n": i}] per record, about 64 bytes each, until the
// buffer reaches `target` bytes (at least one event).
inline std::string small_events(size_t target) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    const std::string text(40, 'm');
    for (unsigned i = 0; sb.size == 0 || sb.size + 64 <= target; ++i) {
        msgpack_pack_array(&pk, 2);
        msgpack_pack_uint32(&pk, 1700000000u + i);
        msgpack_pack_map(&pk, 2);
        msgpack_pack_str_with_body(&pk, "msg", 3);
        msgpack_pack_str_with_body(&pk, text.data(), text.size());
        msgpack_pack_str_with_body(&pk, "n", 1);
        msgpack_pack_uint32(&pk, i);
    }
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

// Events [seconds, {"msg": text}] of exactly `event_bytes` each (at least 16), until the
// buffer reaches `target` bytes (at least one event).
inline std::string sized_events(size_t target, size_t event_bytes) {
    // [seconds (uint32: 5 bytes), {"msg" (4 bytes): text}]: 1 + 5 + 1 + 4 + header + text.
    const size_t fixed = 1 + 5 + 1 + 4;
    size_t text = event_bytes - fixed - 1;
    size_t header = text < 32 ? 1 : text - 1 < 256 ? 2 : 3;
    text = event_bytes - fixed - header;
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    const std::string body(text, 'm');
    for (unsigned i = 0; sb.size == 0 || sb.size + event_bytes <= target; ++i) {
        msgpack_pack_array(&pk, 2);
        msgpack_pack_uint32(&pk, 0x80000000u + i);
        msgpack_pack_map(&pk, 1);
        msgpack_pack_str_with_body(&pk, "msg", 3);
        msgpack_pack_str_with_body(&pk, body.data(), body.size());
    }
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

} // namespace enginebench
