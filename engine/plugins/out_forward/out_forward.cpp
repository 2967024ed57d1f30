// Output "forward": sends each chunk to forward-protocol receivers (protocol v1), each over
// one persistent TCP connection, optionally with TLS, a shared-key handshake, acks and gzip.
// Without an Upstream there is one receiver, Host:Port; with one, the chunks are spread
// over the file's nodes by weighted round-robin (node_balancer.h).
//
// With acks, a window of up to Max_Chunks_In_Flight chunks (over all nodes together) is
// written and awaits its acks; each ack, in any order, settles its chunk and lets the next
// one be written. A chunk keeps its chunk id for every resend, so that a receiver can
// recognise a repeat. Without acks, a connection that fails after chunks were written
// names the chunks that may not have reached the receiver.
//
// One receiver: a failure closes the connection and gives the chunks it left unconfirmed
// back to the engine to retry; the next chunk connects anew. Several: a failure marks the
// node down, and its chunks go at once to the next node that is up; only when none is do
// they go back to the engine. The prober (node_prober.h) brings the node back.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/output_api.h"
#include "engine/plugins/out_forward/forward_ack.h"
#include "engine/plugins/out_forward/forward_config.h"
#include "engine/plugins/out_forward/forward_crypto.h"
#include "engine/plugins/out_forward/forward_encode.h"
#include "engine/plugins/out_forward/forward_messages.h"
#include "engine/plugins/out_forward/forward_node.h"
#include "engine/plugins/out_forward/node_balancer.h"
#include "engine/plugins/out_forward/node_prober.h"
#include "engine/plugins/out_forward/upstream_file.h"

namespace {

using engine::FlushResult;
using engine::LogLevel;
using engine::OutputInstance;
using engine::plg_log;
using namespace fwd;

constexpr size_t kNoNode = static_cast<size_t>(-1);

struct ForwardOutput {
    ForwardConfig config; // the output's own settings
    std::string upstream; // the Upstream's name; empty: none, one node from Host:Port
    std::string target;   // what a chunk no node took was not delivered to
    std::vector<std::unique_ptr<ForwardNode>> nodes;
    // Per node, the window's view: false from its failure until the prober's link is taken.
    std::vector<bool> up;
    NodeBalancer balancer;
    std::vector<std::unique_ptr<MessageEncoder>> idle; // one per chunk in flight
    uint8_t id_prefix[8] = {};                         // the first half of every chunk id
    std::vector<pollfd> poll_fds;                      // the window's, kept for their room
    std::vector<size_t> poll_nodes;
    std::unique_ptr<NodeProber> prober; // with an Upstream; declared last, so stopped first

