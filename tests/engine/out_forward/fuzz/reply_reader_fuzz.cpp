// Fuzz target for the forward output's reply reader (HELO, PONG, acks): a byte stream
// from the receiver, handed over in arbitrary pieces as reads from a socket would
// return it. Whatever the split, the reader must give the same replies and the same
// failure as with the whole stream at once, never read outside what it received, and
// never stall with a full buffer. In the second mode the stream is made of well-formed
// replies, each of which must come out whole, in order and unchanged.
//
// Input: a mode byte (bit 0: replies mode; bits 1-7: how many piece lengths follow),
// the piece lengths (one byte each: below 192 that many bytes, else (b - 191) * 512;
// the last piece is the rest of the stream), then the stream itself, or in replies mode
// the replies: a kind byte (ack, HELO, PONG, nested arrays) and its bytes, up to 64
// replies or four times the largest reply of stream.
#include <msgpack.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/plugins/out_forward/forward_reply.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char *what, size_t a = 0) {
    fprintf(stderr, "reply reader: %s (%zu)\n", what, a);
    abort();
}

class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    size_t left() const { return n_; }
    const uint8_t *rest() const { return p_; }
    uint8_t u8() {
        if (!n_)
            return 0;
        --n_;
        return *p_++;
    }

  private:
    const uint8_t *p_;
    size_t n_;
};

// A MessagePack writer over msgpack-c's packer. clear() keeps the buffer's capacity:
// the writers live across executions, so that an input of large replies does not pay
// for fresh allocations of that size each time.
class Packer {
  public:
    Packer() {
        msgpack_sbuffer_init(&buf_);
        msgpack_packer_init(&pk_, &buf_, msgpack_sbuffer_write);
    }
    ~Packer() { msgpack_sbuffer_destroy(&buf_); }
    Packer(const Packer &) = delete;
    Packer &operator=(const Packer &) = delete;

    msgpack_packer *pk() { return &pk_; }
    void clear() { msgpack_sbuffer_clear(&buf_); }
    void str(std::string_view s) {
        msgpack_pack_str(&pk_, s.size());
        msgpack_pack_str_body(&pk_, s.data(), s.size());
    }
    void bin(std::string_view s) {
        msgpack_pack_bin(&pk_, s.size());
        msgpack_pack_bin_body(&pk_, s.data(), s.size());
    }
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(buf_.data); }
    size_t size() const { return buf_.size; }

  private:
    msgpack_sbuffer buf_;
    msgpack_packer pk_;
};

constexpr size_t kMaxText = 30000;

// n bytes of `fill`, from a block made once per fill byte.
std::string_view filled(size_t n, char fill) {
    static std::string *const blocks = new std::string[256];
    std::string &b = blocks[static_cast<uint8_t>(fill)];
    if (b.empty())
        b.assign(kMaxText, fill);
    return std::string_view(b.data(), n);
}

std::string_view text(Input &in, char fill) {
    size_t n = in.u8();
    if (n >= 250)
        n = (n - 249) * 5000; // up to kMaxText: two fit into the largest reply
    return filled(n, fill);
}

// Appends one well-formed reply; `ack` gets the id of an ack reply.
void make_reply(Input &in, Packer &p, std::string_view *ack) {
    const uint8_t kind = in.u8();
    switch (kind % 4) {
    case 0: {
        // {"ack": id}, maybe after other keys.
        const bool extra = kind & 4;
        *ack = text(in, 'a');
        msgpack_pack_map(p.pk(), extra ? 2 : 1);
        if (extra) {
            p.str("seen");
            msgpack_pack_int(p.pk(), kind);
        }
        p.str("ack");
        p.str(*ack);
        break;
    }
    case 1:
        msgpack_pack_array(p.pk(), 2);
        p.str("HELO");
        msgpack_pack_map(p.pk(), 3);
        p.str("nonce");
        p.bin(text(in, 'n'));
        p.str("auth");
        p.str(text(in, 's'));
        p.str("keepalive");
        if (kind & 4)
            msgpack_pack_true(p.pk());
        else
            msgpack_pack_false(p.pk());
        break;
    case 2:
        msgpack_pack_array(p.pk(), 5);
        p.str("PONG");
        msgpack_pack_true(p.pk());
        p.str(text(in, 'r'));
        p.str(text(in, 'h'));
        p.str(filled(128, 'f'));
        break;
    default: {
        // Arrays nested up to 12 deep, each holding an integer of any width.
        const int depth = 1 + in.u8() % 12;
        const uint64_t v = uint64_t{in.u8()} << (8 * (kind >> 5));
        for (int i = 0; i < depth; ++i) {
            msgpack_pack_array(p.pk(), 2);
            msgpack_pack_uint64(p.pk(), v + i);
        }
        msgpack_pack_nil(p.pk());
        break;
    }
    }
}

