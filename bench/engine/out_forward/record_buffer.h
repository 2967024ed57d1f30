// The records the forwarding benchmarks send: events [[EventTime, {}], {"msg": text}] of
// exactly 100 bytes, as many as fit a 64 KiB buffer (655). The texts read like access-log
// lines with varying numbers, so that gzip meets about the redundancy of real records
// rather than one repeated byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fwdbench {

constexpr size_t kRecordBytes = 100;
constexpr size_t kBufferBytes = 64 * 1024;

struct RecordBuffer {
    std::string bytes;
    uint64_t records = 0;
    RecordBuffer();

    // A copy whose every record's text starts with "seq=NNNNNNNNNNNN " (12 digits): the
    // buffer's number in a stream, which a sink finds at the head of any message.
    std::string stamped(uint64_t seq) const;
};

// The one buffer every benchmark sends, made once.
const RecordBuffer &record_buffer();

} // namespace fwdbench
