// The chunk file's layout: a fixed header, the tag, then the chunk's bytes exactly as the
// engine keeps them in memory (concatenated MessagePack records).
//
//   offset  size  field
//        0     8  magic "PVCHUNK\0"
//        8     2  format version (2)
//       10     1  state: 1 open, 2 sealed
//       11     1  zero
//       12     4  CRC-32 (zlib) of the records; sealed files only
//       16     8  record count; sealed files only
//       24     8  bytes of records; sealed files only
//       32     2  tag length
//       34     2  zero
//       36    16  chunk id: random, drawn when the file is made; all zero when none
//       52     -  tag, then the records
//
// Version 1 files have no chunk id (the tag follows at 36); they are still read, and an
// open one is left at version 1, since a longer header would overwrite its records.
// Integers are big-endian. An open file is only ever appended to, so its header is written
// once and its count, size and checksum stay zero: what an open file holds is found by
// walking its records. Sealing rewrites the header in place with the three filled in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace engine::storage {

constexpr char kChunkMagic[8] = {'P', 'V', 'C', 'H', 'U', 'N', 'K', '\0'};
constexpr uint16_t kChunkFormatVersion = 2;
constexpr size_t kChunkFixedHeader = 52;
constexpr size_t kChunkFixedHeaderV1 = 36;

// The id a chunk keeps across every resend, also by a later run; all zero: none.
using ChunkId = std::array<uint8_t, 16>;

enum class ChunkState : uint8_t { Open = 1, Sealed = 2 };

struct ChunkHeader {
    ChunkState state = ChunkState::Open;
    uint32_t crc = 0;
    uint64_t records = 0;
    uint64_t size = 0;
    ChunkId id{};
    uint16_t version = kChunkFormatVersion; // as read; encoding always writes the current one
    std::string tag;                        // at most 65535 bytes
};

// The header's bytes (fixed part and tag) in the current format version.
std::string encode_chunk_header(const ChunkHeader &header);

// Reads the header at the start of data[0..size). True with *header and *length (bytes of
// header and tag) filled in; false with *why naming what is wrong.
bool decode_chunk_header(const uint8_t *data, size_t size, ChunkHeader *header, size_t *length,
                         const char **why);

// Walks the whole records at the start of data[0..size): returns the bytes they take and
// stores their number in *records. Whatever follows the last whole record (a record cut
// short or bytes that are no record) is not counted.
size_t whole_records(const uint8_t *data, size_t size, uint64_t *records);

// A fresh random chunk id; all zero when the system has no random bytes to give.
ChunkId new_chunk_id();

// zlib's CRC-32 of data, continuing from crc (0 to start).
uint32_t chunk_crc(uint32_t crc, const void *data, size_t size);

} // namespace engine::storage
