// Big-endian integers in byte buffers, as MessagePack stores lengths, counts, numbers and
// the EventTime fields. The bytes sit at any offset of a buffer received from outside,
// so they are copied with memcpy and never read through a cast pointer.
#pragma once

#include <cstdint>
#include <cstring>

namespace engine {

inline uint32_t load_be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? v : __builtin_bswap32(v);
}

inline void store_be32(uint8_t *p, uint32_t v) {
    v = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? v : __builtin_bswap32(v);
    memcpy(p, &v, sizeof v);
}

// The big-endian unsigned integer in the n (at most 8) bytes at p: the length fields
// of 1, 2 or 4 bytes and the numbers of 1 to 8 bytes that follow a type byte.
inline uint64_t read_be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

} // namespace engine
