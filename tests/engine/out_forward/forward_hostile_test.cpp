// The forward output against hand-written receivers that answer wrongly: garbage, huge
// declared lengths, deep nesting, silence, hang-ups in the middle of the handshake, acks
// that never come. Each flush must fail cleanly (Retry) within its timeouts, and the
// next flush must work once the receiver behaves.
#include <arpa/inet.h>
#include <msgpack.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "engine/plugins/out_forward/reply_scan.h"
#include "tests/engine/out_forward/forward_fixture.h"
#include "tools/testkit/loopback_tcp.h"

namespace fwdtest {
namespace {

using engine::FlushResult;
using Props = std::vector<std::pair<std::string, std::string>>;

// Reads up to `cap` bytes, waiting at most `ms`; "" on timeout, EOF or error.
std::string read_some(int fd, int ms = 2000, size_t cap = 1 << 16) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return "";
    std::string buf(cap, '\0');
    ssize_t n = recv(fd, buf.data(), cap, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// Reads until the peer is quiet for `quiet_ms` or hangs up: one whole message, however
// many segments it came in.
void read_message_bytes(int fd, int quiet_ms = 200) {
    while (!read_some(fd, quiet_ms).empty()) {
    }
}

// Reads one whole MessagePack message (bounded by the same pre-scan) and decodes it.
bool read_message(int fd, std::string *pending, msgpack_unpacked *out) {
    for (;;) {
        auto s = fwd::scan_stream_object(reinterpret_cast<const uint8_t *>(pending->data()),
                                         pending->size(), 64u << 20, fwd::kMaxEventDepth);
        if (s.status == fwd::ScanStatus::Invalid)
            return false;
        if (s.status == fwd::ScanStatus::Complete) {
            size_t off = 0;
            bool ok =
                msgpack_unpack_next(out, pending->data(), s.length, &off) == MSGPACK_UNPACK_SUCCESS;
            pending->erase(0, s.length);
            return ok;
        }
        std::string more = read_some(fd, 5000);
        if (more.empty())
            return false;
        *pending += more;
    }
}

std::string packed(const std::function<void(msgpack_packer *)> &fill) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    fill(&pk);
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

void pack_str(msgpack_packer *pk, const std::string &s) {
    msgpack_pack_str(pk, s.size());
    msgpack_pack_str_body(pk, s.data(), s.size());
}

std::string helo() {
    return packed([](msgpack_packer *pk) {
        msgpack_pack_array(pk, 2);
        pack_str(pk, "HELO");
        msgpack_pack_map(pk, 3);
        pack_str(pk, "nonce");
        msgpack_pack_bin(pk, 16);
        msgpack_pack_bin_body(pk, "0123456789abcdef", 16);
        pack_str(pk, "auth");
        pack_str(pk, "");
        pack_str(pk, "keepalive");
        msgpack_pack_true(pk);
    });
}

std::string pong(bool ok, const std::string &reason, const std::string &digest) {
    return packed([&](msgpack_packer *pk) {
        msgpack_pack_array(pk, 5);
        pack_str(pk, "PONG");
        ok ? msgpack_pack_true(pk) : msgpack_pack_false(pk);
        pack_str(pk, reason);
        pack_str(pk, "hostile-receiver");
        pack_str(pk, digest);
    });
}

std::string ack_for(const std::string &id) {
    return packed([&](msgpack_packer *pk) {
        msgpack_pack_map(pk, 1);
        pack_str(pk, "ack");
        pack_str(pk, id);
    });
}

// A well-behaved receiver without shared key: reads messages and acks those that ask.
void behave(int fd) {
    std::string pending;
    msgpack_unpacked msg;
    msgpack_unpacked_init(&msg);
    while (read_message(fd, &pending, &msg)) {
        const msgpack_object &o = msg.data;
        if (o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size == 3 &&
            o.via.array.ptr[2].type == MSGPACK_OBJECT_MAP) {
            const msgpack_object_map &m = o.via.array.ptr[2].via.map;
            for (uint32_t i = 0; i < m.size; ++i)
                if (m.ptr[i].key.type == MSGPACK_OBJECT_STR && m.ptr[i].key.via.str.size == 5 &&
                    memcmp(m.ptr[i].key.via.str.ptr, "chunk", 5) == 0)
                    testhost::send_all(fd, ack_for(std::string(m.ptr[i].val.via.str.ptr,
                                                               m.ptr[i].val.via.str.size)));
        }
    }
    msgpack_unpacked_destroy(&msg);
}

// Listens on 127.0.0.1; the first connection gets `hostile`, later ones `behave`.
class ScriptedReceiver {
  public:
    explicit ScriptedReceiver(std::function<void(int)> hostile) : hostile_(std::move(hostile)) {
        uint16_t port = 0;
        listen_fd_ = testhost::listen_loopback_tcp(8, &port);
        if (port)
            port_ = port;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedReceiver() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

  private:
    void serve() {
        int fd;
        while ((fd = testhost::accept_until(listen_fd_, stop_)) >= 0) {
            if (connections_++ == 0)
                hostile_(fd);
            else
                behave(fd);
            close(fd);
        }
    }
    std::function<void(int)> hostile_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Runs a flush on a thread of its own, so that a hang is seen (watchdog) and cut short.
FlushResult flush_with_watchdog(Output &out, const ChunkData &chunk) {
    auto done = std::async(std::launch::async, [&] { return out.flush(chunk); });
    if (done.wait_for(kHangLimit) != std::future_status::ready) {
        ADD_FAILURE() << "flush hung";
        out.abort();
    }
    return done.get();
}

struct Hostile {
    const char *name;
    bool shared_key;
    std::function<void(int)> script;
    const char *error; // part of the log line of the failed flush
};

void after_ping(int fd, const std::string &answer) {
    testhost::send_all(fd, helo());
    read_some(fd);
    testhost::send_all(fd, answer);
    read_some(fd, 3000); // keep the connection until the output gives up
}

const std::vector<Hostile> &hostile_cases() {
    static const std::vector<Hostile> cases = {
        {"text_instead_of_helo", true,
         [](int fd) {
             testhost::send_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
             read_some(fd);
         },
         "the receiver's first message is not a HELO"},
        {"never_used_byte", true,
         [](int fd) {
             testhost::send_all(fd, "\xc1");
             read_some(fd);
         },
         "malformed reply at byte 0: never-used byte 0xc1"},
        {"huge_string_length", true,
         [](int fd) {
             testhost::send_all(fd, std::string("\xdb\xff\xff\xff\xff", 5));
             read_some(fd);
         },
         "declared length beyond the bytes allowed"},
        {"huge_array_count", true,
         [](int fd) {
             testhost::send_all(fd, std::string("\xdd\xff\xff\xff\xff", 5));
             read_some(fd);
         },
         "declared element count beyond the bytes allowed"},
        {"huge_map_inside_helo", true,
         [](int fd) {
             testhost::send_all(fd, std::string("\x92\xa4HELO\xdf\x7f\xff\xff\xff", 11));
             read_some(fd);
         },
         "declared element count beyond the bytes allowed"},
        {"deep_nesting", true,
         [](int fd) {
             testhost::send_all(fd, std::string(100000, '\x91'));
             read_some(fd);
         },
         "nesting too deep"},
        {"helo_of_wrong_shape", true,
         [](int fd) {
             testhost::send_all(fd, packed([](msgpack_packer *pk) {
                                    msgpack_pack_array(pk, 2);
                                    pack_str(pk, "HELO");
                                    msgpack_pack_int(pk, 5);
                                }));
             read_some(fd);
         },
         "not a HELO"},
        {"half_a_helo_then_close", true,
         [](int fd) { testhost::send_all(fd, helo().substr(0, 12)); },
         "no HELO: connection closed by the receiver"},
        {"silence", true, [](int fd) { read_some(fd, 3000); }, "no HELO: timed out"},
        // A reply that grows forever within its declared size: only the handshake's
        // deadline ends it.
        {"endless_trickle", true,
         [](int fd) {
             testhost::send_all(fd, std::string("\xdc\x7f\xff", 3));
             for (int i = 0; i < 300; ++i) {
                 testhost::send_all(fd, std::string(1, '\xc0'));
                 if (!read_some(fd, 10).empty())
                     break;
             }
         },
         "no HELO: timed out"},
        {"close_after_ping", true,
         [](int fd) {
             testhost::send_all(fd, helo());
             read_some(fd);
         },
         "no PONG: connection closed by the receiver"},
        {"garbage_instead_of_pong", true, [](int fd) { after_ping(fd, "\xc1"); },
         "never-used byte 0xc1"},
        {"huge_pong", true, [](int fd) { after_ping(fd, std::string("\xc6\x7f\xff\xff\xff", 5)); },
         "declared length beyond the bytes allowed"},
        {"pong_of_wrong_shape", true, [](int fd) { after_ping(fd, ack_for("x")); },
         "is not a PONG"},
        {"pong_without_proof", true, [](int fd) { after_ping(fd, pong(true, "", "00")); },
         "the receiver's PONG does not prove the shared key"},
        {"pong_refusal", true, [](int fd) { after_ping(fd, pong(false, "go away", "")); },
         "authentication refused by the receiver: go away"},
        {"ack_never_comes", false, [](int fd) { read_message_bytes(fd, 3000); },
         "no ack: timed out"},
        {"ack_of_another_chunk", false,
         [](int fd) {
             read_message_bytes(fd);
             testhost::send_all(fd, ack_for("bm90IHRoaXMgb25l"));
             read_some(fd);
         },
         "the receiver acknowledged another chunk"},
        {"ack_garbage", false,
         [](int fd) {
             read_message_bytes(fd);
             testhost::send_all(fd, "\xc1");
             read_some(fd);
         },
         "never-used byte"},
        {"ack_huge_binary", false,
         [](int fd) {
             read_message_bytes(fd);
             testhost::send_all(fd, std::string("\xc6\xff\xff\xff\xff", 5));
             read_some(fd);
         },
         "declared length beyond the bytes allowed"},
        {"not_an_ack", false,
         [](int fd) {
             read_message_bytes(fd);
             testhost::send_all(fd, helo());
             read_some(fd);
         },
         "the receiver's reply is not an ack"},
        {"close_before_ack", false, [](int fd) { read_message_bytes(fd); },
         "no ack: connection closed by the receiver"},
    };
    return cases;
}

void PrintTo(const Hostile &h, std::ostream *os) {
    *os << h.name;
}

class ForwardHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(ForwardHostile, FailsCleanlyThenRecovers) {
    const Hostile &h = GetParam();
    ScriptedReceiver receiver(h.script);
    ASSERT_GT(receiver.port(), 0);
    Props props = {{"Port", std::to_string(receiver.port())},
                   {"Connect_Timeout", "1"},
                   {"Ack_Timeout", "1"},
                   {"Require_ack_response", "on"}};
    if (h.shared_key)
        props.push_back({"Shared_Key", "key"});
    Output out(props);
    ASSERT_EQ(out.init(), 0);
    ChunkData chunk = numbered_chunk("hostile", 0, 10);
    {
        StderrCapture err;
        EXPECT_EQ(flush_with_watchdog(out, chunk), FlushResult::Retry);
        EXPECT_NE(err.text().find(h.error), std::string::npos) << err.text();
    }
    if (!h.shared_key) {
        // The receiver behaves from its second connection on: the retry goes through.
        EXPECT_EQ(flush_with_watchdog(out, chunk), FlushResult::Ok);
        EXPECT_EQ(receiver.connections(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ForwardHostile, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<Hostile> &i) {
                             return std::string(i.param.name);
                         });

// A receiver that stops reading: the write stalls, and Ack_Timeout ends it.
TEST(ForwardStall, ReceiverThatStopsReadingFailsTheWrite) {
    std::atomic<bool> release{false};
    ScriptedReceiver receiver(
        [&](int) { ASSERT_TRUE(wait_until([&] { return release.load(); })); });
    Output out({{"Port", std::to_string(receiver.port())}, {"Ack_Timeout", "1"}});
    ASSERT_EQ(out.init(), 0);
    std::vector<json> big;
    for (int i = 0; i < 2000; ++i)
        big.push_back({{"seq", i}, {"pad", std::string(16000, 'p')}});
    ChunkData chunk = make_chunk("stall", big);
    StderrCapture err;
    EXPECT_EQ(flush_with_watchdog(out, chunk), FlushResult::Retry);
    release = true;
    EXPECT_NE(err.text().find("write: write timed out"), std::string::npos) << err.text();
}

// Without acks a written chunk counts as delivered; when the receiver hangs up after it,
// the next flush finds the connection gone and names that chunk as possibly lost, by its
// chunk id (the output's prefix, then the engine's id 7) and record count.
TEST(ForwardNoAcks, HangUpAfterAWriteNamesThePossiblyLostChunk) {
    std::atomic<bool> hung_up{false};
    ScriptedReceiver receiver([&](int fd) {
        read_message_bytes(fd);
        shutdown(fd, SHUT_RDWR);
        hung_up = true;
    });
    Output out({{"Port", std::to_string(receiver.port())}});
    ASSERT_EQ(out.init(), 0);
    ChunkData first = numbered_chunk("noack", 0, 10);
    first.id = 7;
    ChunkData second = numbered_chunk("noack", 10, 5);
    second.id = 8;
    StderrCapture err;
    EXPECT_EQ(flush_with_watchdog(out, first), FlushResult::Ok);
    ASSERT_TRUE(wait_until([&] { return hung_up.load(); }));
    EXPECT_EQ(flush_with_watchdog(out, second), FlushResult::Ok);
    std::string text = err.text();
    EXPECT_NE(text.find("AAAAAAAABw== (10 records) written to 127.0.0.1:" +
                        std::to_string(receiver.port()) + " without acks may be lost"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("AAAAAAAACA=="), std::string::npos) << text;
}

// The engine's stop cuts a long wait short through the abort descriptor.
TEST(ForwardStall, AbortEndsAHandshakeWait) {
    std::atomic<bool> release{false};
    ScriptedReceiver receiver(
        [&](int) { ASSERT_TRUE(wait_until([&] { return release.load(); })); });
    Output out({{"Port", std::to_string(receiver.port())},
                {"Shared_Key", "k"},
                {"Connect_Timeout", "3600"}});
    ASSERT_EQ(out.init(), 0);
    ChunkData chunk = numbered_chunk("abort", 0, 1);
    StderrCapture err;
    auto done = std::async(std::launch::async, [&] { return out.flush(chunk); });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(100)); // let it reach the wait; not a threshold
    out.abort();
    ASSERT_EQ(done.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(done.get(), FlushResult::Retry);
    release = true;
    EXPECT_NE(err.text().find("no HELO: aborted by the engine's stop"), std::string::npos)
        << err.text();
}

// Several chunks in flight: a receiver that records every message it gets (chunk id and
// the records' seq numbers) and, on its first connection, acks the first `batch` messages
// as its script says; later connections ack everything.
struct Received {
    int connection;
    std::string id;
    std::vector<int> seqs;
};

// The seq of each record in PackedForward entries [time, {"seq": n, ...}]...
std::vector<int> entry_seqs(const char *data, size_t size) {
    std::vector<int> out;
    msgpack_unpacked e;
    msgpack_unpacked_init(&e);
    size_t off = 0;
    while (msgpack_unpack_next(&e, data, size, &off) == MSGPACK_UNPACK_SUCCESS) {
        const msgpack_object &o = e.data;
        if (o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size == 2 &&
            o.via.array.ptr[1].type == MSGPACK_OBJECT_MAP) {
            const msgpack_object_map &m = o.via.array.ptr[1].via.map;
            for (uint32_t i = 0; i < m.size; ++i)
                if (m.ptr[i].key.type == MSGPACK_OBJECT_STR && m.ptr[i].key.via.str.size == 3 &&
                    memcmp(m.ptr[i].key.via.str.ptr, "seq", 3) == 0)
                    out.push_back(static_cast<int>(m.ptr[i].val.via.i64));
        }
    }
    msgpack_unpacked_destroy(&e);
    return out;
}

// One ack of the script: the message at `index` on the first connection, or an id the
// output never sent (index -1).
struct AckStep {
    int index;
};

class RecordingReceiver {
  public:
    // On the first connection: read `batch` messages, send the acks of `script` in its
    // order, then with hang_up close the connection, else keep it until the output does.
    RecordingReceiver(size_t batch, std::vector<AckStep> script, bool hang_up)
        : batch_(batch), script_(std::move(script)), hang_up_(hang_up) {
        uint16_t port = 0;
        listen_fd_ = testhost::listen_loopback_tcp(8, &port);
        if (port)
            port_ = port;
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingReceiver() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    std::vector<Received> received() {
        std::lock_guard<std::mutex> lk(mu_);
        return received_;
    }

  private:
    // Reads one message; false at the end of the stream.
    bool next(int fd, int connection, std::string *pending, msgpack_unpacked *msg,
              std::string *id) {
        // The decoded object points into the bytes it was decoded from: keep them.
        for (;;) {
            auto scan = fwd::scan_stream_object(reinterpret_cast<const uint8_t *>(pending->data()),
                                                pending->size(), 64u << 20, fwd::kMaxEventDepth);
            if (scan.status == fwd::ScanStatus::Invalid)
                return false;
            if (scan.status == fwd::ScanStatus::Complete) {
                current_.assign(*pending, 0, scan.length);
                pending->erase(0, scan.length);
                break;
            }
            std::string more = read_some(fd, 5000);
            if (more.empty())
                return false;
            *pending += more;
        }
        size_t off = 0;
        if (msgpack_unpack_next(msg, current_.data(), current_.size(), &off) !=
            MSGPACK_UNPACK_SUCCESS)
            return false;
        const msgpack_object &o = msg->data;
        Received r{connection, "", {}};
        if (o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size == 3) {
            const msgpack_object &bin = o.via.array.ptr[1];
            if (bin.type == MSGPACK_OBJECT_BIN)
                r.seqs = entry_seqs(bin.via.bin.ptr, bin.via.bin.size);
            const msgpack_object *chunk = nullptr;
            const msgpack_object &opt = o.via.array.ptr[2];
            for (uint32_t i = 0; opt.type == MSGPACK_OBJECT_MAP && i < opt.via.map.size; ++i)
                if (opt.via.map.ptr[i].key.type == MSGPACK_OBJECT_STR &&
                    std::string(opt.via.map.ptr[i].key.via.str.ptr,
                                opt.via.map.ptr[i].key.via.str.size) == "chunk")
                    chunk = &opt.via.map.ptr[i].val;
            if (chunk && chunk->type == MSGPACK_OBJECT_STR)
                r.id.assign(chunk->via.str.ptr, chunk->via.str.size);
        }
        *id = r.id;
        std::lock_guard<std::mutex> lk(mu_);
        received_.push_back(std::move(r));
        return true;
    }
    void serve() {
        int fd;
        int connection = 0;
        while ((fd = testhost::accept_until(listen_fd_, stop_)) >= 0) {
            std::string pending, id;
            msgpack_unpacked msg;
            msgpack_unpacked_init(&msg);
            if (connection == 0) {
                std::vector<std::string> ids;
                while (ids.size() < batch_ && next(fd, connection, &pending, &msg, &id))
                    ids.push_back(id);
                for (const AckStep &step : script_)
                    testhost::send_all(
                        fd, ack_for(step.index < 0 ? "bm90IHNlbnQ=" : ids.at(step.index)));
                if (!hang_up_)
                    while (next(fd, connection, &pending, &msg, &id)) {
                    }
            } else {
                while (next(fd, connection, &pending, &msg, &id))
                    testhost::send_all(fd, ack_for(id));
            }
            msgpack_unpacked_destroy(&msg);
            close(fd);
            ++connection;
        }
    }
    size_t batch_;
    std::string current_; // bytes of the last message
    std::vector<AckStep> script_;
    bool hang_up_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Received> received_;
    std::thread thread_;
};

struct InFlightCase {
    const char *name;
    std::vector<AckStep> acks; // the first connection's acks, in the order sent
    bool hang_up;
    std::vector<FlushResult> results; // of the four chunks
    const char *error;                // in the log line of each failed chunk, or ""
};

void PrintTo(const InFlightCase &c, std::ostream *os) {
    *os << c.name;
}

const std::vector<InFlightCase> &in_flight_cases() {
    using R = FlushResult;
    static const std::vector<InFlightCase> cases = {
        {"acks_in_reverse_order", {{3}, {2}, {1}, {0}}, false, {R::Ok, R::Ok, R::Ok, R::Ok}, ""},
        {"acks_shuffled", {{2}, {0}, {3}, {1}}, false, {R::Ok, R::Ok, R::Ok, R::Ok}, ""},
        {"one_ack_lost",
         {{0}, {3}, {1}},
         false,
         {R::Ok, R::Ok, R::Retry, R::Ok},
         "no ack: timed out"},
        {"only_some_acked",
         {{3}, {1}},
         false,
         {R::Retry, R::Ok, R::Retry, R::Ok},
         "no ack: timed out"},
        {"none_acked", {}, false, {R::Retry, R::Retry, R::Retry, R::Retry}, "no ack: timed out"},
        {"some_acked_then_hang_up",
         {{1}},
         true,
         {R::Retry, R::Ok, R::Retry, R::Retry},
         "no ack: connection closed by the receiver"},
        {"ack_of_a_chunk_never_sent",
         {{0}, {-1}},
         false,
         {R::Ok, R::Retry, R::Retry, R::Retry},
         "the receiver acknowledged another chunk"},
    };
    return cases;
}

class ForwardInFlight : public ::testing::TestWithParam<InFlightCase> {};

// Four chunks written before any ack: each chunk's outcome follows its own ack, whatever
// the order. The failed ones, flushed again, arrive on a fresh connection: every record
// arrives, and a record arrives twice only when its chunk's ack did not come back.
TEST_P(ForwardInFlight, EachChunkFollowsItsOwnAck) {
    const InFlightCase &k = GetParam();
    RecordingReceiver receiver(4, k.acks, k.hang_up);
    ASSERT_GT(receiver.port(), 0);
    Output out({{"Port", std::to_string(receiver.port())},
                {"Ack_Timeout", "1"},
                {"Require_ack_response", "on"},
                {"Max_Chunks_In_Flight", "4"}});
    ASSERT_EQ(out.init(), 0);
    ASSERT_EQ(out.instance().max_in_flight, 4u);
    std::vector<ChunkData> chunks;
    for (int i = 0; i < 4; ++i) {
        chunks.push_back(numbered_chunk("inflight", i * 10, 10));
        chunks.back().id = 100 + static_cast<uint64_t>(i);
    }
    std::vector<ChunkData> again;
    {
        StderrCapture err;
        auto done = std::async(std::launch::async, [&] { return out.flush_many(chunks); });
        ASSERT_EQ(done.wait_for(kHangLimit), std::future_status::ready) << "flush hung";
        std::vector<FlushResult> results = done.get();
        EXPECT_EQ(results, k.results);
        size_t failed = 0;
        for (size_t i = 0; i < chunks.size(); ++i)
            if (results[i] != FlushResult::Ok) {
                again.push_back(chunks[i]);
                ++failed;
            }
        std::string text = err.text();
        size_t lines = 0;
        for (size_t at = 0; (at = text.find("not delivered", at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(lines, failed) << text;
        if (failed) {
            EXPECT_NE(text.find(k.error), std::string::npos) << text;
        }
    }
    if (!again.empty()) {
        auto done = std::async(std::launch::async, [&] { return out.flush_many(again); });
        ASSERT_EQ(done.wait_for(kHangLimit), std::future_status::ready) << "flush hung";
        EXPECT_EQ(done.get(), std::vector<FlushResult>(again.size(), FlushResult::Ok));
    }

    // Seq 0..39: once each, except twice for the chunks that were retried; the repeats
    // come on the second connection, in the order of the chunks.
    std::map<int, int> seen;
    std::vector<int> repeated;
    for (const Received &r : receiver.received())
        for (int seq : r.seqs) {
            ++seen[seq];
            if (r.connection > 0)
                repeated.push_back(seq);
        }
    std::vector<int> retried_seqs;
    for (size_t i = 0; i < chunks.size(); ++i)
        if (k.results[i] != FlushResult::Ok)
            for (int s = 0; s < 10; ++s)
                retried_seqs.push_back(static_cast<int>(i) * 10 + s);
    EXPECT_EQ(repeated, retried_seqs);
    // A resent chunk carries the chunk id it had the first time; different chunks have
    // different ids.
    std::map<int, std::string> first_id; // by the chunk's first seq
    std::set<std::string> ids;
    for (const Received &r : receiver.received()) {
        ASSERT_FALSE(r.seqs.empty());
        ASSERT_FALSE(r.id.empty());
        if (r.connection == 0) {
            first_id[r.seqs.front()] = r.id;
            ids.insert(r.id);
        } else {
            EXPECT_EQ(r.id, first_id[r.seqs.front()]) << "seq " << r.seqs.front();
        }
    }
    EXPECT_EQ(ids.size(), chunks.size());
    for (int seq = 0; seq < 40; ++seq) {
        bool retried =
            std::find(retried_seqs.begin(), retried_seqs.end(), seq) != retried_seqs.end();
        EXPECT_EQ(seen[seq], retried ? 2 : 1) << "seq " << seq;
    }
}

INSTANTIATE_TEST_SUITE_P(Acks, ForwardInFlight, ::testing::ValuesIn(in_flight_cases()),
                         [](const ::testing::TestParamInfo<InFlightCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
} // namespace fwdtest
