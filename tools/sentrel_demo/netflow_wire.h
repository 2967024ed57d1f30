// Byte helpers for the NetFlow v9 wire format (big-endian, libsentrel's own) and the
// record digest that the host and the collector compute independently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/byte_order.h"

namespace demo {

using vem::get_be16;
using vem::get_be32;
using vem::put_be16;
using vem::put_be32;

// FNV-1a of one record. Records are summed, so the digest of a run of records does not
// depend on the order in which they arrive.
inline uint64_t record_digest(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

constexpr uint32_t kNetflowHeaderSize = 20;
constexpr uint32_t kSourceId = 0x00005e01;

} // namespace demo
