// The engine's monitoring over HTTP (service HTTP_Server): build information, uptime,
// health and the counters, as JSON and in the Prometheus text format 0.0.4, with the
// endpoint paths, JSON keys and metric names that existing dashboards and scrapers of
// this engine interface expect.
//
// The server runs on a thread of libmicrohttpd's own. Each request reads the figures
// through the snapshot function the engine gives it, which only loads relaxed atomics,
// so a scrape never takes a lock that the event loop or an output holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace engine {

struct InputFigures {
    std::string name; // "<plugin>.<n>"
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t buffered_bytes = 0; // what Mem_Buf_Limit bounds
};

// One receiver of an output that spreads its chunks over several (NodeMetrics).
struct NodeFigures {
    std::string name;
    uint64_t proc_chunks = 0;
    uint64_t proc_records = 0;
    uint64_t proc_bytes = 0;
    uint64_t errors = 0;
    uint64_t failed_over = 0;
    bool up = true;
    unsigned weight = 1;
    bool standby = false;
};

struct OutputFigures {
    std::string name;
    uint64_t proc_records = 0;
    uint64_t proc_bytes = 0;
    uint64_t errors = 0;
    uint64_t retries = 0;
    uint64_t retries_failed = 0;
    uint64_t dropped_records = 0;
    uint64_t retried_records = 0;
    uint64_t buffered_bytes = 0;
    uint64_t buffered_chunks = 0;
    bool failing = false;           // its latest hand-over failed
    std::vector<NodeFigures> nodes; // empty for an output with one receiver
};

struct Snapshot {
    std::vector<InputFigures> inputs;
    std::vector<OutputFigures> outputs;
};

// The bodies of the endpoints.
std::string build_info_json();
std::string uptime_json(long long seconds);
std::string metrics_json(const Snapshot &s);
std::string metrics_prometheus(const Snapshot &s, long long uptime_seconds);

class MonitorServer {
  public:
    using Source = std::function<Snapshot()>;

    // Listens on listen (an address or host name) and port (0: any free port) and serves
    // from its own thread. NULL after logging why when it cannot.
    static std::unique_ptr<MonitorServer> start(const std::string &listen, long long port,
                                                Source source);
    ~MonitorServer();
    MonitorServer(const MonitorServer &) = delete;
    MonitorServer &operator=(const MonitorServer &) = delete;

    unsigned port() const { return port_; }

    struct Response {
        unsigned status;
        const char *content_type;
        std::string body;
    };
    // The answer to a GET of path.
    Response respond(const std::string &path) const;

  private:
    explicit MonitorServer(Source source);

    Source source_;
    std::chrono::steady_clock::time_point started_;
    MHD_Daemon *daemon_ = nullptr;
    unsigned port_ = 0;
};

} // namespace engine
