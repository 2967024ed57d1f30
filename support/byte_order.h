// Big-endian (network order) 16- and 32-bit integers in byte buffers, for the NetFlow v9
// packets that the exporter cuts and that the demo and the tests build and take apart.
// Hidden: it is no part of the public headers, and its inline functions end up in no
// export list. The bytes sit at any offset of a packet, so they are copied with memcpy
// and never read through a cast pointer. Only the C library is used (memcpy, the byte
// order conversions of <endian.h>), as everywhere in libsentrel.
#pragma once

#include <endian.h>
#include <stdint.h>
#include <string.h>

namespace vem {

inline uint16_t get_be16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return be16toh(v);
}

inline uint32_t get_be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return be32toh(v);
}

// Stores the low 16 bits of v.
inline void put_be16(uint8_t *p, uint32_t v) {
    uint16_t be = htobe16(static_cast<uint16_t>(v));
    memcpy(p, &be, sizeof be);
}

inline void put_be32(uint8_t *p, uint32_t v) {
    uint32_t be = htobe32(v);
    memcpy(p, &be, sizeof be);
}

} // namespace vem