    bool several() const { return !upstream.empty(); }
};

// One chunk of the window: its message, its chunk id, the feed's token for it and its node.
struct Message {
    engine::Chunk chunk;
    void *token;
    std::unique_ptr<MessageEncoder> encoder;
    std::string id;
    size_t node = kNoNode;
    Deadline ack_deadline; // set once written
    bool written = false;  // on the node's current connection, ack awaited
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

bool aborted(int abort_fd) {
    pollfd p = {abort_fd, POLLIN, 0};
    return abort_fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// One call of flush_window: takes chunks from the feed while there is room, assigns each
// to a node, writes it there, and with acks reads the acks of every node with chunks
// written until each is acknowledged (in any order) or its Ack_Timeout after its write has
// passed.
//
// One receiver: a chunk whose ack does not come fails alone (logged, Retry); the
// connection then takes no new chunk and is closed once the others are settled, so that
// the late ack cannot arrive for a later chunk. A connection failure fails every chunk
// still open. Several: any of those failures fails the node, and its chunks move.
// Either way a connection that came from an earlier call gets one fresh connection first
// when it turns out closed: it may have died in between without showing it.
class Window {
  public:
    Window(OutputInstance *ins, ForwardOutput *out, engine::FlushFeed &feed)
        : ins_(ins), out_(out), feed_(feed), c_(out->config), turns_(out->nodes.size()) {
        open_.reserve(out->idle.size());
    }

    void run() {
        check_inherited();
        for (;;) {
            adopt_probed();
            take_chunks();
            if (open_.empty()) {
                if (!draining())
                    return;
                ForwardNode &node = *out_->nodes[0];
                turns_[0].draining = false;
                node.link().conn.close();
                continue;
            }
            Step s = connect_nodes();
            if (s == Step::Next)
                s = write_messages();
            if (s == Step::Next && c_.require_ack)
                s = await_acks();
            if (s == Step::Stop)
                return;
        }
    }

    // Memory ran out part way through the call: every open chunk goes back to the engine
    // for a retry, its encoder back to the idle ones, and each connection with chunks
    // written closes, so that a late reply for them is never read as one for a later
    // chunk. Allocates nothing.
    void abandon() {
        const std::string why = "out of memory"; // short enough to need no allocation
        for (size_t n = 0; n < turns_.size(); ++n)
            if (any_on(n, [](const Message &m) { return m.written; }))
                close_node(n, why);
        while (!open_.empty())
            settle(0, FlushResult::Retry);
    }

  private:
    // After a step: go on to the next one, start the round again, or return.
    enum class Step { Next, Again, Stop };
    // A node's part in this call.
    struct Turn {
        bool inherited = false; // its connection came from an earlier call
        bool fresh_try = true;  // a failure of that connection gets one fresh connection
        bool draining = false;  // one receiver: an ack timed out, no new chunk until settled
    };

    ForwardNode &node(size_t n) { return *out_->nodes[n]; }
    bool draining() const { return !turns_.empty() && turns_[0].draining; }

    // Whether any open message is on node n and satisfies pred.
    template <typename Pred> bool any_on(size_t n, Pred pred) const {
        for (const Message &m : open_)
            if (m.node == n && pred(m))
                return true;
        return false;
    }

    void settle(size_t i, FlushResult r) {
        feed_.done(open_[i].token, r);
        out_->idle.push_back(std::move(open_[i].encoder));
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    void not_delivered(const Message &m, const std::string &to, const std::string &why) {
        plg_log(ins_, LogLevel::Warn, FWD_MSG_NOT_DELIVERED, static_cast<int>(m.chunk.tag_len),
                m.chunk.tag, m.encoder->records(), to.c_str(), why.c_str());
    }

    std::string target_of(const Message &m) {
        return m.node == kNoNode ? out_->target : node(m.node).peer();
    }

    // Settles every open chunk as Retry; with log, each with its "not delivered" line.
    void fail_open(bool log) {
        while (!open_.empty()) {
            if (log)
                not_delivered(open_.front(), target_of(open_.front()), error_);
            settle(0, FlushResult::Retry);
        }
    }

    void delivered(const Message &m) {
        if (engine::NodeMetrics *metrics = node(m.node).metrics)
            metrics->delivered(m.chunk.records, m.chunk.size);
    }

    // Closes node n's connection; without acks, names the chunks whose bytes the socket
    // may still have held.
    void close_node(size_t n, const std::string &why) {
        ForwardNode &nd = node(n);
        nd.close([&](const Unconfirmed &u) {
            plg_log(ins_, LogLevel::Warn, FWD_MSG_MAYBE_LOST, u.id.c_str(), u.records,
                    nd.peer().c_str(), why.c_str());
        });
    }

    // Gives message i a node that is up; with none, it goes back to the engine.
    // False when it was settled.
    bool place(size_t i, const std::string &why) {
        int to = out_->balancer.pick(out_->up);
        if (to < 0) {
            Message &m = open_[i];
            not_delivered(m, target_of(m), why);
            settle(i, FlushResult::Retry);
            return false;
        }
        open_[i].node = static_cast<size_t>(to);
        open_[i].written = false;
        return true;
    }

    // A connection left from an earlier call that the receiver hung up meanwhile is not
    // worth a write.
    void check_inherited() {
        for (size_t n = 0; n < turns_.size(); ++n)
            if (out_->up[n])
                check_hung_up(n);
    }
    void check_hung_up(size_t n) {
        ForwardNode &nd = node(n);
        turns_[n].inherited = nd.is_open();
        if (turns_[n].inherited && nd.link().conn.peer_gone()) {
            plg_log(ins_, LogLevel::Debug, FWD_MSG_HUNG_UP, nd.peer().c_str());
            close_node(n, io_text(Io::Closed));
            turns_[n].inherited = false;
        }
    }

    // Takes the links the prober opened to down nodes: those nodes are up again.
    void adopt_probed() {
        if (!out_->prober)
            return;
        for (size_t n = 0; n < turns_.size(); ++n) {
            if (out_->up[n])
                continue;
            std::unique_ptr<Link> link = out_->prober->take(n);
            if (!link)
                continue;
            node(n).adopt(std::move(link));
            out_->up[n] = true;
            // It may have sat idle since the probe: treat it as left from earlier.
            turns_[n] = Turn{};
            check_hung_up(n);
        }
    }

    void take_chunks() {
        while (!draining() && !out_->idle.empty()) {
            Message m{};
            if (!feed_.next(&m.chunk, &m.token))
                break;
            m.encoder = std::move(out_->idle.back());
            out_->idle.pop_back();
            // In open_ before anything that may run out of memory, so that abandon
            // settles it; open_ has room for every encoder.
            open_.push_back(std::move(m));
            size_t i = open_.size() - 1;
            Message &n = open_[i];
            n.id = chunk_id(out_, n.chunk);
            if (n.id.empty() && c_.require_ack) {
                plg_log(ins_, LogLevel::Error, FWD_MSG_NO_CHUNK_ID);
                settle(i, FlushResult::Retry);
                continue;
            }
            if (!n.encoder->encode(n.chunk, c_, c_.require_ack ? n.id : std::string(), &error_)) {
                plg_log(ins_, LogLevel::Error, FWD_MSG_CANNOT_SEND,
                        static_cast<int>(n.chunk.tag_len), n.chunk.tag, error_.c_str());
                settle(i, FlushResult::Error);
                continue;
            }
            place(i, FWD_MSG_NO_NODE_UP);
        }
    }

    // Node n failed (several nodes): it is marked down, the prober takes it over, and each
    // of its chunks goes to the next node that is up, or back to the engine when none is.
    void node_down(size_t n, const std::string &why, bool refused) {
        ForwardNode &nd = node(n);
        out_->up[n] = false;
        if (nd.metrics) {
            engine::bump(nd.metrics->errors);
            nd.metrics->set_up(false);
        }
        close_node(n, why);
        plg_log(ins_, refused ? LogLevel::Error : LogLevel::Warn, FWD_MSG_NODE_DOWN,
                nd.name().c_str(), nd.peer().c_str(), why.c_str());
        out_->prober->watch(n);
        for (size_t i = 0; i < open_.size();) {
            if (open_[i].node != n) {
                ++i;
                continue;
            }
            // With no node up, its "not delivered" line names the node it failed on.
            if (!place(i, why))
                continue;
            if (nd.metrics)
                engine::bump(nd.metrics->failed_over);
            ++i;
        }
    }

    // Node n's connection failed with io (error_ says why).
    Step io_failed(size_t n, Io io) {
        close_node(n, error_);
        Turn &t = turns_[n];
        if (io == Io::Closed && t.inherited && t.fresh_try) {
            plg_log(ins_, LogLevel::Debug, FWD_MSG_USED_CONN_FAILED, error_.c_str());
            t.fresh_try = false;
            t.draining = false;
            for (Message &m : open_)
                if (m.node == n)
                    m.written = false;
            return Step::Again;
        }
        if (io == Io::Aborted || !out_->several()) {
            fail_open(true);
            return Step::Stop;
        }
        node_down(n, error_, false);
        return Step::Again;
    }

    // Connects every node that has chunks to write and no connection.
    Step connect_nodes() {
        for (size_t n = 0; n < turns_.size(); ++n) {
            ForwardNode &nd = node(n);
            if (nd.is_open() || !any_on(n, [](const Message &m) { return !m.written; }))
                continue;
            LinkFault fault;
            if (nd.open(ins_->abort_fd, &fault)) {
                turns_[n].inherited = false;
                plg_log(ins_, LogLevel::Debug, FWD_MSG_CONNECTED, nd.peer().c_str());
                continue;
            }
            if (!out_->several()) {
                // A certificate that does not verify, or a refused key, is the operator's
                // to mend.
                plg_log(ins_, fault.refused ? LogLevel::Error : LogLevel::Warn,
                        fault.handshake ? FWD_MSG_HANDSHAKE_FAILED : FWD_MSG_CANNOT_CONNECT,
                        nd.peer().c_str(), fault.error.c_str());
                fail_open(false);
                return Step::Stop;
            }
            error_ = fault.handshake ? FWD_MSG_HANDSHAKE_REASON + fault.error : fault.error;
            if (aborted(ins_->abort_fd)) {
                fail_open(true);
                return Step::Stop;
            }
            node_down(n, error_, fault.refused);
            return Step::Again;
        }
        return Step::Next;
    }

    Step write_messages() {
        for (size_t i = 0; i < open_.size();) {
            Message &m = open_[i];
            if (m.written) {
                ++i;
                continue;
            }
            ForwardNode &nd = node(m.node);
            Slice parts[3];
            size_t count = m.encoder->slices(parts);
            Io io = nd.link().conn.write_all(parts, count, std::chrono::seconds(c_.ack_timeout_s),
                                             &error_);
            if (io != Io::Ok) {
                error_ = FWD_MSG_WRITE + error_;
                return io_failed(m.node, io);
            }
            if (!c_.require_ack) {
                nd.remember_written(m.id, m.encoder->records(), m.encoder->bytes());
                delivered(m);
                settle(i, FlushResult::Ok);
                continue;
            }
            m.written = true;
            m.ack_deadline = after_seconds(static_cast<int>(c_.ack_timeout_s));
            ++i;
        }
        return Step::Next;
    }

    // Takes the replies node n has for us now.
    Step read_replies(size_t n) {
        ForwardNode &nd = node(n);
        std::string why;
        Io io = nd.link().reader.fill(nd.link().conn, &why);
        if (io != Io::Ok) {
            error_ = FWD_MSG_NO_ACK + why;
            return io_failed(n, io);
        }
        const msgpack_object *reply = nullptr;
        while (nd.link().reader.next(&io, &reply, &why)) {
            if (io != Io::Ok) {
                error_ = FWD_MSG_NO_ACK + why;
                return io_failed(n, io);
            }
            const msgpack_object *ack = map_find(*reply, "ack");
            std::string_view id;
            if (!ack || !as_bytes(*ack, &id)) {
                error_ = FWD_MSG_NOT_ACK;
                return io_failed(n, Io::Failed);
            }
            size_t i = 0;
            while (i < open_.size() &&
                   !(open_[i].node == n && open_[i].written && open_[i].id == id))
                ++i;
            if (i == open_.size()) {
                error_ = FWD_MSG_OTHER_ACK;
                return io_failed(n, Io::Failed);
            }
            delivered(open_[i]);
            settle(i, FlushResult::Ok);
            turns_[n].fresh_try = false;
        }
        return Step::Again;
    }

    // Chunks whose ack did not come in time: one receiver fails them alone, several fail
    // their node.
    Step ack_timeouts() {
        Deadline now = Clock::now();
        error_ = std::string(FWD_MSG_NO_ACK) + io_text(Io::Timeout);
        for (size_t n = 0; n < turns_.size(); ++n) {
            if (!any_on(n, [&](const Message &m) { return m.written && m.ack_deadline <= now; }))
                continue;
            if (out_->several()) {
                node_down(n, error_, false);
                continue;
            }
            for (size_t i = 0; i < open_.size();)
                if (open_[i].node == n && open_[i].written && open_[i].ack_deadline <= now) {
                    not_delivered(open_[i], node(n).peer(), error_);
                    settle(i, FlushResult::Retry);
                } else {
                    ++i;
                }
            turns_[n].draining = true;
        }
        return Step::Again;
    }

    // Waits until a node with chunks written has a reply, an ack is overdue or the engine
    // stops us, and handles what came.
    Step await_acks() {
        Deadline first = Deadline::max();
        std::vector<pollfd> &fds = out_->poll_fds;
        std::vector<size_t> &fd_node = out_->poll_nodes;
        fds.clear();
        fd_node.clear();
        for (size_t n = 0; n < turns_.size(); ++n) {
            Deadline node_first = Deadline::max();
            for (const Message &m : open_)
                if (m.node == n && m.written)
                    node_first = std::min(node_first, m.ack_deadline);
            if (node_first == Deadline::max())
                continue;
            first = std::min(first, node_first);
            // What TLS already decrypted does not show on the socket.
            if (node(n).link().conn.pending() > 0)
                return read_replies(n);
            fds.push_back({node(n).link().conn.fd(), POLLIN, 0});
            fd_node.push_back(n);
        }
        if (fds.empty())
            return Step::Again;
        if (ins_->abort_fd >= 0)
            fds.push_back({ins_->abort_fd, POLLIN, 0});
        // Past the first deadline the poll still looks once: acks that arrived while the
        // window waited elsewhere (a write stalled on another node) count before any
        // deadline does, so that a stalled node does not take healthy ones down with it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now());
        int ms = left.count() <= 0      ? 0
                 : left.count() > 60000 ? 60000
                                        : static_cast<int>(left.count()) + 1;
        int ready = poll(fds.data(), fds.size(), ms);
        if (ready < 0 && errno != EINTR) {
            error_ = std::string(FWD_MSG_NO_ACK) + strerror(errno);
            fail_open(true);
            return Step::Stop;
        }
        if (ready <= 0)
            return left.count() <= 0 ? ack_timeouts() : Step::Again;
        if (ins_->abort_fd >= 0 && (fds.back().revents & POLLIN)) {
            error_ = std::string(FWD_MSG_NO_ACK) + io_text(Io::Aborted);
            fail_open(true);
            return Step::Stop;
        }
        for (size_t k = 0; k < fd_node.size(); ++k)
            if (fds[k].revents)
                return read_replies(fd_node[k]);
        return Step::Again;
    }

    OutputInstance *ins_;
    ForwardOutput *out_;
    engine::FlushFeed &feed_;
    const ForwardConfig &c_;
    std::vector<Turn> turns_;
    std::vector<Message> open_;
    std::string error_;
};

// The nodes: Host:Port's one, or one per [NODE] of the Upstream file, each with its own
// settings (the output's with the node's keys) and TLS context.
bool make_nodes(ForwardOutput *out, std::string *error) {
    const ForwardConfig &c = out->config;
    if (c.upstream.empty()) {
        out->nodes.push_back(std::make_unique<ForwardNode>("", c, 1, false));
        return out->nodes.back()->init(error);
    }
    Upstream upstream;
    if (!load_upstream(c.upstream, &upstream, error))
        return false;
    for (const UpstreamNode &un : upstream.nodes) {
        ForwardConfig nc;
        if (!node_config(c, un, &nc, error))
            return false;
        auto node = std::make_unique<ForwardNode>(un.name, std::move(nc),
                                                  static_cast<unsigned>(un.weight), un.standby);
        std::string why;
        if (!node->init(&why)) {
            *error = engine::format_text(FWD_MSG_NODE_INIT, un.name.c_str(), why.c_str());
            return false;
        }
        out->nodes.push_back(std::move(node));
    }
    out->upstream = upstream.name;
    out->target = engine::format_text(FWD_MSG_UPSTREAM_TARGET, upstream.name.c_str());
    return true;
}

// "agg-1 at 10.0.0.1:24224, weight 2, standby, with TLS, shared key; agg-2 at ..."
std::string describe_nodes(const ForwardOutput *out) {
    std::string text;
    for (const auto &n : out->nodes) {
        if (!text.empty())
            text += "; ";
        text += n->name() + " at " + n->peer();
        if (n->weight() != 1)
            text += ", weight " + std::to_string(n->weight());
        if (n->standby())
            text += ", standby";
        if (n->config().tls)
            text += ", with TLS";
        if (!n->config().shared_key.empty())
            text += ", shared key";
    }
    return text;
}

// The prober's side: opens links with each node's settings and counts failed probes. A
// node is shown up again as soon as its probe succeeds, even while no chunk comes to take
// the link.
bool start_prober(OutputInstance *ins, ForwardOutput *out, std::string *error) {
    auto open = [ins, out](size_t n, int stop_fd, LinkFault *fault) {
        const ForwardNode &node = *out->nodes[n];
        auto link = std::make_unique<Link>();
        if (!open_link(*link, node.config(), node.tls(), stop_fd, fault))
            return std::unique_ptr<Link>();
        if (node.metrics)
            node.metrics->set_up(true);
        plg_log(ins, LogLevel::Info, FWD_MSG_NODE_UP, node.name().c_str(), node.peer().c_str());
        return link;
    };
    auto failed = [ins, out](size_t n, const LinkFault &fault) {
        const ForwardNode &node = *out->nodes[n];
        if (node.metrics)
            engine::bump(node.metrics->errors);
        plg_log(ins, LogLevel::Debug, FWD_MSG_PROBE_FAILED, node.name().c_str(),
                node.peer().c_str(), fault.error.c_str());
    };
    out->prober = std::make_unique<NodeProber>(out->nodes.size(), open, failed, ins->abort_fd);
    return out->prober->start(error);
}

int forward_init(OutputInstance *ins) {
    auto out = std::make_unique<ForwardOutput>();
    std::string error;
    if (!load_forward_config(*ins, &out->config, &error) || !make_nodes(out.get(), &error)) {
        plg_log(ins, LogLevel::Error, FWD_MSG_INIT_FAILED, error.c_str());
        return -1;
    }
    const ForwardConfig &c = out->config;
    std::vector<NodeBalancer::Node> weights;
    for (const auto &n : out->nodes)
        weights.push_back({n->weight(), n->standby()});
    out->balancer = NodeBalancer(std::move(weights));
    out->up.assign(out->nodes.size(), true);
    if (out->several()) {
        for (const auto &n : out->nodes)
            n->metrics = &ins->add_node(n->name(), n->peer(), n->weight(), n->standby());
        if (!start_prober(ins, out.get(), &error)) {
            plg_log(ins, LogLevel::Error, FWD_MSG_INIT_FAILED, error.c_str());
            return -1;
        }
    }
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
    if (out->several())
        plg_log(ins, LogLevel::Info, FWD_MSG_FORWARDING_UPSTREAM, out->upstream.c_str(),
                describe_nodes(out.get()).c_str(), c.require_ack ? ", acks" : "",
                c.compress_gzip ? ", gzip" : "");
    else
        plg_log(ins, LogLevel::Info, FWD_MSG_FORWARDING, c.peer().c_str(), c.tls ? " with TLS" : "",
                c.shared_key.empty() ? "" : ", shared key", c.require_ack ? ", acks" : "",
                c.compress_gzip ? ", gzip" : "");
    ins->context = out.release();
    return 0;
}

void forward_window(OutputInstance *ins, engine::FlushFeed &feed) {
    Window window(ins, static_cast<ForwardOutput *>(ins->context), feed);
    try {
        window.run();
    } catch (const std::bad_alloc &) {
        window.abandon();
        throw; // the engine logs it and waits a moment before the retry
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
    auto *out = static_cast<ForwardOutput *>(ins->context);
    if (out && out->prober)
        out->prober->stop();
    delete out;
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
