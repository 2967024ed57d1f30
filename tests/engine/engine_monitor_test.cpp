// Monitoring over HTTP (service HTTP_Server), checked from outside with curl against a
// running engine whose "forward" output delivers to a real FluentServer receiver: the
// counters equal what was sent and delivered, retries and drops after a receiver outage
// match the log, the Prometheus text passes python3-prometheus-client's parser, and the
// server listens on loopback unless told otherwise.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <map>

#include <nlohmann/json.hpp>

#include "engine_test_support.h"
#include "monitor_client.h"
#include "tests/fixture/forward_receiver.h"
#include "tools/testkit/loopback_tcp.h"

using namespace enginetest;
using json = nlohmann::json;

namespace {

// Builds n entries, each a two-element array of the integer time 1000+i and a record made from
// prefix and i. For example, records(2, "a-") holds 1000 with "a-0" and 1001 with "a-1".
std::string records(int n, const char *prefix) {
    Pack p;
    for (int i = 0; i < n; ++i)
        p.array(2).uint(1000 + i).record(prefix + std::to_string(i));
    return p.bytes();
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search restarts one character after each match, so overlapping matches are counted: "aa"
    // occurs 3 times in "aaaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// An engine with raw_msgpack in, forward out to a receiver port and monitoring on.
class Monitoring : public ::testing::Test {
  protected:
    // Configures the forward output; more service pairs go in before the start.
    void configure(int receiver_port, const char *retry_limit) {
        // A fatal ASSERT here returns only from configure, not from the test. The caller goes on,
        // and the test is already marked as failed.
        out_ = engine_.add_output("forward");
        ASSERT_GE(out_, 0);
        std::string port = std::to_string(receiver_port);
        ASSERT_EQ(flb_output_set(engine_.ctx(), out_, "Host", "127.0.0.1", "Port", port.c_str(),
                                 "Require_ack_response", "on", "Retry_Limit", retry_limit, NULL),
                  0);
        // HTTP_Port 0 lets the server pick a free port, which is why start has to read the real
        // port back afterwards.
        ASSERT_EQ(flb_service_set(engine_.ctx(), "HTTP_Server", "On", "HTTP_Port", "0", NULL), 0);
    }
    // Starts the engine and finds the monitoring port in its log line.
    void start() {
        MonitorAddress at = start_monitored(engine_);
        listen_ = at.listen;
        port_ = at.port;
        ASSERT_GT(port_, 0);
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // parse with exceptions turned off returns a discarded value for a body that is not JSON. A
    // bad reply therefore shows up as a mismatch instead of a thrown exception.
    json get_json(const std::string &path) {
        HttpReply r = curl(url(path));
        EXPECT_EQ(r.code, 200) << path;
        return json::parse(r.body, nullptr, false);
    }
    // Outputs are keyed by plugin name and instance number, so the first forward output is
    // forward.0.
    json output_metrics() { return get_json("/api/v1/metrics")["output"]["forward.0"]; }
    void send(const std::string &buffer) {
        // The batch is handed to the engine's raw_msgpack socket. It must be acknowledged as
        // accepted before the test relies on the records.
        auto a = client_.ring(engine_.path(), buffer);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->status, RAW_MSGPACK_ACCEPTED);
    }

    TestEngine engine_;
    DoorbellClient client_;
    // out_ stays -1 until configure runs, and port_ stays -1 until start runs.
    int out_ = -1;
    std::string listen_;
    int port_ = -1;
};

TEST_F(Monitoring, CountersEqualWhatWasSentAndDelivered) {
    testhost::ForwardReceiver receiver(0);
    ASSERT_TRUE(receiver.listening());
    configure(receiver.port(), "no_limits");
    start();
    send(records(10, "a-"));
    send(records(20, "b-"));
    send(records(30, "c-"));
    // The receiver has all 60 records (10 + 20 + 30), but the counters may lag behind delivery, so
    // they are polled until proc_records reaches 60.
    EXPECT_EQ(receiver.wait_for(60).size(), 60u);
    ASSERT_TRUE(eventually([&] { return output_metrics()["proc_records"] == 60; }));

    json m = get_json("/api/v1/metrics");
    pv_output_counters_t c{};
    ASSERT_EQ(pv_engine_output_counters(engine_.ctx(), out_, &c), 0);
    // A record takes 21 bytes in the chunk layout, [time, {"msg": "x-NN"}] with the
    // EventTime's 10, and one less with a one-digit number (30 of the 60 here).
    uint64_t bytes = 60 * 21 - 30;
    // The whole document is compared, so any extra key, such as a nodes entry for this
    // single-receiver output, fails the test.
    EXPECT_EQ(m, json::parse(R"({"input": {"raw_msgpack.0": {"records": 60, "bytes": )" +
                             std::to_string(bytes) + R"(}}, "output": {"forward.0": {
                              "proc_records": 60, "proc_bytes": )" +
                             std::to_string(bytes) + R"(, "errors": 0, "retries": 0,
                              "retries_failed": 0, "dropped_records": 0,
                              "retried_records": 0}}})"));
    // The library's own counters must agree with what the HTTP view reports.
    EXPECT_EQ(c.records_accepted, 60u);
    EXPECT_EQ(c.records_delivered, 60u);
    EXPECT_EQ(c.bytes_delivered, bytes);
    EXPECT_EQ(c.records_buffered, 0u);

    HttpReply health = curl(url("/api/v1/health"));
    EXPECT_EQ(health.code, 200);
    EXPECT_EQ(health.body, "ok");
    json info = get_json("/");
    EXPECT_EQ(info["fluent-bit"]["version"], "1.0.0");
    EXPECT_TRUE(info["fluent-bit"]["flags"].is_array());
    json uptime = get_json("/api/v1/uptime");
    EXPECT_TRUE(uptime["uptime_sec"].is_number_unsigned()) << uptime;

    HttpReply text = curl(url("/api/v1/metrics/prometheus"));
    EXPECT_EQ(text.code, 200);
    Scrape s = parse_prometheus(text.body);
    ASSERT_EQ(s.error, "") << text.body;
    // Sample keys take the form family{label values}, as parse_prometheus returns them.
    const std::map<std::string, double> expected = {
        {"fluentbit_input_records_total{raw_msgpack.0}", 60},
        {"fluentbit_input_bytes_total{raw_msgpack.0}", static_cast<double>(bytes)},
        {"fluentbit_input_buffered_bytes{raw_msgpack.0}", 0},
        {"fluentbit_output_proc_records_total{forward.0}", 60},
        {"fluentbit_output_proc_bytes_total{forward.0}", static_cast<double>(bytes)},
        {"fluentbit_output_errors_total{forward.0}", 0},
        {"fluentbit_output_retries_total{forward.0}", 0},
        {"fluentbit_output_retries_failed_total{forward.0}", 0},
        {"fluentbit_output_dropped_records_total{forward.0}", 0},
        {"fluentbit_output_retried_records_total{forward.0}", 0},
        {"fluentbit_output_buffered_bytes{forward.0}", 0},
        {"fluentbit_output_buffered_chunks{forward.0}", 0},
    };
    for (const auto &[sample, value] : expected) {
        ASSERT_TRUE(s.samples.count(sample)) << sample << "\n" << text.body;
        EXPECT_EQ(s.samples[sample], value) << sample;
    }
    // The parser names the family fluentbit_uptime (its sample gets the counter's _total).
    EXPECT_EQ(s.types["fluentbit_uptime"], "counter") << text.body;
    EXPECT_EQ(s.types["fluentbit_output_proc_records"], "counter");
    EXPECT_EQ(s.types["fluentbit_output_buffered_chunks"], "gauge");
    // An output with one receiver has no nodes (its JSON above has no "nodes" either).
    EXPECT_EQ(text.body.find("fluentbit_output_upstream_"), std::string::npos) << text.body;
}

