// Type bytes of MessagePack that the engine tests without decoding: the byte at p must
// belong to an object the bounded pre-scan (msgpack_scan.h) already accepted, so that
// the length field after it is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/wire/big_endian.h"

namespace engine {

// True for the first byte of a map: fixmap, map 16 or map 32.
inline bool is_map(uint8_t b) {
    return (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf;
}

// Element count of the array whose header is at p, and the header's length; false when
// p is not an array.
inline bool array_header(const uint8_t *p, uint64_t *count, size_t *header) {
    if (p[0] >= 0x90 && p[0] <= 0x9f)
        return *count = p[0] & 0x0f, *header = 1, true;
    if (p[0] == 0xdc)
        return *count = read_be(p + 1, 2), *header = 3, true;
    if (p[0] == 0xdd)
        return *count = read_be(p + 1, 4), *header = 5, true;
    return false;
}

// The value of the float 32 (type byte 0xca) or float 64 (0xcb) at p.
inline double read_float(const uint8_t *p) {
    if (p[0] == 0xca) {
        uint32_t bits = load_be32(p + 1);
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }
    uint64_t bits = read_be(p + 1, 8);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

} // namespace engine
