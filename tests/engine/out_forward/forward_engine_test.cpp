// The forward output inside the engine, end to end: buffers go in through the doorbell of
// the "raw_msgpack" input (flb_* interface), records come out at the FluentServer
// receiver, across a receiver that is late or restarts.
#include <sys/un.h>

#include "engine/include/pv_engine.h"
#include "engine/include/raw_msgpack_wire.h"
#include "tests/engine/out_forward/forward_fixture.h"

namespace fwdtest {
namespace {

using testhost::FdCapture;
using testhost::Watchdog;

class ForwardEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        server_path_ = dir_.file("in.sock");
        input_data_.server_path = server_path_.c_str();
    }
    void TearDown() override {
        if (ctx_) {
            flb_stop(ctx_);
            flb_destroy(ctx_);
        }
    }
    // An engine with raw_msgpack in and forward out to `port`, acks on.
    void start_engine(int port) {
        ctx_ = flb_create();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(flb_service_set(ctx_, "Flush", "0.1", "Grace", "5", nullptr), 0);
        int in = flb_input(ctx_, "raw_msgpack", &input_data_);
        ASSERT_GE(in, 0);
        ASSERT_EQ(flb_input_set(ctx_, in, "tag", "e2e.records", nullptr), 0);
        int out = flb_output(ctx_, "forward", nullptr);
        ASSERT_GE(out, 0);
        std::string p = std::to_string(port);
        ASSERT_EQ(flb_output_set(ctx_, out, "Host", "127.0.0.1", "Port", p.c_str(), "match",
                                 "e2e.records", "Require_ack_response", "on", "Retry_Limit",
                                 "no_limits", "Connect_Timeout", "2", nullptr),
                  0);
        ASSERT_EQ(flb_start(ctx_), 0);
        doorbell_ = std::make_unique<Doorbell>(dir_.file("client.sock"), server_path_);
    }
    // Buffer of records seq first..first+n-1 as [time, map] events.
    static std::string buffer(int first, int n) { return numbered_chunk("unused", first, n).bytes; }

    // Every seq of 0..total-1 arrived at least once.
    void expect_all_arrived(int total) {
        std::vector<json> ev;
        ASSERT_TRUE(wait_until([&] {
            return (ev = read_events(dir_.file("events.jsonl"))).size() >= size_t(total);
        })) << "receiver got "
            << ev.size() << " of " << total;
        std::vector<int> seen(total, 0);
        for (auto &e : ev) {
            EXPECT_EQ(e["tag"], "e2e.records");
            ++seen.at(e["record"]["seq"].get<size_t>());
        }
        for (int i = 0; i < total; ++i)
            EXPECT_GE(seen[i], 1) << "record " << i << " lost";
    }

    TempDir dir_;
    std::string server_path_;
    raw_input_data_t input_data_{};
    flb_ctx_t *ctx_ = nullptr;
    std::unique_ptr<Doorbell> doorbell_;
    Receiver receiver_;
};

TEST_F(ForwardEngine, ReceiverDownAtStartAndUpThreeSecondsLaterLosesNothing) {
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    start_engine(port);
    for (int b = 0; b < 10; ++b)
        ASSERT_EQ(doorbell_->ring(buffer(b * 50, 50)), RAW_MSGPACK_ACCEPTED);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the receiver is late on purpose
    ASSERT_EQ(receiver_.start(receiver_args(dir_.file("events.jsonl"), port)), port);
    expect_all_arrived(500);
}

TEST_F(ForwardEngine, ReceiverKilledAndRestartedMidStreamWithAcksLosesNothing) {
    int port = receiver_.start(receiver_args(dir_.file("events.jsonl")));
    ASSERT_GT(port, 0);
    start_engine(port);
    constexpr int kBuffers = 30, kPer = 40;
    for (int b = 0; b < kBuffers; ++b) {
        if (b == 10 || b == 20) {
            receiver_.stop();
            ASSERT_EQ(doorbell_->ring(buffer(b * kPer, kPer)), RAW_MSGPACK_ACCEPTED);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(300)); // flushes meet a dead receiver
            ASSERT_EQ(receiver_.start(receiver_args(dir_.file("events.jsonl"), port)), port);
            continue;
        }
        ASSERT_EQ(doorbell_->ring(buffer(b * kPer, kPer)), RAW_MSGPACK_ACCEPTED);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    expect_all_arrived(kBuffers * kPer);
}

