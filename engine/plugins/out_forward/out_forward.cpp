// Output "forward": sends each chunk to a forward-protocol receiver (protocol v1) over one
// persistent TCP connection, optionally with TLS, a shared-key handshake, acks and gzip.
// With acks, a window of up to Max_Chunks_In_Flight chunks is written and awaits its acks;
// each ack, in any order, settles its chunk and lets the next one be written. A chunk
// keeps its chunk id for every resend, so that a receiver can recognise a repeat. A failure
// closes the connection and gives the chunks it left unconfirmed back to the engine to
// retry; the next chunk connects anew. Without acks, a connection that fails after chunks
// were written names the chunks that may not have reached the receiver.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "engine/output_api.h"
#include "engine/plugins/out_forward/forward_ack.h"
#include "engine/plugins/out_forward/forward_config.h"
#include "engine/plugins/out_forward/forward_conn.h"
#include "engine/plugins/out_forward/forward_crypto.h"
#include "engine/plugins/out_forward/forward_encode.h"
#include "engine/plugins/out_forward/forward_handshake.h"
#include "engine/plugins/out_forward/forward_messages.h"
#include "engine/plugins/out_forward/forward_reply.h"

namespace {

using engine::FlushResult;
using engine::LogLevel;
using engine::OutputInstance;
using engine::plg_log;
using namespace fwd;

// A chunk written without acks, remembered while the socket may still hold its bytes.
struct Unconfirmed {
    std::string id;
    size_t records;
    uint64_t end; // stream offset of its last byte on the connection
};

struct ForwardOutput {
    ForwardConfig config;
    TlsContext tls;
    Connection conn;
    ReplyReader reader;
    std::vector<std::unique_ptr<MessageEncoder>> idle; // one per chunk in flight
    uint8_t id_prefix[8] = {};                         // the first half of every chunk id
    uint64_t written = 0;                              // bytes written on conn
    std::deque<Unconfirmed> unconfirmed;               // without acks
};

// One chunk of the window: its message, its chunk id and the feed's token for it.
struct Message {
    engine::Chunk chunk;
    void *token;
    std::unique_ptr<MessageEncoder> encoder;
    std::string id;
    Deadline ack_deadline; // set once written
    bool written = false;  // on the current connection, ack awaited
};

// The chunk id: the output's random prefix and the engine's id of the chunk, so that
// every resend of a chunk carries the same one. A chunk the engine gave no id gets a
// fresh random one. Empty when there are no random bytes. A chunk kept in a file has
// the id stored with it, which holds across restarts as well.
std::string chunk_id(const ForwardOutput *out, const engine::Chunk &chunk) {
    if (chunk.stored_id)
        return base64(chunk.stored_id, 16);
    if (chunk.id == 0)
        return new_chunk_id();
    uint8_t raw[16];
    memcpy(raw, out->id_prefix, 8);
    for (int i = 0; i < 8; ++i)
        raw[8 + i] = static_cast<uint8_t>(chunk.id >> (56 - 8 * i));
    return base64(raw, sizeof raw);
}

void not_delivered(OutputInstance *ins, const ForwardOutput *out, const Message &m,
                   const std::string &error) {
    plg_log(ins, LogLevel::Warn, FWD_MSG_NOT_DELIVERED, static_cast<int>(m.chunk.tag_len),
            m.chunk.tag, m.encoder->records(), out->config.peer().c_str(), error.c_str());
}

// Without acks a chunk counts as delivered once the kernel took it, yet the connection
// may fail before the receiver read it: the chunks whose bytes the socket may still have
// held are named as possibly lost.
void connection_failed(OutputInstance *ins, ForwardOutput *out, const std::string &why) {
    size_t held = out->conn.send_buffer_size();
    for (const Unconfirmed &u : out->unconfirmed)
        if (u.end + held > out->written)
            plg_log(ins, LogLevel::Warn, FWD_MSG_MAYBE_LOST, u.id.c_str(), u.records,
                    out->config.peer().c_str(), why.c_str());
    out->unconfirmed.clear();
    out->conn.close();
}

void remember_written(ForwardOutput *out, const Message &m) {
    out->unconfirmed.push_back({m.id, m.encoder->records(), out->written});
    size_t held = out->conn.send_buffer_size();
    while (out->unconfirmed.size() > 1 && out->unconfirmed.front().end + held <= out->written)
        out->unconfirmed.pop_front();
}

// Connects, and runs TLS and the shared-key handshake, all within Connect_Timeout.
bool connect_output(OutputInstance *ins, ForwardOutput *out) {
    const ForwardConfig &c = out->config;
    Deadline deadline = after_seconds(c.connect_timeout_s);
    std::string error;
    out->reader.reset();
    out->written = 0;
    out->unconfirmed.clear();
    if (!out->conn.open(c, c.tls ? out->tls.get() : nullptr, ins->abort_fd, deadline, &error)) {
        // A certificate that does not verify is the operator's to mend, like a refused key.
        plg_log(ins, out->conn.certificate_refused() ? LogLevel::Error : LogLevel::Warn,
                FWD_MSG_CANNOT_CONNECT, c.peer().c_str(), error.c_str());
        return false;
    }
    if (!c.shared_key.empty()) {
        HandshakeResult r = shared_key_handshake(out->conn, out->reader, c, deadline, &error);
        if (r != HandshakeResult::Ok) {
            out->conn.close();
            plg_log(ins, r == HandshakeResult::Refused ? LogLevel::Error : LogLevel::Warn,
                    FWD_MSG_HANDSHAKE_FAILED, c.peer().c_str(), error.c_str());
            return false;
        }
    }
    plg_log(ins, LogLevel::Debug, FWD_MSG_CONNECTED, c.peer().c_str());
    return true;
}

int forward_init(OutputInstance *ins) {
    auto out = std::make_unique<ForwardOutput>();
    std::string error;
    if (!load_forward_config(*ins, &out->config, &error) ||
        (out->config.tls && !out->tls.init(out->config, &error))) {
        plg_log(ins, LogLevel::Error, FWD_MSG_INIT_FAILED, error.c_str());
        return -1;
    }
    const ForwardConfig &c = out->config;
    // Without acks a chunk is done once written, so there is nothing to overlap.
    ins->max_in_flight = c.require_ack ? static_cast<size_t>(c.max_chunks_in_flight) : 1;
    for (size_t i = 0; i < ins->max_in_flight; ++i)
        out->idle.push_back(std::make_unique<MessageEncoder>());
    if (!random_bytes(out->id_prefix, sizeof out->id_prefix)) {
        // Ids stay unique within the process; only a receiver's dedup across restarts
        // relies on the prefix.
        uint64_t v = static_cast<uint64_t>(getpid()) << 32 ^
                     static_cast<uint64_t>(Clock::now().time_since_epoch().count());
        memcpy(out->id_prefix, &v, sizeof v);
    }
    plg_log(ins, LogLevel::Info, FWD_MSG_FORWARDING, c.peer().c_str(), c.tls ? " with TLS" : "",
            c.shared_key.empty() ? "" : ", shared key", c.require_ack ? ", acks" : "",
            c.compress_gzip ? ", gzip" : "");
    ins->context = out.release();
    return 0;
}

// The window: takes chunks from the feed while there is room, writes each one, and with
// acks reads acks until each is acknowledged (in any order) or its Ack_Timeout after its
// write has passed. A chunk whose ack does not come fails alone (logged, Retry); the
// connection then takes no new chunk and is closed once the others are settled, so that
// the late ack cannot arrive for a later chunk. A connection failure fails every chunk
// still open (a connection that came from an earlier call gets one fresh connection
// first: it may have died in between without showing it).
void forward_window(OutputInstance *ins, engine::FlushFeed &feed) {
    auto *out = static_cast<ForwardOutput *>(ins->context);
    const ForwardConfig &c = out->config;
    std::vector<Message> open;
    open.reserve(out->idle.size());
    std::string error;
    bool draining = false;
    bool fresh_try = true; // a failure of an inherited connection gets one fresh connection
    bool inherited = out->conn.is_open();
    if (inherited && out->conn.peer_gone()) {
        plg_log(ins, LogLevel::Debug, FWD_MSG_HUNG_UP, c.peer().c_str());
        connection_failed(ins, out, io_text(Io::Closed));
        inherited = false;
    }
    auto settle = [&](size_t i, FlushResult r) {
        feed.done(open[i].token, r);
        out->idle.push_back(std::move(open[i].encoder));
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // Fails every open chunk; with log, each gets its "not delivered" line.
    auto fail_open = [&](bool log) {
        while (!open.empty()) {
            if (log)
                not_delivered(ins, out, open.front(), error);
            settle(0, FlushResult::Retry);
        }
    };
    for (;;) {
        while (!draining && !out->idle.empty()) {
            Message m{};
            if (!feed.next(&m.chunk, &m.token))
                break;
            m.encoder = std::move(out->idle.back());
            out->idle.pop_back();
            m.id = chunk_id(out, m.chunk);
            open.push_back(std::move(m));
            Message &n = open.back();
            if (n.id.empty() && c.require_ack) {
                plg_log(ins, LogLevel::Error, FWD_MSG_NO_CHUNK_ID);
                settle(open.size() - 1, FlushResult::Retry);
                continue;
            }
            if (!n.encoder->encode(n.chunk, c, c.require_ack ? n.id : std::string(), &error)) {
                plg_log(ins, LogLevel::Error, FWD_MSG_CANNOT_SEND,
                        static_cast<int>(n.chunk.tag_len), n.chunk.tag, error.c_str());
                settle(open.size() - 1, FlushResult::Error);
            }
        }
        if (open.empty()) {
            if (!draining)
                return;
            draining = false;
            out->conn.close();
            continue;
        }

        Io io = Io::Ok;
        if (!out->conn.is_open()) {
            if (!connect_output(ins, out)) {
                fail_open(false);
                return;
            }
            inherited = false;
        }
        for (size_t i = 0; i < open.size() && io == Io::Ok;) {
            Message &m = open[i];
            if (m.written) {
                ++i;
                continue;
            }
            Slice parts[3];
            size_t count = m.encoder->slices(parts);
            io = out->conn.write_all(parts, count, std::chrono::seconds(c.ack_timeout_s), &error);
            if (io != Io::Ok) {
                error = FWD_MSG_WRITE + error;
                break;
            }
            out->written += m.encoder->bytes();
            if (!c.require_ack) {
                remember_written(out, m);
                settle(i, FlushResult::Ok);
                continue;
            }
            m.written = true;
            m.ack_deadline = after_seconds(c.ack_timeout_s);
            ++i;
        }

        if (io == Io::Ok && c.require_ack) {
            Deadline first = Deadline::max();
            for (const Message &m : open)
                first = std::min(first, m.ack_deadline);
            std::string_view id;
            io = read_ack(out->conn, out->reader, first, &id, &error);
            if (io == Io::Timeout) {
                Deadline now = Clock::now();
                for (size_t i = 0; i < open.size();)
                    if (open[i].ack_deadline <= now) {
                        not_delivered(ins, out, open[i], error);
                        settle(i, FlushResult::Retry);
                    } else {
                        ++i;
                    }
                draining = true;
                continue;
            }
            if (io == Io::Ok) {
                size_t i = 0;
                while (i < open.size() && open[i].id != id)
                    ++i;
                if (i < open.size()) {
                    settle(i, FlushResult::Ok);
                    fresh_try = false;
                    continue;
                }
                error = FWD_MSG_OTHER_ACK;
                io = Io::Failed;
            }
        }
        if (io == Io::Ok)
            continue;

        connection_failed(ins, out, error);
        if (io == Io::Closed && inherited && fresh_try) {
            plg_log(ins, LogLevel::Debug, FWD_MSG_USED_CONN_FAILED, error.c_str());
            fresh_try = false;
            draining = false;
            for (Message &m : open)
                m.written = false;
            continue;
        }
        fail_open(true);
        return;
    }
}

// A feed of one chunk, for flush.
class OneChunk final : public engine::FlushFeed {
  public:
    explicit OneChunk(const engine::Chunk &chunk) : chunk_(chunk) {}
    bool next(engine::Chunk *chunk, void **token) override {
        if (taken_)
            return false;
        taken_ = true;
        *chunk = chunk_;
        *token = nullptr;
        return true;
    }
    void done(void *, FlushResult result) override { result_ = result; }
    FlushResult result() const { return result_; }

  private:
    const engine::Chunk &chunk_;
    bool taken_ = false;
    FlushResult result_ = FlushResult::Retry;
};

FlushResult forward_flush(OutputInstance *ins, const engine::Chunk &chunk) {
    OneChunk feed(chunk);
    forward_window(ins, feed);
    return feed.result();
}

void forward_exit(OutputInstance *ins) {
    delete static_cast<ForwardOutput *>(ins->context);
    ins->context = nullptr;
}

} // namespace

extern const engine::OutputPlugin out_forward_plugin = {
    .name = "forward",
    .description = "sends records to a forward-protocol receiver",
    .properties = fwd::kForwardProperties,
    .settings = engine::settings_of<fwd::ForwardConfig>(),
    .init = forward_init,
    .flush = forward_flush,
    .flush_window = forward_window,
    .exit = forward_exit,
};
