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
// the replies: a kind byte (ack, HELO, PONG, nested arrays) and its bytes.
#include <msgpack.h>
#include <stdio.h>
#include <stdlib.h>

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

// A MessagePack writer over msgpack-c's packer.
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
    void str(std::string_view s) {
        msgpack_pack_str(&pk_, s.size());
        msgpack_pack_str_body(&pk_, s.data(), s.size());
    }
    void bin(std::string_view s) {
        msgpack_pack_bin(&pk_, s.size());
        msgpack_pack_bin_body(&pk_, s.data(), s.size());
    }
    Bytes bytes() const {
        const auto *b = reinterpret_cast<const uint8_t *>(buf_.data);
        return Bytes(b, b + buf_.size);
    }

  private:
    msgpack_sbuffer buf_;
    msgpack_packer pk_;
};

Bytes encode(const msgpack_object &o) {
    Packer p;
    msgpack_pack_object(p.pk(), o);
    return p.bytes();
}

std::string text(Input &in, char fill) {
    size_t n = in.u8();
    if (n >= 250)
        n = (n - 249) * 5000; // up to 30000: two fit into the largest reply
    return std::string(n, fill);
}

// One well-formed reply; `ack` gets the id of an ack reply.
Bytes make_reply(Input &in, std::string *ack) {
    Packer p;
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
        p.str(std::string(128, 'f'));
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
    return p.bytes();
}

struct Outcome {
    std::vector<Bytes> replies;
    std::vector<std::string> acks; // the ack id of each reply, empty when none
    bool failed = false;
    std::string error;
};

// The reader holds a buffer of the largest reply; like a connection's reader it is made
// once and reset before each stream, as a new connection resets it.
Outcome feed(fwd::ReplyReader &reader, const Bytes &stream, const std::vector<size_t> &pieces) {
    reader.reset();
    Outcome out;
    size_t at = 0;
    for (size_t i = 0; i <= pieces.size() && at < stream.size(); ++i) {
        size_t len = stream.size() - at;
        if (i < pieces.size() && pieces[i] < len)
            len = pieces[i];
        // A copy of exactly the piece, as a read into a buffer of that size gives it.
        const Bytes piece(stream.begin() + static_cast<long>(at),
                          stream.begin() + static_cast<long>(at + len));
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
                    out.failed = true;
                    out.error = error;
                    return out;
                }
                out.replies.push_back(encode(*reply));
                std::string_view id;
                const msgpack_object *ack = fwd::map_find(*reply, "ack");
                out.acks.emplace_back(ack && fwd::as_bytes(*ack, &id) ? std::string(id) : "");
            }
            if (!progress && off < piece.size())
                fail("the reader takes no byte and gives no reply", off);
        } while (off < piece.size());
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t mode = in.u8();
    std::vector<size_t> pieces;
    for (int n = mode >> 1; n > 0; --n) {
        const uint8_t b = in.u8();
        pieces.push_back(b < 192 ? b : (b - 191) * size_t{512});
    }

    Bytes stream;
    std::vector<Bytes> sent;
    std::vector<std::string> sent_acks;
    if (mode & 1) {
        while (in.left() && sent.size() < 64) {
            std::string ack;
            sent.push_back(make_reply(in, &ack));
            sent_acks.push_back(ack);
            stream.insert(stream.end(), sent.back().begin(), sent.back().end());
        }
    } else {
        stream.assign(in.rest(), in.rest() + in.left());
    }

    static fwd::ReplyReader *const whole_reader = new fwd::ReplyReader;
    static fwd::ReplyReader *const split_reader = new fwd::ReplyReader;
    const Outcome whole = feed(*whole_reader, stream, {});
    const Outcome split = feed(*split_reader, stream, pieces);
    if (split.replies != whole.replies || split.failed != whole.failed ||
        split.error != whole.error)
        fail("the split changes what the reader gives", split.replies.size());
    if (mode & 1) {
        if (whole.failed)
            fail("a well-formed reply failed", whole.replies.size());
        if (whole.replies != sent)
            fail("the replies differ from those sent", whole.replies.size());
        if (whole.acks != sent_acks)
            fail("an ack id is not recognised");
    }
    return 0;
}