TEST_F(Monitoring, RetriesAndDropsAfterAReceiverOutageMatchTheLog) {
    testhost::ForwardReceiver receiver(0);
    int receiver_port = receiver.port();
    // The receiver binds port 0 to obtain a free port, then stops, so nothing listens there when
    // the engine starts.
    ASSERT_GT(receiver_port, 0);
    receiver.stop(); // down from the start
    configure(receiver_port, "1");
    start();
    FdCapture err(2, FdCapture::Echo::on_stop);
    send(records(5, "lost-"));
    // The first attempt fails, its retry a second later too, and the chunk is dropped.
    ASSERT_TRUE(eventually([&] { return output_metrics()["dropped_records"] == 5; }));
    HttpReply unhealthy = curl(url("/api/v1/health"));
    // Once the chunk is dropped, health answers 500 with the body error.
    EXPECT_EQ(unhealthy.code, 500);
    EXPECT_EQ(unhealthy.body, "error");

    // The receiver restarts on the same port, and start returns the port it actually bound.
    ASSERT_EQ(receiver.start({"port=" + std::to_string(receiver_port)}), receiver_port);
    send(records(7, "late-"));
    EXPECT_EQ(receiver.wait_for(7).size(), 7u);
    ASSERT_TRUE(eventually([&] { return output_metrics()["proc_records"] == 7; }));
    std::string log = err.stop();

    json m = output_metrics();
    // Each "retry N" line is one retry; each drop line names its records.
    EXPECT_EQ(m["retries"], count_of(log, "output forward.0: chunk of tag 'raw_msgpack.0' failed, "
                                          "retry "))
        << log;
    EXPECT_EQ(count_of(log, "output forward.0: chunk of tag 'raw_msgpack.0' with 5 records "
                            "dropped: no success after 1 retries"),
              1u)
        << log;
    // "late-N" is 6 characters, 2 more than "x-NN", so each record takes 23 bytes and 7 × 23 =
    // 161. The 2 errors are the failed first attempt and its single retry.
    EXPECT_EQ(m, json::parse(R"({"proc_records": 7, "proc_bytes": 161, "errors": 2, "retries": 1,
                                 "retries_failed": 1, "dropped_records": 5,
                                 "retried_records": 5})"));
    HttpReply healthy = curl(url("/api/v1/health"));
    EXPECT_EQ(healthy.code, 200) << "a delivery since the failure";

    Scrape s = parse_prometheus(curl(url("/api/v1/metrics/prometheus")).body);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.samples["fluentbit_output_dropped_records_total{forward.0}"], 5);
    EXPECT_EQ(s.samples["fluentbit_output_retries_failed_total{forward.0}"], 1);

    pv_output_counters_t c{};
    ASSERT_EQ(pv_engine_output_counters(engine_.ctx(), out_, &c), 0);
    // 12 accepted records are the 5 that were dropped plus the 7 that were delivered.
    EXPECT_EQ(c.records_accepted, 12u);
    EXPECT_EQ(c.records_dropped, 5u);
    EXPECT_EQ(c.records_delivered, 7u);
    EXPECT_EQ(c.records_retried, 5u);
}

