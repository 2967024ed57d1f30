/*
 * Builds one PackedForward or CompressedPackedForward message from a chunk as up to three byte
 * ranges: head, entries and option map. encode first picks the entries, which are either the
 * chunk's own bytes or a copy that convert_entries rewrites with integer times. It may then gzip
 * them into compressed_ through a zlib stream kept between calls, and finally writes head_ and
 * tail_. slices and bytes only read what the last encode left, so they describe that message until
 * encode runs again.
 */
#include "engine/plugins/out_forward/forward_encode.h"

#include "engine/plugins/out_forward/reply_scan.h"
#include "engine/wire/big_endian.h"
#include "engine/wire/event_time.h"
#include "engine/wire/msgpack_type.h"

namespace fwd {

namespace {

using engine::read_be;

// A record's time; integer seconds may be negative or beyond 32 bits.
struct Time {
    int64_t sec;
    uint32_t nsec;
};

// Reads a time value of `len` bytes: EventTime (as a fixext 8), an integer of seconds or
// a float.
bool read_time(const uint8_t *p, size_t len, Time *t) {
    // p[0] is the MessagePack type byte, and len is the whole time object's length as the caller
    // measured it.
    uint8_t b = p[0];
    if (b == engine::kFixExt8 && len == engine::kEventTimeBytes &&
        p[1] == engine::kEventTimeExtType) {
        engine::EventTime et = engine::get_event_time_body(p + 2);
        *t = {et.sec, et.nsec};
        return true;
    }
    // A positive fixint is its own value in seconds.
    if (b <= 0x7f) {
        *t = {b, 0};
        return true;
    }
    if (b >= 0xcc && b <= 0xcf) {
        // uint8 to uint64: 0xcc to 0xcf read 1, 2, 4 or 8 bytes, so 0xce reads 4. A value above
        // INT64_MAX does not fit the signed seconds and is refused.
        uint64_t v = read_be(p + 1, 1 << (b - 0xcc));
        if (v > INT64_MAX)
            return false;
        *t = {static_cast<int64_t>(v), 0};
        return true;
    }
    if (b >= 0xd0 && b <= 0xd3) {
        // int8 to int64 in the same way. A narrower value with its top bit set is sign-extended:
        // 0xd0 0xff reads 0xff and becomes -1.
        int n = 1 << (b - 0xd0);
        uint64_t v = read_be(p + 1, n);
        if (n < 8 && (v >> (8 * n - 1)))
            v |= ~0ull << (8 * n); // sign-extend
        *t = {static_cast<int64_t>(v), 0};
        return true;
    }
    // A negative fixint, 0xe0 to 0xff, is -32 to -1 as a signed byte.
    if (b >= 0xe0) {
        *t = {static_cast<int8_t>(b), 0};
        return true;
    }
    if (b == 0xca || b == 0xcb) {
        // Seconds beyond 32 bits would not fit an EventTime when sent.
        double d = engine::read_float(p);
        engine::EventTime et;
        if (d > 4294967295.0 || !engine::event_time_from_seconds(d, &et))
            return false;
        *t = {et.sec, et.nsec};
        return true;
    }
    // Any other type, such as nil, a string or another ext, is not a time.
    return false;
}

} // namespace

MessageEncoder::~MessageEncoder() {
    if (zs_ready_)
        deflateEnd(&zs_);
}

// Rewrites each [time, record] entry of the chunk into entries_ as [integer seconds, record].
// Nanoseconds are dropped, and the record bytes are copied unchanged. It stops at the first bad
// entry and reports that entry's byte offset.
bool MessageEncoder::convert_entries(const engine::Chunk &chunk, std::string *error) {
    entries_.clear();
    entries_.data().reserve(chunk.size);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(chunk.data);
    size_t off = 0;
    while (off < chunk.size) {
        const uint8_t *ev = data + off;
        size_t left = chunk.size - off;
        // A result of 0 means the bytes from ev do not hold one whole object within `left`.
        size_t ev_len = engine::msgpack_object_length(ev, left);
        auto bad = [&](const char *why) {
            *error = "event at byte " + std::to_string(off) + " of the chunk: " + why;
            return false;
        };
        if (ev_len == 0)
            return bad("not a complete MessagePack object");
        // 0x92 is a fixarray of two. Other encodings of a two-element array are refused as well.
        if (ev[0] != 0x92)
            return bad("not an array of two elements");
        const uint8_t *time_p = ev + 1;
        // The time is measured within the event's length, so it cannot run past the event.
        size_t time_len = engine::msgpack_object_length(time_p, ev_len - 1);
        Time t;
        if (time_len == 0 || !read_time(time_p, time_len, &t))
            return bad("no valid time");
        const uint8_t *record = time_p + time_len;
        size_t record_len = ev_len - 1 - time_len;
        // The event was measured whole and holds two elements, so the rest is exactly the
        // record.
        if (record_len == 0 || !engine::is_map(record[0]))
            return bad("the record is not a map");

        // [time, record]: array header and time in one append, then the record's bytes.
        uint8_t head[16];
        size_t head_len = 0;
        head[head_len++] = 0x92;
        // head has 16 bytes: one for 0x92 plus at most 9 for the longest MessagePack integer.
        MsgpackWriter::put_int(head, &head_len, t.sec);
        entries_.raw(head, head_len);
        entries_.raw(record, record_len);
        // Advancing by the whole event makes the next event start right after this record.
        off += ev_len;
    }
    return true;
}

// Compresses entries_data_ into compressed_ with a single deflate call. The zlib stream is rebuilt
// only when the level differs from the last one; otherwise deflateReset clears it for reuse.
bool MessageEncoder::gzip_entries(int level, std::string *error) {
    if (zs_ready_ && level != zs_level_) {
        deflateEnd(&zs_);
        zs_ready_ = false;
    }
    if (!zs_ready_) {
        // windowBits 15 + 16: a gzip member (header and CRC), as the receiver expects.
        if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            *error = "cannot start gzip compression";
            return false;
        }
        zs_ready_ = true;
        zs_level_ = level;
    } else {
        deflateReset(&zs_);
    }
    // deflateBound bounds the output for this input with the stream's settings. The 32 extra bytes
    // leave room for one Z_FINISH call to finish.
    compressed_.resize(deflateBound(&zs_, entries_size_) + 32);
    zs_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(entries_data_));
    zs_.avail_in = static_cast<uInt>(entries_size_);
    zs_.next_out = reinterpret_cast<Bytef *>(compressed_.data());
    zs_.avail_out = static_cast<uInt>(compressed_.size());
    // Anything short of Z_STREAM_END, whether out of room or an error, fails the message.
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) {
        *error = "gzip compression failed";
        return false;
    }
    // total_out counts only this message, because the stream was just initialized or reset.
    compressed_.resize(zs_.total_out);
    return true;
}

