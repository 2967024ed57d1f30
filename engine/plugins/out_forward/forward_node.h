// One receiver of a forward output (a node): its settings, its TLS context, its connection
// with the reply reader, and what was written on that connection. Without an Upstream the
// output has one node, its own Host:Port; with one, a node per [NODE] of the file.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "engine/node_metrics.h"
#include "engine/plugins/out_forward/forward_config.h"
#include "engine/plugins/out_forward/forward_conn.h"
#include "engine/plugins/out_forward/forward_reply.h"

namespace fwd {

// A connection and the reader of its replies: what opening a node gives, and what the
// prober hands to the window.
struct Link {
    Connection conn;
    ReplyReader reader;
};

// Why opening a link failed.
struct LinkFault {
    std::string error;
    bool handshake = false; // the connection (and TLS) came up, the shared-key handshake failed
    // A certificate that does not verify or a refused shared key: a setting is wrong, and
    // retrying will not heal it.
    bool refused = false;
};

// Connects, and runs TLS and the shared-key handshake, all within Connect_Timeout;
// `abort_fd` cuts every wait short. False with *fault set.
bool open_link(Link &link, const ForwardConfig &config, SSL_CTX *tls, int abort_fd,
               LinkFault *fault);

// A chunk written without acks, remembered while the socket may still hold its bytes.
struct Unconfirmed {
    std::string id;
    size_t records;
    uint64_t end; // stream offset of its last byte on the connection
};

class ForwardNode {
  public:
    // `name` empty for the one node of an output without an Upstream.
    ForwardNode(std::string name, ForwardConfig config, unsigned weight, bool standby);
    ForwardNode(const ForwardNode &) = delete;
    ForwardNode &operator=(const ForwardNode &) = delete;

    // Loads the TLS context when tls is on; false with *error.
    bool init(std::string *error);

    const std::string &name() const { return name_; }
    const ForwardConfig &config() const { return config_; }
    std::string peer() const { return config_.peer(); }
    unsigned weight() const { return weight_; }
    bool standby() const { return standby_; }
    SSL_CTX *tls() const { return config_.tls ? tls_.get() : nullptr; }

    Link &link() { return *link_; }
    bool is_open() const { return link_->conn.is_open(); }
    // Opens a new link in place of the current one.
    bool open(int abort_fd, LinkFault *fault);
    // Takes a link opened elsewhere (by the prober) in place of the current one.
    void adopt(std::unique_ptr<Link> link);

    // Without acks: counts a chunk's bytes as written and remembers it while the socket
    // may still hold them.
    void remember_written(const std::string &id, size_t records, uint64_t bytes);
    // Closes the connection. Calls lost(u) for each chunk written without acks whose
    // bytes the socket may still have held, so that it may not have reached the node.
    template <typename Lost> void close(Lost &&lost) {
        size_t held = link_->conn.send_buffer_size();
        for (const Unconfirmed &u : unconfirmed_)
            if (u.end + held > written_)
                lost(u);
        unconfirmed_.clear();
        link_->conn.close();
    }

    // The node's counters; null for the one node of an output without an Upstream.
    engine::NodeMetrics *metrics = nullptr;

  private:
    std::string name_;
    ForwardConfig config_;
    unsigned weight_;
    bool standby_;
    TlsContext tls_;
    std::unique_ptr<Link> link_;
    uint64_t written_ = 0;                // bytes written on the current connection
    std::deque<Unconfirmed> unconfirmed_; // without acks
};

} // namespace fwd