TEST_F(Monitoring, AnswersOnlyItsPathsAndReadingMethods) {
    // The free port has no receiver behind it. Monitoring answers regardless of whether any
    // delivery succeeds.
    configure(testhost::free_tcp_port(), "no_limits");
    start();
    struct Case {
        const char *method, *path;
        long code;
    } cases[] = {
        {"GET", "/api/v1/nothing", 404},  {"GET", "/api/v1/metrics/", 404},
        {"POST", "/api/v1/metrics", 405}, {"DELETE", "/", 405},
        {"HEAD", "/api/v1/uptime", 200},
    };
    for (const Case &c : cases) {
        HttpReply r = curl(url(c.path), c.method);
        // A curl status of 0 means the transfer itself completed, so the HTTP code is what
        // separates the cases.
        EXPECT_EQ(r.curl_status, 0) << c.method << " " << c.path;
        EXPECT_EQ(r.code, c.code) << c.method << " " << c.path;
    }
}

// The local address of the TCP socket listening on port, from /proc/net/tcp (hex, as the
// kernel writes it: 0100007F is 127.0.0.1); empty when there is none.
std::string listening_address(int port) {
    // Only the IPv4 table is read, so a listener bound only to IPv6 would not be found.
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    // The first line of the table is a header and is skipped.
    std::getline(table, line);
    char wanted[8];
    // The port is written as four uppercase hex digits, for example 2020 becomes 07E4. The buffer
    // holds those four digits plus the NUL.
    snprintf(wanted, sizeof wanted, "%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is the kernel's listening state. A local field is 13 characters: 8 hex digits
        // of address, a colon, then 4 of port.
        if (state == "0A" && local.size() == 13 && local.substr(9) == wanted)
            return local.substr(0, 8);
    }
    return "";
}

