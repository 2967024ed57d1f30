// Reads the receiver's replies (HELO, PONG, acks) one MessagePack object at a time.
// Each object is measured by the bounded pre-scan before the MessagePack library
// decodes it, and no reply may exceed kMaxReplyBytes: a huge declared length or a deep
// nesting fails the read instead of making anything allocate.
#pragma once

#include <msgpack.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/plugins/out_forward/forward_conn.h"

namespace fwd {

constexpr size_t kMaxReplyBytes = 64 * 1024;

class ReplyReader {
  public:
    ReplyReader();
    ~ReplyReader();
    ReplyReader(const ReplyReader &) = delete;
    ReplyReader &operator=(const ReplyReader &) = delete;

    // Forgets buffered bytes (a new connection starts clean).
    void reset() { start_ = have_ = 0; }
    // Reads one whole reply before `deadline`. On Ok, *out is valid until the next read.
    Io read(Connection &conn, Deadline deadline, const msgpack_object **out, std::string *error);

    // The two halves of read, for a caller that brings its own bytes. receive appends
    // up to the free room and returns how many it took; next takes the next whole reply
    // from what was received: true with *io Ok and *out, or Failed and *error, false when
    // more bytes are needed; std::bad_alloc when memory runs out.
    size_t receive(const uint8_t *data, size_t size);
    bool next(Io *io, const msgpack_object **out, std::string *error);
    // Receives what `conn` holds now, without waiting, for next to take: Ok also when
    // nothing was there. For a caller that waits on several connections itself.
    Io fill(Connection &conn, std::string *error);

  private:
    // Moves the bytes not taken yet to the front of the buffer.
    void compact();

    std::vector<uint8_t> buf_;
    size_t start_ = 0;             // the first byte not taken by next
    size_t have_ = 0;              // bytes received
    std::vector<uint8_t> current_; // bytes of the last reply; the decoded object points into them
    msgpack_unpacked unpacked_;
};

// Views of decoded values; false when the object is not of that kind.
bool as_bytes(const msgpack_object &o, std::string_view *out); // str or bin
bool key_is(const msgpack_object &o, const char *key);
// The value for `key` in a map, or null.
const msgpack_object *map_find(const msgpack_object &map, const char *key);

} // namespace fwd
