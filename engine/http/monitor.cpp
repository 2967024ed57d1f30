/*
 * Builds the bodies of the monitoring endpoints from a Snapshot and serves them with
 * libmicrohttpd. start resolves the listen address and starts a daemon whose callback, on_request,
 * gets the server as its closure and answers GET and HEAD through respond. respond routes by exact
 * path and asks the source for a fresh Snapshot for the metrics and health paths. JSON keys come
 * out in insertion order through ordered_json. The Prometheus text is built family by family, one
 * HELP and TYPE block per metric with a sample per input, output or node.
 */
#include "engine/http/monitor.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "engine/http/monitor_messages.h"
#include "engine/plugin_api.h"

namespace engine {

using nlohmann::ordered_json;

// The flags are a constant list; version, edition and flags are nested under one "fluent-bit" key.
std::string build_info_json() {
    ordered_json flags = ordered_json::array(
        {"FLB_HAVE_HTTP_SERVER", "FLB_HAVE_METRICS", "FLB_HAVE_TLS", "FLB_HAVE_ZLIB"});
    ordered_json info = {{"version", PV_ENGINE_VERSION}, {"edition", "pvengine"}, {"flags", flags}};
    return ordered_json{{"fluent-bit", info}}.dump();
}

// Whole units come from division and remainder: 90061 seconds gives 1 day, 25 % 24 = 1 hour, 1501
// % 60 = 1 minute and 1 second.
std::string uptime_json(long long seconds) {
    std::string human =
        format_text("running for %lld days, %lld hours, %lld minutes and %lld seconds",
                    seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return ordered_json{{"uptime_sec", seconds}, {"uptime_hr", human}}.dump();
}

std::string metrics_json(const Snapshot &s) {
    // Both start as empty objects, so a snapshot without inputs or outputs still yields {} rather
    // than null. A repeated name keeps only the later entry's figures.
    ordered_json inputs = ordered_json::object(), outputs = ordered_json::object();
    for (const InputFigures &in : s.inputs)
        inputs[in.name] = {{"records", in.records}, {"bytes", in.bytes}};
    for (const OutputFigures &out : s.outputs) {
        // A reference into outputs, so the nodes added below land in the same object.
        ordered_json &o = outputs[out.name];
        o = {{"proc_records", out.proc_records},
             {"proc_bytes", out.proc_bytes},
             {"errors", out.errors},
             {"retries", out.retries},
             {"retries_failed", out.retries_failed},
             {"dropped_records", out.dropped_records},
             {"retried_records", out.retried_records}};
        // Only an output with an Upstream has nodes; the others keep their object as it was.
        if (out.nodes.empty())
            continue;
        // Nodes are keyed by name like the outputs. up and standby come out as JSON booleans, not
        // 1 and 0.
        ordered_json nodes = ordered_json::object();
        for (const NodeFigures &node : out.nodes)
            nodes[node.name] = {
                {"proc_chunks", node.proc_chunks}, {"proc_records", node.proc_records},
                {"proc_bytes", node.proc_bytes},   {"errors", node.errors},
                {"failed_over", node.failed_over}, {"up", node.up},
                {"weight", node.weight},           {"standby", node.standby}};
        o["nodes"] = std::move(nodes);
    }
    return ordered_json{{"input", inputs}, {"output", outputs}}.dump();
}

namespace {

// A label value in the text format: backslash, double quote and line feed escaped.
std::string label(const std::string &value) {
    // Each backslash or double quote gets a backslash before it, and a line feed becomes the two
    // characters backslash and n: a"b gives a\"b.
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// A node of an output, as one row of the upstream families.
struct NodeRow {
    // Both point into the Snapshot being rendered, so a row is valid only while that snapshot
    // lives.
    const OutputFigures *output;
    const NodeFigures *node;
};

// The labels of a sample: the instance's name, and for a node its name beside it.
template <typename Figures> std::string labels(const Figures &instance) {
    // Serves InputFigures and OutputFigures. For a NodeRow, the non-template overload below wins
    // as an equally exact match.
    return format_text("name=\"%s\"", label(instance.name).c_str());
}
std::string labels(const NodeRow &row) {
    return format_text("name=\"%s\",node=\"%s\"", label(row.output->name).c_str(),
                       label(row.node->name).c_str());
}

// One metric family: its HELP and TYPE lines, then a sample per row. value is a member
// pointer of Row or a function of a row.
template <typename Row, typename Value>
void family(std::string &text, const char *name, const char *type, const char *help,
            const std::vector<Row> &rows, Value value) {
    // E.g. one input cpu.0 with 12 records gives fluentbit_input_records_total{name="cpu.0"} 12
    // after the two header lines. With no rows, only the header lines are written.
    text += format_text("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    // std::invoke accepts either a member pointer or a callable. The cast makes every value fit
    // %llu.
    for (const Row &row : rows)
        text += format_text("%s{%s} %llu\n", name, labels(row).c_str(),
                            static_cast<unsigned long long>(std::invoke(value, row)));
}

// A counter of a node's figures, as the value of a NodeRow.
auto of_node(uint64_t NodeFigures::*field) {
    // Captures the member pointer by value, so the lambda stays usable after this call returns.
    return [field](const NodeRow &row) { return row.node->*field; };
}

} // namespace

std::string metrics_prometheus(const Snapshot &s, long long uptime_seconds) {
    std::string text;
    // Uptime is written by hand because it has no labels and is a signed value, which does not fit
    // family's %llu.
    text += format_text("# HELP fluentbit_uptime Seconds since the engine started.\n"
                        "# TYPE fluentbit_uptime counter\nfluentbit_uptime %lld\n",
                        uptime_seconds);
    // Input families come first, then output families, each in a fixed order. A family with no
    // rows still gets its HELP and TYPE lines.
    const auto &in = s.inputs;
    family(text, "fluentbit_input_records_total", "counter", "Records the input took in.", in,
           &InputFigures::records);
    family(text, "fluentbit_input_bytes_total", "counter",
           "Bytes of the records the input took in.", in, &InputFigures::bytes);
    family(text, "fluentbit_input_buffered_bytes", "gauge",
           "Bytes the input holds in memory (what Mem_Buf_Limit bounds).", in,
           &InputFigures::buffered_bytes);
    const auto &out = s.outputs;
    family(text, "fluentbit_output_proc_records_total", "counter", "Records the output delivered.",
           out, &OutputFigures::proc_records);
    family(text, "fluentbit_output_proc_bytes_total", "counter",
           "Bytes of the records the output delivered.", out, &OutputFigures::proc_bytes);
    family(text, "fluentbit_output_errors_total", "counter",
           "Hand-overs of a chunk to the output that failed.", out, &OutputFigures::errors);
    family(text, "fluentbit_output_retries_total", "counter", "Retries of a chunk scheduled.", out,
           &OutputFigures::retries);
    family(text, "fluentbit_output_retries_failed_total", "counter",
           "Chunks dropped because they reached Retry_Limit.", out, &OutputFigures::retries_failed);
    family(text, "fluentbit_output_dropped_records_total", "counter",
           "Records dropped: refused, Retry_Limit reached, or not delivered within Grace.", out,
           &OutputFigures::dropped_records);
    family(text, "fluentbit_output_retried_records_total", "counter",
           "Records of the chunks scheduled for a retry, counted at each retry.", out,
           &OutputFigures::retried_records);
    family(text, "fluentbit_output_buffered_bytes", "gauge",
           "Bytes of the chunks routed to the output and not yet delivered or dropped.", out,
           &OutputFigures::buffered_bytes);
    family(text, "fluentbit_output_buffered_chunks", "gauge",
           "Chunks routed to the output and not yet delivered or dropped.", out,
           &OutputFigures::buffered_chunks);

    // One row per node of every output, in output order then node order. Each row points back to
    // its output for the name label.
    std::vector<NodeRow> nodes;
    for (const OutputFigures &o : out)
        for (const NodeFigures &node : o.nodes)
            nodes.push_back({&o, &node});
    if (nodes.empty())
        return text; // no output has an Upstream: no upstream families at all
    family(text, "fluentbit_output_upstream_proc_chunks_total", "counter",
           "Chunks the node delivered (acknowledged, or written without acks).", nodes,
           of_node(&NodeFigures::proc_chunks));
    family(text, "fluentbit_output_upstream_proc_records_total", "counter",
           "Records of the chunks the node delivered.", nodes, of_node(&NodeFigures::proc_records));
    family(text, "fluentbit_output_upstream_proc_bytes_total", "counter",
           "Bytes of the chunks the node delivered.", nodes, of_node(&NodeFigures::proc_bytes));
    family(text, "fluentbit_output_upstream_errors_total", "counter",
           "Failed connects, handshakes, writes, ack waits and probes of the node.", nodes,
           of_node(&NodeFigures::errors));
    family(text, "fluentbit_output_upstream_failed_over_total", "counter",
           "Chunks moved from the node to another when it failed.", nodes,
           of_node(&NodeFigures::failed_over));
    // up is a bool, turned into 1 or 0 for the numeric sample.
    family(text, "fluentbit_output_upstream_up", "gauge", "1 while the node is up, 0 while down.",
           nodes, [](const NodeRow &row) { return row.node->up ? 1u : 0u; });
    return text;
}

// started_ is the base of every uptime; steady_clock keeps it unaffected by changes to the wall
// clock.
MonitorServer::MonitorServer(Source source)
    : source_(std::move(source)), started_(std::chrono::steady_clock::now()) {}

// Stopping the daemon here means no callback runs with a closure that points to a freed server. A
// server that failed to start has no daemon to stop.
MonitorServer::~MonitorServer() {
    if (daemon_)
        MHD_stop_daemon(daemon_);
}

MonitorServer::Response MonitorServer::respond(const std::string &path) const {
    static const char *const json = "application/json";
    // Computed per request and truncated to whole seconds, e.g. 2.9 s gives 2.
    long long up = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - started_)
                       .count();
    // Paths must match exactly: "/api/v1/uptime/" with a trailing slash gets 404.
    if (path == "/")
        return {200, json, build_info_json()};
    if (path == "/api/v1/uptime")
        return {200, json, uptime_json(up)};
    if (path == "/api/v1/metrics")
        return {200, json, metrics_json(source_())};
    if (path == "/api/v1/metrics/prometheus")
        return {200, "text/plain; version=0.0.4", metrics_prometheus(source_(), up)};
    // Any output whose latest hand-over failed makes the whole check answer 500. With no outputs
    // at all, the answer is ok.
    if (path == "/api/v1/health") {
        Snapshot s = source_();
        for (const OutputFigures &out : s.outputs)
            if (out.failing)
                return {500, "text/plain", "error"};
        return {200, "text/plain", "ok"};
    }
    return {404, "text/plain", "not found"};
}

namespace {

// libmicrohttpd's request callback: every request is answered at its first call, since
// only bodiless GET and HEAD requests are served.
MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url, const char *method,
                      const char *, const char *, size_t *, void **) {
    // Building a body allocates and may throw; the try keeps any exception from crossing into
    // libmicrohttpd's C code.
    try {
        MonitorServer::Response r{405, "text/plain", "method not allowed"};
        // Other methods keep the 405 answer set just above.
        if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0)
            r = static_cast<const MonitorServer *>(cls)->respond(url);
        MHD_Response *response =
            MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type);
        MHD_Result queued = MHD_queue_response(connection, r.status, response);
        // MHD_queue_response keeps its own reference, so releasing ours here lets the response be
        // freed once it is sent.
        MHD_destroy_response(response);
        return queued;
    } catch (...) {
        return MHD_NO; // libmicrohttpd then closes the connection
    }
}

// Frees the resolved list on every return from start, successful or not.
struct AddrInfo {
    addrinfo *list = nullptr;
    ~AddrInfo() {
        if (list)
            freeaddrinfo(list);
    }
};

} // namespace

