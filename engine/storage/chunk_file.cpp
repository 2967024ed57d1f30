/*
 * Builds and parses the chunk file header, walks the MessagePack records that follow it, draws a
 * random chunk id and computes zlib's CRC-32 over the records. Encoding always writes the current
 * version, while decoding also accepts version 1, whose fixed part ends where the id would start.
 */
#include "engine/storage/chunk_file.h"

#include <sys/random.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "engine/storage/storage_messages.h"
#include "engine/wire/big_endian.h"
#include "engine/wire/msgpack_scan.h"

namespace engine::storage {

namespace {

// Fills from the last byte back, keeping the low n bytes of v; v=0x0102 with n=2 gives 01 02.
void store_be(uint8_t *p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

} // namespace

std::string encode_chunk_header(const ChunkHeader &h) {
    // Zeroed first so the bytes at 11 and 34 stay zero.
    uint8_t fixed[kChunkFixedHeader] = {};
    memcpy(fixed, kChunkMagic, sizeof kChunkMagic);
    store_be(fixed + 8, kChunkFormatVersion, 2);
    fixed[10] = static_cast<uint8_t>(h.state);
    store_be(fixed + 12, h.crc, 4);
    store_be(fixed + 16, h.records, 8);
    store_be(fixed + 24, h.size, 8);
    // Only two bytes hold the tag length, so a tag must stay within 65535 bytes.
    store_be(fixed + 32, h.tag.size(), 2);
    memcpy(fixed + 36, h.id.data(), h.id.size());
    std::string out(reinterpret_cast<const char *>(fixed), sizeof fixed);
    out += h.tag;
    return out;
}

bool decode_chunk_header(const uint8_t *data, size_t size, ChunkHeader *h, size_t *length,
                         const char **why) {
    // The shorter version 1 length is enough to read magic, version and state; the version then
    // decides the real fixed length checked below.
    if (size < kChunkFixedHeaderV1) {
        *why = STORAGE_WHY_SHORT_HEADER;
        return false;
    }
    if (memcmp(data, kChunkMagic, sizeof kChunkMagic) != 0) {
        *why = STORAGE_WHY_MAGIC;
        return false;
    }
    uint16_t version = static_cast<uint16_t>(read_be(data + 8, 2));
    if (version != kChunkFormatVersion && version != 1) {
        *why = STORAGE_WHY_VERSION;
        return false;
    }
    size_t fixed = version == 1 ? kChunkFixedHeaderV1 : kChunkFixedHeader;
    if (size < fixed) {
        *why = STORAGE_WHY_SHORT_HEADER;
        return false;
    }
    uint8_t state = data[10];
    if (state != static_cast<uint8_t>(ChunkState::Open) &&
        state != static_cast<uint8_t>(ChunkState::Sealed)) {
        *why = STORAGE_WHY_STATE;
        return false;
    }
    size_t tag_len = read_be(data + 32, 2);
    // size >= fixed holds here, so the subtraction cannot wrap; an empty tag is refused.
    if (tag_len == 0 || size - fixed < tag_len) {
        *why = STORAGE_WHY_TAG;
        return false;
    }
    h->state = static_cast<ChunkState>(state);
    h->crc = static_cast<uint32_t>(read_be(data + 12, 4));
    h->records = read_be(data + 16, 8);
    h->size = read_be(data + 24, 8);
    // A version 1 file keeps the all-zero id, meaning none.
    h->id = ChunkId{};
    if (version != 1)
        memcpy(h->id.data(), data + kChunkFixedHeaderV1, h->id.size());
    h->version = version;
    h->tag.assign(reinterpret_cast<const char *>(data) + fixed, tag_len);
    *length = fixed + tag_len;
    return true;
}

size_t whole_records(const uint8_t *data, size_t size, uint64_t *records) {
    size_t at = 0;
    uint64_t n = 0;
    // Stops at the first object that does not scan whole; two 10-byte records followed by 3 stray
    // bytes return 20 with *records = 2.
    while (at < size) {
        ScanResult r = msgpack_scan_object(data, size, at);
        if (!r.ok)
            break;
        at = r.end;
        ++n;
    }
    *records = n;
    return at;
}

ChunkId new_chunk_id() {
    ChunkId id{};
    size_t done = 0;
    while (done < id.size()) {
        ssize_t n = getrandom(id.data() + done, id.size() - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Any failure other than EINTR gives the all-zero id rather than a partly random one.
        if (n <= 0)
            return ChunkId{};
        done += static_cast<size_t>(n);
    }
    return id;
}

uint32_t chunk_crc(uint32_t crc, const void *data, size_t size) {
    const auto *p = static_cast<const Bytef *>(data);
    // zlib takes lengths as uInt: feed a large buffer in pieces.
    while (size > 0) {
        // Pieces of at most 2^30 bytes fit uInt, and carrying crc between pieces gives the same
        // result as a single pass.
        uInt n = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        crc = static_cast<uint32_t>(crc32(crc, p, n));
        p += n;
        size -= n;
    }
    return crc;
}

} // namespace engine::storage
