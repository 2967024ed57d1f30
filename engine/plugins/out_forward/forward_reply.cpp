/*
 * Buffers a connection's reply bytes and hands them out one MessagePack object at a time. Bytes
 * come in through receive, fill or read. next scans from start_ for one whole object, copies it to
 * current_ and unpacks it. Consumed bytes only advance start_; compact moves the rest down before
 * more bytes are written behind it.
 */
#include "engine/plugins/out_forward/forward_reply.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/plugins/out_forward/forward_messages.h"
#include "engine/plugins/out_forward/reply_scan.h"

namespace fwd {

ReplyReader::ReplyReader() : buf_(kMaxReplyBytes) {
    msgpack_unpacked_init(&unpacked_);
}

ReplyReader::~ReplyReader() {
    msgpack_unpacked_destroy(&unpacked_);
}

bool ReplyReader::next(Io *io, const msgpack_object **out, std::string *error) {
    // False means more bytes are needed. True means *io says whether *out holds a reply.
    if (start_ == have_)
        return false;
    const uint8_t *at = buf_.data() + start_;
    const size_t held = have_ - start_;
    ScanOutcome s = scan_stream_object(at, held, kMaxReplyBytes, kMaxReplyDepth);
    if (s.status == ScanStatus::Invalid) {
        *error = "malformed reply at byte " + std::to_string(s.error_at) + ": " + s.reason;
        // A malformed reply drops everything that is buffered.
        reset();
        *io = Io::Failed;
        return true;
    }
    if (s.status != ScanStatus::Complete)
        return false;
    // The reply is copied out, so a later compaction of buf_ does not touch the bytes being
    // decoded.
    current_.assign(at, at + s.length);
    // Taken replies only move the start; the rest moves down once, before the next read
    // (moving it after every reply made a burst of small replies cost quadratic time).
    start_ += s.length;
    // Once everything is consumed the buffer is reset, so nothing is left to move.
    if (start_ == have_)
        reset();
    size_t off = 0;
    msgpack_unpack_return rc = msgpack_unpack_next(
        &unpacked_, reinterpret_cast<const char *>(current_.data()), current_.size(), &off);
    if (rc == MSGPACK_UNPACK_NOMEM_ERROR)
        throw std::bad_alloc(); // not the receiver's fault: the window gives up and retries
    // The scanner saw one whole object, so an unpack failure or leftover bytes here mean the two
    // disagree.
    if (rc != MSGPACK_UNPACK_SUCCESS || off != current_.size()) {
        *error = "reply could not be decoded";
        *io = Io::Failed;
        return true;
    }
    *out = &unpacked_.data;
    *io = Io::Ok;
    return true;
}

void ReplyReader::compact() {
    if (start_ == 0)
        return;
    memmove(buf_.data(), buf_.data() + start_, have_ - start_);
    have_ -= start_;
    start_ = 0;
}

size_t ReplyReader::receive(const uint8_t *data, size_t size) {
    compact();
    // Only the free room is filled, and the return value says how much was stored: 100 bytes
    // offered with 40 free stores 40.
    size_t n = std::min(size, buf_.size() - have_);
    if (n)
        memcpy(buf_.data() + have_, data, n);
    have_ += n;
    return n;
}

Io ReplyReader::fill(Connection &conn, std::string *error) {
    compact();
    if (have_ == buf_.size()) {
        // next takes every whole reply, and a reply never exceeds the buffer: a full
        // buffer is a reply too long, which next reports before this is called.
        *error = FWD_MSG_REPLY_TOO_LONG;
        return Io::Failed;
    }
    size_t got = 0;
    Io io = conn.read_ready(buf_.data() + have_, buf_.size() - have_, &got, error);
    // Bytes that were read are counted even when io is not Ok.
    have_ += got;
    return io;
}

Io ReplyReader::read(Connection &conn, Deadline deadline, const msgpack_object **out,
                     std::string *error) {
    // Loops until one reply is decoded or a read fails, with every read bounded by the same
    // deadline.
    for (;;) {
        Io io;
        if (next(&io, out, error))
            return io;
        compact();
        size_t got = 0;
        io = conn.read_some(buf_.data() + have_, buf_.size() - have_, &got, deadline, error);
        if (io != Io::Ok)
            return io;
        have_ += got;
    }
}

// Accepts str or bin alike. The view points into the object's own data.
bool as_bytes(const msgpack_object &o, std::string_view *out) {
    if (o.type == MSGPACK_OBJECT_STR) {
        *out = std::string_view(o.via.str.ptr, o.via.str.size);
        return true;
    }
    if (o.type == MSGPACK_OBJECT_BIN) {
        *out = std::string_view(o.via.bin.ptr, o.via.bin.size);
        return true;
    }
    return false;
}

bool key_is(const msgpack_object &o, const char *key) {
    std::string_view v;
    return as_bytes(o, &v) && v == key;
}

// A linear search: with duplicate keys the first one wins, and a non-map gives null.
const msgpack_object *map_find(const msgpack_object &map, const char *key) {
    if (map.type != MSGPACK_OBJECT_MAP)
        return nullptr;
    for (uint32_t i = 0; i < map.via.map.size; ++i)
        if (key_is(map.via.map.ptr[i].key, key))
            return &map.via.map.ptr[i].val;
    return nullptr;
}

} // namespace fwd
