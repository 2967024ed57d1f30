/*
 * Opens links for a node and tracks the chunks written on the current connection without acks.
 * open and adopt both clear the byte count and the unconfirmed list, because offsets belong to one
 * connection. remember_written and close compare each chunk's end offset with the socket's send
 * buffer size to tell which chunks the socket may still hold.
 */
#include "engine/plugins/out_forward/forward_node.h"

#include "engine/plugins/out_forward/forward_handshake.h"

namespace fwd {

bool open_link(Link &link, const ForwardConfig &c, SSL_CTX *tls, int abort_fd, LinkFault *fault) {
    Deadline deadline = after_seconds(static_cast<int>(c.connect_timeout_s));
    *fault = LinkFault{};
    // A new link starts with an empty reader, so bytes left from an earlier connection are not
    // read as replies on this one.
    link.reader.reset();
    if (!link.conn.open(c, tls, abort_fd, deadline, &fault->error)) {
        // When connecting fails, only a refused certificate marks the failure as a setting fault.
        fault->refused = link.conn.certificate_refused();
        return false;
    }
    if (!c.shared_key.empty()) {
        HandshakeResult r =
            shared_key_handshake(link.conn, link.reader, c, deadline, &fault->error);
        if (r != HandshakeResult::Ok) {
            // A failed handshake closes the connection that did come up.
            link.conn.close();
            fault->handshake = true;
            fault->refused = r == HandshakeResult::Refused;
            return false;
        }
    }
    return true;
}

ForwardNode::ForwardNode(std::string name, ForwardConfig config, unsigned weight, bool standby)
    : name_(std::move(name)), config_(std::move(config)), weight_(weight), standby_(standby),
      link_(std::make_unique<Link>()) {}

bool ForwardNode::init(std::string *error) {
    return !config_.tls || tls_.init(config_, error);
}

bool ForwardNode::open(int abort_fd, LinkFault *fault) {
    written_ = 0;
    unconfirmed_.clear();
    return open_link(*link_, config_, tls(), abort_fd, fault);
}

void ForwardNode::adopt(std::unique_ptr<Link> link) {
    link_->conn.close();
    link_ = std::move(link);
    written_ = 0;
    unconfirmed_.clear();
}

void ForwardNode::remember_written(const std::string &id, size_t records, uint64_t bytes) {
    written_ += bytes;
    unconfirmed_.push_back({id, records, written_});
    size_t held = link_->conn.send_buffer_size();
    // A chunk is forgotten once the send buffer can no longer hold any of its bytes. With written_
    // 10000 and held 4096, chunks ending at 5904 or before are dropped. The newest chunk is kept.
    while (unconfirmed_.size() > 1 && unconfirmed_.front().end + held <= written_)
        unconfirmed_.pop_front();
}

} // namespace fwd