// An IPv4 address of this machine that is not loopback; empty when it has none.
std::string outside_address() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    std::string found;
    // The loop stops at the first IPv4 address found that does not begin with 127.
    for (ifaddrs *a = list; a && found.empty(); a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            auto *in = reinterpret_cast<sockaddr_in *>(a->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            if (strncmp(text, "127.", 4) != 0)
                found = text;
        }
    freeifaddrs(list);
    return found;
}

TEST_F(Monitoring, ListensOnLoopbackByDefault) {
    configure(testhost::free_tcp_port(), "no_limits");
    start();
    EXPECT_EQ(listen_, "127.0.0.1");
    EXPECT_EQ(listening_address(port_), "0100007F");
    EXPECT_EQ(curl(url("/api/v1/health")).code, 200);
    std::string outside = outside_address();
    if (!outside.empty()) {
        HttpReply r = curl("http://" + outside + ":" + std::to_string(port_) + "/");
        // Curl status 7 means it could not connect. The check is skipped on a machine with only
        // loopback addresses.
        EXPECT_EQ(r.curl_status, 7) << "connection refused on " << outside;
    }
}

TEST_F(Monitoring, ListensOnEveryInterfaceWhenToldTo) {
    configure(testhost::free_tcp_port(), "no_limits");
    ASSERT_EQ(flb_service_set(engine_.ctx(), "HTTP_Listen", "0.0.0.0", NULL), 0);
    start();
    EXPECT_EQ(listening_address(port_), "00000000");
    EXPECT_EQ(curl(url("/api/v1/health")).code, 200);
}

TEST(MonitoringSettings, RefusesValuesOutOfRange) {
    struct Case {
        const char *key, *value;
    } cases[] = {
        {"HTTP_Port", "65536"}, {"HTTP_Port", "-1"},      {"HTTP_Port", "20x"},
        {"HTTP_Listen", ""},    {"HTTP_Server", "maybe"},
    };
    // Each row gets its own context. Every refusal returns exactly -1 and logs the key and value
    // under service:.
    for (const Case &c : cases) {
        flb_ctx_t *ctx = flb_create();
        FdCapture err(2);
        EXPECT_EQ(flb_service_set(ctx, c.key, c.value, NULL), -1) << c.key << "=" << c.value;
        std::string log = err.stop();
        EXPECT_NE(
            log.find(std::string("service: invalid value '") + c.key + "' = '" + c.value + "'"),
            std::string::npos)
            << log;
        flb_destroy(ctx);
    }
}

TEST(MonitoringSettings, StartFailsWhenThePortIsTaken) {
    uint16_t taken = 0;
    // The held socket keeps the loopback port busy, so the engine's HTTP server cannot bind to it
    // and start must fail.
    int holder = testhost::listen_loopback_tcp(1, &taken);
    ASSERT_GE(holder, 0);
    TestEngine engine;
    ASSERT_GE(engine.add_output("null"), 0);
    std::string port = std::to_string(taken);
    ASSERT_EQ(flb_service_set(engine.ctx(), "HTTP_Server", "on", "HTTP_Port", port.c_str(), NULL),
              0);
    FdCapture err(2);
    EXPECT_FALSE(engine.start());
    std::string log = err.stop();
    EXPECT_NE(log.find("[engine] [error] http_server: cannot listen on 127.0.0.1 port " + port),
              std::string::npos)
        << log;
    // The port is released only after the engine's error message has been checked.
    close(holder);
}

} // namespace