bool MessageEncoder::encode(const engine::Chunk &chunk, const ForwardConfig &config,
                            const std::string &chunk_id, std::string *error) {
    // Sizes later pass through 32-bit zlib counters and a MessagePack bin length, so the chunk is
    // kept well below 4 GiB.
    if (chunk.size > UINT32_MAX / 2) {
        *error = "chunk too large for one message";
        return false;
    }
    // The chunk already holds the entries with EventTime stamps: they go out as they are.
    // Integer times are a conversion, and the one case that copies the entries.
    records_ = chunk.records;
    if (config.time_as_integer) {
        if (!convert_entries(chunk, error))
            return false;
        entries_data_ = entries_.data().data();
        entries_size_ = entries_.data().size();
    } else {
        entries_data_ = chunk.data;
        entries_size_ = chunk.size;
    }
    use_compressed_ = config.compress_gzip;
    // A record made without the property table (level 0) compresses at zlib's default.
    int level = config.compress_level >= 1 && config.compress_level <= 9
                    ? static_cast<int>(config.compress_level)
                    : Z_DEFAULT_COMPRESSION;
    // A level outside 1 to 9, such as 0 or 12, becomes Z_DEFAULT_COMPRESSION. A level different
    // from the previous message's rebuilds the zlib stream.
    if (use_compressed_ && !gzip_entries(level, error))
        return false;
    // The option map is needed for Send_options, for an ack id and to mark gzip. Without any of
    // them the message is the two-element [tag, entries].
    bool with_options = config.send_options || !chunk_id.empty() || use_compressed_;

    head_.clear();
    head_.array(with_options ? 3 : 2);
    // A configured tag replaces the chunk's own tag.
    if (!config.tag.empty())
        head_.str(config.tag);
    else
        head_.str(std::string_view(chunk.tag, chunk.tag_len));
    // The bin length is that of the bytes actually sent, compressed or not. Those bytes follow as
    // their own slice.
    head_.bin_header(use_compressed_ ? compressed_.size() : entries_size_);

    tail_.clear();
    if (with_options) {
        // Pairs: size, plus one for chunk, plus one for compressed. An ack without compression
        // gives a map of 2.
        tail_.map(1 + !chunk_id.empty() + use_compressed_);
        tail_.str("size");
        tail_.uint(records_);
        if (!chunk_id.empty()) {
            tail_.str("chunk");
            tail_.str(chunk_id);
        }
        if (use_compressed_) {
            tail_.str("compressed");
            tail_.str("gzip");
        }
    }
    return true;
}

// The middle slice may point into the caller's chunk. An empty tail_ means there is no option map,
// and only two slices are returned.
size_t MessageEncoder::slices(Slice out[3]) const {
    out[0] = {head_.data().data(), head_.data().size()};
    if (use_compressed_)
        out[1] = {compressed_.data(), compressed_.size()};
    else
        out[1] = {entries_data_, entries_size_};
    out[2] = {tail_.data().data(), tail_.data().size()};
    return out[2].size ? 3 : 2;
}

// The message length is the sum of the slices that are in use.
size_t MessageEncoder::bytes() const {
    Slice s[3];
    size_t n = slices(s), total = 0;
    for (size_t i = 0; i < n; ++i)
        total += s[i].size;
    return total;
}

} // namespace fwd
