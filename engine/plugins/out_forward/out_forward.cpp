// Output "forward": sends each chunk to a forward-protocol receiver (protocol v1) over one
// persistent TCP connection, optionally with TLS, a shared-key handshake, acks and gzip.
// With acks, up to Max_Chunks_In_Flight chunks are written before their acks are read;
// the receiver may ack them in any order. A failure closes the connection and gives the
// chunks it left unconfirmed back to the engine to retry; the next flush connects anew.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/output_api.h"
#include "engine/plugins/out_forward/forward_ack.h"
#include "engine/plugins/out_forward/forward_config.h"
#include "engine/plugins/out_forward/forward_conn.h"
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

struct ForwardOutput {
    ForwardConfig config;
    TlsContext tls;
    Connection conn;
    ReplyReader reader;
    std::vector<std::unique_ptr<MessageEncoder>> encoders; // one per chunk in flight
};

// One chunk of a flush on its way: its message, its ack id and where its outcome goes.
struct Message {
    const engine::Chunk *chunk;
    MessageEncoder *encoder;
    FlushResult *result;
    std::string id;        // empty without acks
    Deadline ack_deadline; // set once written
    bool open = true;      // neither confirmed nor failed yet
    bool written = false;  // on the current connection, ack awaited
};

void not_delivered(OutputInstance *ins, const ForwardOutput *out, const Message &m,
                   const std::string &error) {
    plg_log(ins, LogLevel::Warn, FWD_MSG_NOT_DELIVERED, static_cast<int>(m.chunk->tag_len),
            m.chunk->tag, m.encoder->records(), out->config.peer().c_str(), error.c_str());
}

// Writes every open message in order on the open connection and, with acks, reads acks
// until each is acknowledged (in any order) or its Ack_Timeout after its write has passed.
// A message whose ack does not come fails alone (logged, Retry) and the connection is
// closed afterwards, so that its late ack cannot arrive on a later flush. Returns Ok, or
// the failure (with *error) that leaves every message still open unconfirmed.
Io send_and_confirm(OutputInstance *ins, ForwardOutput *out, std::vector<Message> &msgs,
                    std::string *error) {
    const ForwardConfig &c = out->config;
    size_t waiting = 0;
    for (Message &m : msgs) {
        if (!m.open)
            continue;
        Slice parts[3];
        size_t count = m.encoder->slices(parts);
        Io io = out->conn.write_all(parts, count, std::chrono::seconds(c.ack_timeout_s), error);
        if (io != Io::Ok) {
            *error = FWD_MSG_WRITE + *error;
            return io;
        }
        if (m.id.empty()) {
            *m.result = FlushResult::Ok;
            m.open = false;
        } else {
            m.written = true;
            m.ack_deadline = after_seconds(c.ack_timeout_s);
            ++waiting;
        }
    }
    bool lost_ack = false;
    while (waiting > 0) {
        Deadline first = Deadline::max();
        for (const Message &m : msgs)
            if (m.open && m.written)
                first = std::min(first, m.ack_deadline);
        std::string_view id;
        Io io = read_ack(out->conn, out->reader, first, &id, error);
        if (io == Io::Timeout) {
            Deadline now = Clock::now();
            for (Message &m : msgs)
                if (m.open && m.written && m.ack_deadline <= now) {
                    not_delivered(ins, out, m, *error);
                    m.open = false;
                    --waiting;
                }
            lost_ack = true;
            continue;
        }
        if (io != Io::Ok)
            return io;
        Message *acked = nullptr;
        for (Message &m : msgs)
            if (m.open && m.written && m.id == id)
                acked = &m;
        if (!acked) {
            *error = FWD_MSG_OTHER_ACK;
            return Io::Failed;
        }
        *acked->result = FlushResult::Ok;
        acked->open = false;
        --waiting;
    }
    if (lost_ack)
        out->conn.close();
    return Io::Ok;
}

// Connects, and runs TLS and the shared-key handshake, all within Connect_Timeout.
bool connect_output(OutputInstance *ins, ForwardOutput *out) {
    const ForwardConfig &c = out->config;
    Deadline deadline = after_seconds(c.connect_timeout_s);
    std::string error;
    out->reader.reset();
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
        out->encoders.push_back(std::make_unique<MessageEncoder>());
    plg_log(ins, LogLevel::Info, FWD_MSG_FORWARDING, c.peer().c_str(), c.tls ? " with TLS" : "",
            c.shared_key.empty() ? "" : ", shared key", c.require_ack ? ", acks" : "",
            c.compress_gzip ? ", gzip" : "");
    ins->context = out.release();
    return 0;
}

// Sends count chunks, at most one per encoder, together.
void flush_group(OutputInstance *ins, ForwardOutput *out, const engine::Chunk *chunks, size_t count,
                 FlushResult *results) {
    const ForwardConfig &c = out->config;
    std::string error;
    std::vector<Message> msgs;
    msgs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        results[i] = FlushResult::Retry;
        Message m{&chunks[i], out->encoders[i].get(), &results[i], {}, {}};
        if (c.require_ack) {
            m.id = new_chunk_id();
            if (m.id.empty()) {
                plg_log(ins, LogLevel::Error, FWD_MSG_NO_CHUNK_ID);
                continue;
            }
        }
        if (!m.encoder->encode(chunks[i], c, m.id, &error)) {
            plg_log(ins, LogLevel::Error, FWD_MSG_CANNOT_SEND, static_cast<int>(chunks[i].tag_len),
                    chunks[i].tag, error.c_str());
            results[i] = FlushResult::Error;
            continue;
        }
        msgs.push_back(std::move(m));
    }
    if (msgs.empty())
        return;

    for (int attempt = 0;; ++attempt) {
        bool reused = out->conn.is_open();
        if (reused && out->conn.peer_gone()) {
            plg_log(ins, LogLevel::Debug, FWD_MSG_HUNG_UP, c.peer().c_str());
            out->conn.close();
            reused = false;
        }
        if (!out->conn.is_open() && !connect_output(ins, out))
            return;
        for (Message &m : msgs)
            m.written = false;
        Io io = send_and_confirm(ins, out, msgs, &error);
        if (io == Io::Ok)
            return;
        out->conn.close();
        // A connection that had served earlier chunks may have died in between without
        // showing it; one fresh connection gets the unconfirmed messages at once.
        if (io == Io::Closed && reused && attempt == 0) {
            plg_log(ins, LogLevel::Debug, FWD_MSG_USED_CONN_FAILED, error.c_str());
            continue;
        }
        for (const Message &m : msgs)
            if (m.open)
                not_delivered(ins, out, m, error);
        return;
    }
}

void forward_flush_many(OutputInstance *ins, const engine::Chunk *chunks, size_t count,
                        FlushResult *results) {
    auto *out = static_cast<ForwardOutput *>(ins->context);
    size_t group = out->encoders.size();
    for (size_t at = 0; at < count; at += group)
        flush_group(ins, out, chunks + at, std::min(group, count - at), results + at);
}

FlushResult forward_flush(OutputInstance *ins, const engine::Chunk &chunk) {
    FlushResult result = FlushResult::Retry;
    forward_flush_many(ins, &chunk, 1, &result);
    return result;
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
    .flush_many = forward_flush_many,
    .exit = forward_exit,
};
