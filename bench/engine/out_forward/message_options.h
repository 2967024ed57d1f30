// What the benchmark sinks read from a forward message's option map, and the ack they
// answer a chunk id with.
#pragma once

#include <msgpack.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace fwdbench {

struct MessageOptions {
    uint64_t records = 0;   // "size"
    std::string_view chunk; // "chunk": empty when no ack is asked
};

inline MessageOptions read_options(const msgpack_object_map &map) {
    MessageOptions o;
    for (uint32_t i = 0; i < map.size; ++i) {
        const msgpack_object &k = map.ptr[i].key, &v = map.ptr[i].val;
        if (k.type != MSGPACK_OBJECT_STR)
            continue;
        std::string_view key(k.via.str.ptr, k.via.str.size);
        if (key == "size" && v.type == MSGPACK_OBJECT_POSITIVE_INTEGER)
            o.records = v.via.u64;
        if (key == "chunk" && v.type == MSGPACK_OBJECT_STR)
            o.chunk = std::string_view(v.via.str.ptr, v.via.str.size);
    }
    return o;
}

// {"ack": chunk}
inline std::string ack_message(std::string_view chunk) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    msgpack_pack_map(&pk, 1);
    msgpack_pack_str_with_body(&pk, "ack", 3);
    msgpack_pack_str_with_body(&pk, chunk.data(), chunk.size());
    std::string ack(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return ack;
}

} // namespace fwdbench