// Chunks pile up while the receiver is down (one per flush tick); once it is up they go
// out four at a time before their acks (Max_Chunks_In_Flight 4 is the default), and
// every record arrives once, in order.
TEST_F(ForwardEngine, ChunksInFlightArriveOnceAndInOrder) {
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    start_engine(port);
    constexpr int kBuffers = 12, kPer = 30;
    for (int b = 0; b < kBuffers; ++b) {
        ASSERT_EQ(doorbell_->ring(buffer(b * kPer, kPer)), RAW_MSGPACK_ACCEPTED);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(150)); // a flush tick between buffers: one chunk each
    }
    ASSERT_EQ(receiver_.start(receiver_args(dir_.file("events.jsonl"), port)), port);
    expect_all_arrived(kBuffers * kPer);
    std::vector<json> ev = read_events(dir_.file("events.jsonl"));
    ASSERT_EQ(ev.size(), size_t(kBuffers * kPer));
    for (size_t i = 0; i < ev.size(); ++i)
        EXPECT_EQ(ev[i]["record"]["seq"], i);
}

// At stop, what is buffered goes out within Grace.
TEST_F(ForwardEngine, StopFlushesWhatIsBuffered) {
    int port = receiver_.start(receiver_args(dir_.file("events.jsonl")));
    ASSERT_GT(port, 0);
    start_engine(port);
    ASSERT_EQ(doorbell_->ring(buffer(0, 100)), RAW_MSGPACK_ACCEPTED);
    EXPECT_EQ(flb_stop(ctx_), 0);
    expect_all_arrived(100);
}

// The engine asks the plugin about values its types cannot judge.
TEST(ForwardEngineProperties, BadValuesFailTheSet) {
    flb_ctx_t *ctx = flb_create();
    ASSERT_NE(ctx, nullptr);
    int out = flb_output(ctx, "forward", nullptr);
    ASSERT_GE(out, 0);
    const struct {
        const char *key, *value;
        bool ok;
    } cases[] = {
        {"Port", "", true},          {"Port", "24224", true},
        {"Port", "0", false},        {"Port", "65536", false},
        {"Port", "http", false},     {"Host", "", true},
        {"Compress", "gzip", true},  {"Compress", "brotli", false},
        {"tls.verify", "off", true}, {"tls.verify", "maybe", false},
        {"Ack_Timeout", "0", false}, {"Require_ack_response", "yes", true},
        {"Shared_Key", "k", true},   {"No_Such_Key", "1", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(flb_output_set(ctx, out, c.key, c.value, nullptr) == 0, c.ok)
            << c.key << "=" << c.value;
    flb_destroy(ctx);
}

// A listening socket that would take any connection, and whether one came. The kernel
// queues a connection as soon as the handshake is done, so after the engine is destroyed
// a look at the queue tells without waiting.
class ListeningSocket {
  public:
    ListeningSocket() : fd_(testhost::listen_loopback_tcp(8, &port_)) {}
    ~ListeningSocket() { close(fd_); }
    ListeningSocket(const ListeningSocket &) = delete;
    ListeningSocket &operator=(const ListeningSocket &) = delete;

    int port() const { return port_; }
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

  private:
    uint16_t port_ = 0;
    int fd_;
};

// The lines of text that contain `part`.
std::vector<std::string> lines_with(const std::string &text, const std::string &part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

// A file that does not parse stops flb_start before any node is tried: one error line
// names the file, the line and the reason, and the node that is fine sees no connection.
TEST(ForwardEngineUpstream, AMalformedFileStopsTheStartAndNothingConnects) {
    Watchdog watchdog("malformed upstream file");
    TempDir dir;
    ListeningSocket listener;
    ASSERT_GT(listener.port(), 0);
    const std::string good_node = "[NODE]\n    name up\n    host 127.0.0.1\n    port " +
                                  std::to_string(listener.port()) + "\n";
    const struct {
        const char *what;
        std::string text; // empty: no file at all
        const char *fault;
    } cases[] = {
        {"no such file", "", "line 0: cannot read the file: No such file or directory"},
        {"bad port on the second node",
         "[UPSTREAM]\n    name tier\n" + good_node + "[NODE]\n    name b\n    host h\n    port 0\n",
         "line 10: invalid value 'port' = '0': a port is a number from 1 to 65535"},
        {"unknown key", "[UPSTREAM]\n    name tier\n" + good_node + "    Retry_Limit 3\n",
         "line 7: unknown key 'Retry_Limit'"},
        {"no node", "[UPSTREAM]\n    name tier\n", "line 0: no [NODE] section"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("tier.conf");
        unlink(path.c_str());
        if (!c.text.empty())
            std::ofstream(path) << c.text;
        flb_ctx_t *ctx = flb_create();
        ASSERT_NE(ctx, nullptr);
        const int out = flb_output(ctx, "forward", nullptr);
        ASSERT_GE(out, 0);
        ASSERT_EQ(flb_output_set(ctx, out, "Upstream", path.c_str(), "Require_ack_response", "on",
                                 nullptr),
                  0);
        FdCapture err(2);
        EXPECT_LT(flb_start(ctx), 0);
        flb_destroy(ctx);
        const std::vector<std::string> named = lines_with(err.stop(), "upstream file");
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0],
                  "[engine] [error] output forward.0: upstream file '" + path + "' " + c.fault);
        EXPECT_FALSE(listener.connected());
    }
}

} // namespace
} // namespace fwdtest
