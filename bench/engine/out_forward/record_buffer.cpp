/*
 * Builds, once, a 64 KiB buffer of fixed-size events whose text is pseudo-random log-like lines.
 * It can also return a copy with a sequence stamp written over each record's text.
 */
#include "bench/engine/out_forward/record_buffer.h"

#include <cstdio>
#include <cstring>

namespace fwdbench {

namespace {

// [[EventTime, {}], {"msg": str8}]: everything before the text's length byte.
const std::string &event_head() {
    static const std::string head = std::string("\x92\x92\xd7\x00", 4) +
                                    std::string("\x65\x00\x00\x00\x00\x00\x00\x07", 8) + "\x80" +
                                    "\x81\xa3msg";
    return head;
}

constexpr size_t kTextOffset = 18 + 2; // the head above, then 0xd9 and the length
// This leaves 80 text bytes per record, which the single length byte written after the head can
// hold.
constexpr size_t kTextBytes = kRecordBytes - kTextOffset;
static_assert(kTextBytes >= 17, "room for the sequence stamp");

} // namespace

RecordBuffer::RecordBuffer() {
    const std::string &head = event_head();
    static const char *const ops[] = {"get", "put", "list", "delete", "login"};
    uint32_t seed = 12345;
    // A fixed seed gives the same buffer in every process; each call advances the generator and
    // returns its upper 24 bits.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    // Stops when another 100-byte record would pass 65536 bytes, which gives 655 records and 65500
    // bytes.
    while (bytes.size() + kRecordBytes <= kBufferBytes) {
        char line[128];
        snprintf(line, sizeof line,
                 "req=%06u user=u%04u op=%s status=%03u ms=%04u host=web-%02u path=/api/v1/"
                 "items/%08x",
                 next() % 1000000, next() % 10000, ops[next() % 5], 200 + next() % 4 * 100,
                 next() % 2000, next() % 16, next());
        std::string body(line);
        // Pads with spaces or cuts, so each record is exactly kRecordBytes long.
        body.resize(kTextBytes, ' ');
        bytes += head;
        bytes += "\xd9";
        bytes.push_back(static_cast<char>(kTextBytes));
        bytes += body;
        ++records;
    }
}

std::string RecordBuffer::stamped(uint64_t seq) const {
    char stamp[32];
    int n = snprintf(stamp, sizeof stamp, "seq=%012llu ", static_cast<unsigned long long>(seq));
    std::string out = bytes;
    for (uint64_t r = 0; r < records; ++r)
        memcpy(&out[r * kRecordBytes + kTextOffset], stamp, static_cast<size_t>(n));
    return out;
}

const RecordBuffer &record_buffer() {
    static const RecordBuffer b;
    return b;
}

} // namespace fwdbench
