// Output "forward": sends each chunk to a forward-protocol receiver (protocol v1) over one
// persistent TCP connection, optionally with TLS, a shared-key handshake, acks and gzip.
// A failure closes the connection and gives the chunk back to the engine to retry; the
// next flush connects anew.
#include <memory>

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
    MessageEncoder encoder;
};

// Connects, and runs TLS and the shared-key handshake, all within Connect_Timeout.
bool connect_output(OutputInstance *ins, ForwardOutput *out) {
    const ForwardConfig &c = out->config;
    Deadline deadline = after_seconds(c.connect_timeout_s);
    std::string error;
    out->reader.reset();
    if (!out->conn.open(c, c.tls ? out->tls.get() : nullptr, ins->abort_fd, deadline, &error)) {
        plg_log(ins, LogLevel::Warn, FWD_MSG_CANNOT_CONNECT, c.peer().c_str(), error.c_str());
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
    plg_log(ins, LogLevel::Info, FWD_MSG_FORWARDING, c.peer().c_str(), c.tls ? " with TLS" : "",
            c.shared_key.empty() ? "" : ", shared key", c.require_ack ? ", acks" : "",
            c.compress_gzip ? ", gzip" : "");
    ins->context = out.release();
    return 0;
}

FlushResult forward_flush(OutputInstance *ins, const engine::Chunk &chunk) {
    auto *out = static_cast<ForwardOutput *>(ins->context);
    const ForwardConfig &c = out->config;
    std::string chunk_id, error;
    if (c.require_ack) {
        chunk_id = new_chunk_id();
        if (chunk_id.empty()) {
            plg_log(ins, LogLevel::Error, FWD_MSG_NO_CHUNK_ID);
            return FlushResult::Retry;
        }
    }
    if (!out->encoder.encode(chunk, c, chunk_id, &error)) {
        plg_log(ins, LogLevel::Error, FWD_MSG_CANNOT_SEND, static_cast<int>(chunk.tag_len),
                chunk.tag, error.c_str());
        return FlushResult::Error;
    }
    Slice parts[3];
    size_t count = out->encoder.slices(parts);

    for (int attempt = 0;; ++attempt) {
        bool reused = out->conn.is_open();
        if (reused && out->conn.peer_gone()) {
            plg_log(ins, LogLevel::Debug, FWD_MSG_HUNG_UP, c.peer().c_str());
            out->conn.close();
            reused = false;
        }
        if (!out->conn.is_open() && !connect_output(ins, out))
            return FlushResult::Retry;
        Io io = out->conn.write_all(parts, count, std::chrono::seconds(c.ack_timeout_s), &error);
        if (io != Io::Ok)
            error = FWD_MSG_WRITE + error;
        else if (c.require_ack)
            io = wait_for_ack(out->conn, out->reader, chunk_id, after_seconds(c.ack_timeout_s),
                              &error);
        if (io == Io::Ok)
            return FlushResult::Ok;
        out->conn.close();
        // A connection that had served earlier chunks may have died in between without
        // showing it; one fresh connection gets the same message at once.
        if (io == Io::Closed && reused && attempt == 0) {
            plg_log(ins, LogLevel::Debug, FWD_MSG_USED_CONN_FAILED, error.c_str());
            continue;
        }
        plg_log(ins, LogLevel::Warn, FWD_MSG_NOT_DELIVERED, static_cast<int>(chunk.tag_len),
                chunk.tag, out->encoder.records(), c.peer().c_str(), error.c_str());
        return FlushResult::Retry;
    }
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
    .exit = forward_exit,
};