std::unique_ptr<MonitorServer> MonitorServer::start(const std::string &listen, long long port,
                                                    Source source) {
    addrinfo hints{};
    // Either address family is accepted; only the first address getaddrinfo returns is used below.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    AddrInfo ai;
    // Port 0 becomes the service "0", which asks for any free port.
    std::string service = std::to_string(port);
    int rc = getaddrinfo(listen.c_str(), service.c_str(), &hints, &ai.list);
    if (rc != 0 || !ai.list) {
        log(LogLevel::Error, PV_MSG_HTTP_BAD_LISTEN, listen.c_str(),
            rc != 0 ? gai_strerror(rc) : "no address");
        return nullptr;
    }
    // Uses new rather than make_unique because the constructor is private.
    std::unique_ptr<MonitorServer> server(new MonitorServer(std::move(source)));
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    // The IPv6 flag is added only when the first result is IPv6, e.g. for "::1".
    if (ai.list->ai_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    // The server itself is the callback's closure, so it must outlive the daemon. The daemon
    // allows at most 16 connections and closes each after 10 seconds idle.
    server->daemon_ =
        MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, server.get(),
                         MHD_OPTION_SOCK_ADDR, ai.list->ai_addr, MHD_OPTION_CONNECTION_LIMIT, 16u,
                         MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    // Returning drops server with daemon_ null, so its destructor skips MHD_stop_daemon.
    if (!server->daemon_) {
        log(LogLevel::Error, PV_MSG_HTTP_NOT_STARTED, listen.c_str(), port);
        return nullptr;
    }
    // This is the port actually bound, which differs from port when port is 0. The requested port
    // stands in if the daemon cannot report it.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
    server->port_ = info ? info->port : static_cast<unsigned>(port);
    log(LogLevel::Info, PV_MSG_HTTP_LISTENING, listen.c_str(), server->port_);
    return server;
}

} // namespace engine