// What the reader gave for one stream: its replies re-encoded back to back with where
// each ends, the ack id of each (empty when none), and the failure.
struct Outcome {
    Packer replies;
    std::vector<size_t> ends;
    std::string acks; // the ids back to back
    std::vector<size_t> ack_ends;
    bool failed = false;
    std::string error;

    void clear() {
        replies.clear();
        ends.clear();
        acks.clear();
        ack_ends.clear();
        failed = false;
        error.clear();
    }
    bool same_replies(const Outcome &o) const {
        return ends == o.ends && std::equal(replies.data(), replies.data() + replies.size(),
                                            o.replies.data(), o.replies.data() + o.replies.size());
    }
};

// The reader holds a buffer of the largest reply; like a connection's reader it is made
// once and reset before each stream, as a new connection resets it.
void feed(fwd::ReplyReader &reader, const uint8_t *stream, size_t size,
          const std::vector<size_t> &pieces, Outcome *out) {
    reader.reset();
    out->clear();
    size_t at = 0;
    for (size_t i = 0; i <= pieces.size() && at < size; ++i) {
        size_t len = size - at;
        if (i < pieces.size() && pieces[i] < len)
            len = pieces[i];
        // A heap copy of exactly the piece, as a read into a buffer of that size gives it,
        // so that a read past its end is caught.
        const Bytes piece(stream + at, stream + at + len);
        at += len;
        size_t off = 0;
        do {
            const size_t took = reader.receive(piece.data() + off, piece.size() - off);
            off += took;
            bool progress = took > 0;
            fwd::Io io;
            const msgpack_object *reply = nullptr;
            std::string error;
            while (reader.next(&io, &reply, &error)) {
                progress = true;
                if (io != fwd::Io::Ok) {
                    out->failed = true;
                    out->error = error;
                    return;
                }
                msgpack_pack_object(out->replies.pk(), *reply);
                out->ends.push_back(out->replies.size());
                std::string_view id;
                const msgpack_object *ack = fwd::map_find(*reply, "ack");
                if (ack && fwd::as_bytes(*ack, &id))
                    out->acks.append(id);
                out->ack_ends.push_back(out->acks.size());
            }
            if (!progress && off < piece.size())
                fail("the reader takes no byte and gives no reply", off);
        } while (off < piece.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Kept across executions at their capacity (see Packer).
    static std::vector<size_t> &pieces = *new std::vector<size_t>;
    static Packer &sent = *new Packer;
    static std::vector<size_t> &sent_ends = *new std::vector<size_t>;
    static std::string &sent_acks = *new std::string;
    static std::vector<size_t> &sent_ack_ends = *new std::vector<size_t>;
    static Outcome &whole = *new Outcome;
    static Outcome &split = *new Outcome;
    static fwd::ReplyReader &whole_reader = *new fwd::ReplyReader;
    static fwd::ReplyReader &split_reader = *new fwd::ReplyReader;

    Input in(data, size);
    const uint8_t mode = in.u8();
    pieces.clear();
    for (int n = mode >> 1; n > 0; --n) {
        const uint8_t b = in.u8();
        pieces.push_back(b < 192 ? b : (b - 191) * size_t{512});
    }

    const uint8_t *stream = in.rest();
    size_t stream_size = in.left();
    if (mode & 1) {
        sent.clear();
        sent_ends.clear();
        sent_acks.clear();
        sent_ack_ends.clear();
        // Past a few buffers' worth the stream reaches no new state of the reader (it
        // starts over after each reply), so the replies stop there.
        while (in.left() && sent_ends.size() < 64 && sent.size() < 4 * fwd::kMaxReplyBytes) {
            std::string_view ack;
            make_reply(in, sent, &ack);
            sent_ends.push_back(sent.size());
            sent_acks.append(ack);
            sent_ack_ends.push_back(sent_acks.size());
        }
        stream = sent.data();
        stream_size = sent.size();
    }

    feed(whole_reader, stream, stream_size, {}, &whole);
    feed(split_reader, stream, stream_size, pieces, &split);
    if (!split.same_replies(whole) || split.failed != whole.failed || split.error != whole.error)
        fail("the split changes what the reader gives", split.ends.size());
    if (mode & 1) {
        if (whole.failed)
            fail("a well-formed reply failed", whole.ends.size());
        if (whole.ends != sent_ends ||
            !std::equal(whole.replies.data(), whole.replies.data() + whole.replies.size(),
                        sent.data(), sent.data() + sent.size()))
            fail("the replies differ from those sent", whole.ends.size());
        if (whole.ack_ends != sent_ack_ends || whole.acks != sent_acks)
            fail("an ack id is not recognised");
    }
    return 0;
}
