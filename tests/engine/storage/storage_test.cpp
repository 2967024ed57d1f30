// Filesystem storage, end to end: buffers go in through the doorbell of "raw_msgpack"
// inputs with "storage.type filesystem", records come out at the FluentServer receiver,
// possibly in a later engine on the same storage.path. Producers killed with SIGKILL run
// libpostvane's init and add_data.
#include <dirent.h>
#include <msgpack.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/include/pv_engine.h"
#include "engine/include/raw_msgpack_wire.h"
#include "engine/storage/chunk_file.h"
#include "postvane.h"
#include "tests/engine/out_forward/forward_fixture.h"

namespace fwdtest {
namespace {

namespace storage = engine::storage;

using Props = std::vector<std::pair<std::string, std::string>>;

// An engine with one raw_msgpack input per tag (raw_msgpack.0, raw_msgpack.1, ...), each
// with filesystem storage under `storage_path` (empty: none set), and a forward output with acks to
// `port` that retries without limit.
class StorageEngine {
  public:
    StorageEngine(const TempDir &dir, const std::string &storage_path, int port,
                  const std::vector<std::string> &tags, const Props &service = {},
                  const Props &output = {}) {
        ctx_ = flb_create();
        flb_service_set(ctx_, "Flush", "0.05", "Grace", "0", nullptr);
        if (!storage_path.empty())
            flb_service_set(ctx_, "storage.path", storage_path.c_str(), nullptr);
        for (auto &kv : service)
            EXPECT_EQ(flb_service_set(ctx_, kv.first.c_str(), kv.second.c_str(), nullptr), 0);
        for (size_t i = 0; i < tags.size(); ++i) {
            sockets_.push_back(dir.file("in" + std::to_string(i) + ".sock"));
            clients_.push_back(dir.file("cl" + std::to_string(i) + ".sock"));
        }
        data_.resize(tags.size());
        for (size_t i = 0; i < tags.size(); ++i) {
            data_[i].server_path = sockets_[i].c_str();
            int in = flb_input(ctx_, "raw_msgpack", &data_[i]);
            EXPECT_EQ(flb_input_set(ctx_, in, "Tag", tags[i].c_str(), "storage.type", "filesystem",
                                    nullptr),
                      0);
        }
        out_ = flb_output(ctx_, "forward", nullptr);
        int out = out_;
        std::string p = std::to_string(port);
        EXPECT_EQ(flb_output_set(ctx_, out, "Host", "127.0.0.1", "Port", p.c_str(),
                                 "Require_ack_response", "on", "Retry_Limit", "no_limits", nullptr),
                  0);
        for (auto &kv : output)
            EXPECT_EQ(flb_output_set(ctx_, out, kv.first.c_str(), kv.second.c_str(), nullptr), 0);
    }
    ~StorageEngine() {
        doorbells_.clear();
        flb_stop(ctx_);
        flb_destroy(ctx_);
    }
    int start() {
        int rc = flb_start(ctx_);
        if (rc == 0)
            for (size_t i = 0; i < sockets_.size(); ++i)
                doorbells_.push_back(std::make_unique<Doorbell>(clients_[i], sockets_[i]));
        return rc;
    }
    int ring(size_t input, const std::string &buffer) { return doorbells_.at(input)->ring(buffer); }
    void stop() { flb_stop(ctx_); }
    pv_output_counters_t counters() {
        pv_output_counters_t c{};
        EXPECT_EQ(pv_engine_output_counters(ctx_, out_, &c), 0);
        return c;
    }

  private:
    flb_ctx_t *ctx_ = nullptr;
    int out_ = -1;
    std::vector<std::string> sockets_, clients_;
    std::vector<raw_input_data_t> data_;
    std::vector<std::unique_ptr<Doorbell>> doorbells_;
};

// Buffer of records {"seq": first..first+n-1} as [[time, {}], map] events.
std::string records(int first, int n) {
    return numbered_chunk("unused", first, n).bytes;
}

// Chunk files ("*.chunk") in a folder, by name.
std::vector<std::string> chunk_files(const std::string &folder) {
    std::vector<std::string> out;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".chunk") == 0)
                out.push_back(folder + "/" + name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Chunk files whose header says sealed.
size_t sealed_files(const std::string &folder) {
    size_t n = 0;
    for (auto &f : chunk_files(folder)) {
        std::string bytes = read_file(f);
        storage::ChunkHeader h;
        size_t len;
        const char *why;
        n += storage::decode_chunk_header(reinterpret_cast<const uint8_t *>(bytes.data()),
                                          bytes.size(), &h, &len, &why) &&
             h.state == storage::ChunkState::Sealed;
    }
    return n;
}

// A chunk file as an engine would have left it.
std::string chunk_file_bytes(const std::string &tag, const std::string &data, size_t records,
                             storage::ChunkState state) {
    storage::ChunkHeader h;
    h.state = state;
    h.tag = tag;
    if (state == storage::ChunkState::Sealed) {
        h.crc = storage::chunk_crc(0, data.data(), data.size());
        h.records = records;
        h.size = data.size();
    }
    return storage::encode_chunk_header(h) + data;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// (tag, seq) of every entry, in arrival order.
std::vector<std::pair<std::string, int>> arrivals(const std::vector<json> &events) {
    std::vector<std::pair<std::string, int>> out;
    for (auto &e : events)
        out.emplace_back(e["tag"].get<std::string>(), e["record"]["seq"].get<int>());
    return out;
}

// Waits until the receiver's file holds at least `count` entries and returns them.
std::vector<json> wait_events(const std::string &path, size_t count) {
    std::vector<json> ev;
    EXPECT_TRUE(wait_until([&] { return (ev = read_events(path)).size() >= count; }))
        << "receiver got " << ev.size() << " of " << count;
    return ev;
}

class Storage : public ::testing::Test {
  protected:
    std::string store() const { return dir_.file("store"); }
    std::string folder(int input = 0) const {
        return store() + "/raw_msgpack." + std::to_string(input);
    }
    std::string events() const { return dir_.file("events.jsonl"); }
    int start_receiver(int port = 0) { return receiver_.start(receiver_args(events(), port)); }

    TempDir dir_;
    Receiver receiver_;
};

TEST(ChunkFileFormat, HeaderBytesAreFixed) {
    storage::ChunkHeader h;
    h.state = storage::ChunkState::Sealed;
    h.crc = 0x01020304;
    h.records = 5;
    h.size = 0x1122;
    for (size_t i = 0; i < h.id.size(); ++i)
        h.id[i] = static_cast<uint8_t>(0xa0 + i);
    h.tag = "ab";
    std::string id = "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf";
    std::string expected =
        "PVCHUNK" + std::string(1, '\0') + std::string("\x00\x02\x02\x00\x01\x02\x03\x04", 8) +
        std::string("\0\0\0\0\0\0\0\x05", 8) + std::string("\0\0\0\0\0\0\x11\x22", 8) +
        std::string("\0\x02\0\0", 4) + id + "ab";
    std::string bytes = storage::encode_chunk_header(h);
    EXPECT_EQ(bytes, expected);

    storage::ChunkHeader back;
    size_t length = 0;
    const char *why = nullptr;
    ASSERT_TRUE(storage::decode_chunk_header(reinterpret_cast<const uint8_t *>(bytes.data()),
                                             bytes.size(), &back, &length, &why));
    EXPECT_EQ(length, bytes.size());
    EXPECT_EQ(back.id, h.id);
    EXPECT_EQ(back.tag, "ab");
}

// Files of the first format (no chunk id, the tag at offset 36) written by an older build
// are still read: sealed and open ones.
TEST(ChunkFileFormat, FirstVersionHeadersAreRead) {
    std::string sealed_v1 = std::string("PVCHUNK\0\x00\x01\x02\x00\x01\x02\x03\x04", 16) +
                            std::string("\0\0\0\0\0\0\0\x05", 8) +
                            std::string("\0\0\0\0\0\0\x11\x22", 8) + std::string("\0\x03\0\0", 4) +
                            "abc" + "records";
    storage::ChunkHeader h;
    size_t length = 0;
    const char *why = nullptr;
    ASSERT_TRUE(storage::decode_chunk_header(reinterpret_cast<const uint8_t *>(sealed_v1.data()),
                                             sealed_v1.size(), &h, &length, &why));
    EXPECT_EQ(length, 39u);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.tag, "abc");
    EXPECT_EQ(h.records, 5u);
    EXPECT_EQ(h.id, storage::ChunkId{});
}

TEST(ChunkFileFormat, WholeRecordsStopAtTheFirstPartOfARecord) {
    std::string two = records(0, 2);
    std::string one = records(0, 1);
    struct Case {
        const char *name;
        std::string bytes;
        size_t whole;
        uint64_t records;
    } cases[] = {
        {"empty", "", 0, 0},
        {"two whole", two, two.size(), 2},
        {"second cut short", two.substr(0, two.size() - 3), one.size(), 1},
        {"first cut short", one.substr(0, 5), 0, 0},
    };
    for (auto &c : cases) {
        uint64_t n = 99;
        EXPECT_EQ(storage::whole_records(reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                         c.bytes.size(), &n),
                  c.whole)
            << c.name;
        EXPECT_EQ(n, c.records) << c.name;
    }
}

// Chunks of two tags left by a run whose receiver was down go out first in the next run,
// each tag in order and before the records that run takes; every file is then removed.
// The backlog limit of one byte keeps one old chunk in memory at a time, so new chunks
// wait on disk behind the old ones.
TEST_F(Storage, BacklogGoesOutInOrderPerTagBeforeNewRecords) {
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    {
        StorageEngine first(dir_, store(), port, {"t.a", "t.b"});
        ASSERT_EQ(first.start(), 0);
        for (int i = 0; i < 4; ++i)
            for (int in = 0; in < 2; ++in) {
                ASSERT_EQ(first.ring(in, records(in * 1000 + i * 10, 10)), RAW_MSGPACK_ACCEPTED);
                // One chunk per buffer: the next goes in once this one is sealed.
                ASSERT_TRUE(wait_until([&] { return sealed_files(folder(in)) == size_t(i + 1); }));
            }
    }
    ASSERT_EQ(chunk_files(folder(0)).size(), 4u);
    ASSERT_EQ(chunk_files(folder(1)).size(), 4u);

    ASSERT_EQ(start_receiver(port), port);
    StorageEngine second(dir_, store(), port, {"t.a", "t.b"}, {{"storage.backlog.mem_limit", "1"}});
    ASSERT_EQ(second.start(), 0);
    for (int in = 0; in < 2; ++in)
        ASSERT_EQ(second.ring(in, records(in * 1000 + 40, 10)), RAW_MSGPACK_ACCEPTED);

    std::map<std::string, std::vector<int>> per_tag;
    for (auto &[tag, seq] : arrivals(wait_events(events(), 100)))
        per_tag[tag].push_back(seq);
    for (int in = 0; in < 2; ++in) {
        std::vector<int> expected;
        for (int s = 0; s < 50; ++s)
            expected.push_back(in * 1000 + s);
        EXPECT_EQ(per_tag[in == 0 ? "t.a" : "t.b"], expected);
    }
    EXPECT_TRUE(wait_until([&] { return chunk_files(folder(0)).empty(); }));
    EXPECT_TRUE(wait_until([&] { return chunk_files(folder(1)).empty(); }));
}

// An open chunk of a run that died mid-write: its whole records go out, the part of a
// record at its end is dropped with a warning naming the file and the bytes.
TEST_F(Storage, OpenChunkCutShortKeepsItsWholeRecords) {
    ASSERT_GT(start_receiver(), 0);
    ASSERT_EQ(mkdir(store().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
    std::string file = folder() + "/0000000000000000.chunk";
    std::string data = records(0, 10) + records(10, 1).substr(0, 7);
    write_file(file, chunk_file_bytes("t.a", data, 0, storage::ChunkState::Open));

    StderrCapture log;
    StorageEngine engine(dir_, store(), receiver_.port(), {"t.a"});
    ASSERT_EQ(engine.start(), 0);
    std::vector<int> seqs;
    for (auto &a : arrivals(wait_events(events(), 10)))
        seqs.push_back(a.second);
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_NE(log.text().find("[engine] [warn] input raw_msgpack.0: chunk file '" + file +
                              "' ends in a partial record: 7 bytes dropped\n"),
              std::string::npos);
    EXPECT_TRUE(wait_until([&] { return chunk_files(folder()).empty(); }));
}

// A corrupt file between two good ones is renamed with ".corrupt" and logged; the good
// ones are delivered.
TEST_F(Storage, CorruptFileIsSetAsideAndTheOthersGoOut) {
    std::string good = records(10, 10);
    std::string sealed = chunk_file_bytes("t.a", good, 10, storage::ChunkState::Sealed);
    // A byte of a record's text flipped: still valid MessagePack, only the checksum tells.
    std::string flipped = sealed;
    flipped[flipped.size() - 2] ^= 0x01;
    std::string miscounted = chunk_file_bytes("t.a", good, 10, storage::ChunkState::Sealed);
    miscounted[23] = 9;
    struct Case {
        const char *name;
        std::string bytes;
        const char *why;
    } cases[] = {
        {"flipped byte", flipped, "checksum mismatch"},
        {"garbage header", std::string(64, 'x') + good, "not a chunk file"},
        {"header cut short", sealed.substr(0, 20), "header cut short"},
        {"record count", miscounted, "records do not match the header"},
        {"bytes missing", sealed.substr(0, sealed.size() - 1), "size does not match the header"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string store = dir.file("store"), folder = store + "/raw_msgpack.0";
        std::string events = dir.file("events.jsonl");
        Receiver receiver;
        ASSERT_GT(receiver.start(receiver_args(events)), 0);
        ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        write_file(folder + "/0000000000000000.chunk",
                   chunk_file_bytes("t.a", records(0, 10), 10, storage::ChunkState::Sealed));
        std::string bad = folder + "/0000000000000001.chunk";
        write_file(bad, c.bytes);
        write_file(folder + "/0000000000000002.chunk",
                   chunk_file_bytes("t.a", records(20, 10), 10, storage::ChunkState::Sealed));

        StderrCapture log;
        StorageEngine engine(dir, store, receiver.port(), {"t.a"}, {{"storage.checksum", "on"}});
        ASSERT_EQ(engine.start(), 0);
        std::vector<int> seqs;
        for (auto &a : arrivals(wait_events(events, 20)))
            seqs.push_back(a.second);
        std::vector<int> expected;
        for (int s : {0, 20})
            for (int i = 0; i < 10; ++i)
                expected.push_back(s + i);
        EXPECT_EQ(seqs, expected);
        EXPECT_EQ(read_file(bad + ".corrupt"), c.bytes);
        EXPECT_NE(log.text().find("[engine] [error] input raw_msgpack.0: chunk file '" + bad +
                                  "' set aside as '" + bad + ".corrupt': " + c.why + "\n"),
                  std::string::npos);
        EXPECT_TRUE(wait_until([&] { return chunk_files(folder).empty(); }));
        engine.stop();
        receiver.stop();
    }
}

// A storage folder that cannot be used fails the start with a clear error.
TEST_F(Storage, UnusableStorageFolderFailsTheStart) {
    write_file(dir_.file("plain"), "not a folder");
    std::string ro = dir_.file("readonly");
    ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
    struct Case {
        const char *name;
        std::string path;
        std::string error;
        bool needs_permissions; // root writes to a read-only folder all the same
    } cases[] = {
        {"below a file", dir_.file("plain/store"),
         "cannot create the storage folder '" + dir_.file("plain/store") +
             "/raw_msgpack.0' (errno 20)",
         false},
        {"no path", "", "storage.type filesystem needs the service's storage.path", false},
        {"read-only folder", ro,
         "the storage folder '" + ro + "/raw_msgpack.0' is not writable (errno 13)", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_permissions && geteuid() == 0)
            continue;
        StderrCapture log;
        {
            StorageEngine engine(dir_, c.path, free_tcp_port(), {"t.a"});
            EXPECT_EQ(engine.start(), -1);
        }
        EXPECT_NE(log.stop().find("[engine] [error] input raw_msgpack.0: " + c.error + "\n"),
                  std::string::npos);
    }
}

// With the receiver down, storage.total_limit_size drops the oldest chunks, logged with
// their record count; a later run delivers the newest ones that were kept.
TEST_F(Storage, TotalLimitDropsTheOldestChunksWhileTheReceiverIsDown) {
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    std::string chunk = records(0, 20);
    // Room for three chunks of 20 records and a half.
    std::string limit = std::to_string(chunk.size() * 7 / 2);
    StderrCapture log;
    {
        StorageEngine first(dir_, store(), port, {"t.a"}, {},
                            {{"storage.total_limit_size", limit}});
        ASSERT_EQ(first.start(), 0);
        auto drops = [&] {
            std::string text = log.text();
            size_t n = 0;
            for (size_t at = 0;
                 (at = text.find("storage.total_limit_size of", at)) != std::string::npos; ++at)
                ++n;
            return n;
        };
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(first.ring(0, records(i * 20, 20)), RAW_MSGPACK_ACCEPTED);
            ASSERT_TRUE(wait_until([&] {
                return sealed_files(folder()) + drops() == size_t(i + 1) &&
                       sealed_files(folder()) <= 3;
            }));
        }
        EXPECT_EQ(drops(), 5u);
    }
    std::string text = log.stop();
    EXPECT_NE(text.find("[engine] [error] output forward.0: chunk of tag 't.a' with 20 records "
                        "dropped: storage.total_limit_size of " +
                        limit + " bytes reached\n"),
              std::string::npos);
    ASSERT_EQ(chunk_files(folder()).size(), 3u);

    ASSERT_EQ(start_receiver(port), port);
    StorageEngine second(dir_, store(), port, {"t.a"});
    ASSERT_EQ(second.start(), 0);
    std::vector<int> seqs;
    for (auto &a : arrivals(wait_events(events(), 60)))
        seqs.push_back(a.second);
    std::vector<int> expected;
    for (int s = 100; s < 160; ++s)
        expected.push_back(s);
    EXPECT_EQ(seqs, expected);
}

// A forward receiver that takes every message and never acknowledges one; it notes the
// "chunk" option of each message, in arrival order.
class SilentReceiver {
  public:
    SilentReceiver() {
        uint16_t port = 0;
        listen_fd_ = testhost::listen_loopback_tcp(8, &port);
        port_ = port ? port : -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentReceiver() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> ids() {
        std::lock_guard<std::mutex> lk(mu_);
        return ids_;
    }

  private:
    void serve() {
        int fd;
        while ((fd = testhost::accept_until(listen_fd_, stop_)) >= 0) {
            msgpack_unpacker u;
            msgpack_unpacker_init(&u, 1 << 16);
            msgpack_unpacked msg;
            msgpack_unpacked_init(&msg);
            while (!stop_) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                msgpack_unpacker_reserve_buffer(&u, 1 << 16);
                ssize_t n = read(fd, msgpack_unpacker_buffer(&u), 1 << 16);
                if (n <= 0)
                    break;
                msgpack_unpacker_buffer_consumed(&u, static_cast<size_t>(n));
                while (msgpack_unpacker_next(&u, &msg) == MSGPACK_UNPACK_SUCCESS)
                    note(msg.data);
            }
            msgpack_unpacked_destroy(&msg);
            msgpack_unpacker_destroy(&u);
            close(fd);
        }
    }
    // [tag, entries, options]: the options' "chunk", or "" when there is none.
    void note(const msgpack_object &o) {
        std::string id;
        if (o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size == 3 &&
            o.via.array.ptr[2].type == MSGPACK_OBJECT_MAP) {
            const msgpack_object_map &m = o.via.array.ptr[2].via.map;
            for (uint32_t i = 0; i < m.size; ++i)
                if (m.ptr[i].key.type == MSGPACK_OBJECT_STR &&
                    std::string(m.ptr[i].key.via.str.ptr, m.ptr[i].key.via.str.size) == "chunk" &&
                    m.ptr[i].val.type == MSGPACK_OBJECT_STR)
                    id.assign(m.ptr[i].val.via.str.ptr, m.ptr[i].val.via.str.size);
        }
        std::lock_guard<std::mutex> lk(mu_);
        ids_.push_back(id);
    }

    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> ids_;
};

// A chunk not acknowledged before the stop stays in its file (the warning at stop says
// so) and the next run resends it with the chunk id it was first sent with, so that a
// receiver that deduplicates can tell the resend.
TEST_F(Storage, ChunkKeepsItsIdAcrossARestart) {
    SilentReceiver receiver;
    ASSERT_GT(receiver.port(), 0);
    StderrCapture log;
    {
        StorageEngine first(dir_, store(), receiver.port(), {"t.id"});
        ASSERT_EQ(first.start(), 0);
        ASSERT_EQ(first.ring(0, records(0, 10)), RAW_MSGPACK_ACCEPTED);
        ASSERT_TRUE(wait_until([&] { return receiver.ids().size() == 1; }));
        first.stop();
        // Not dropped: still buffered, in the file.
        pv_output_counters_t c = first.counters();
        EXPECT_EQ(c.records_dropped, 0u);
        EXPECT_EQ(c.records_buffered, 10u);
    }
    EXPECT_NE(log.text().find("[engine] [warn] stop: 10 records were not delivered within the "
                              "Grace of 0s and stay on disk for the next run\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("are dropped"), std::string::npos);
    ASSERT_EQ(chunk_files(folder()).size(), 1u);

    StorageEngine second(dir_, store(), receiver.port(), {"t.id"});
    ASSERT_EQ(second.start(), 0);
    ASSERT_TRUE(wait_until([&] { return receiver.ids().size() >= 2; }));
    std::vector<std::string> ids = receiver.ids();
    EXPECT_FALSE(ids[0].empty());
    EXPECT_EQ(ids[1], ids[0]);
}

// Producers killed with SIGKILL at random moments: every sequence number that add_data
// accepted (the child notes it only after the answer) arrives at the receiver once a new
// engine runs on the same storage path.
struct KillCase {
    const char *sync;
    bool receiver_up;
};

class KillNine : public Storage, public ::testing::WithParamInterface<KillCase> {};

// A libpostvane context whose engine keeps the input's chunks in files under `store`
// and forwards tag "t.kill" with acks, retrying without limit.
raw_context_t *storing_context(const std::string &store, int port, const char *sync,
                               const std::string &label) {
    std::string port_text = std::to_string(port);
    const output_plugin_param_t items[] = {
        {"tag_match_pair", "t.kill"},   {"service.storage.path", store.c_str()},
        {"service.storage.sync", sync}, {"service.Flush", "0.2"},
        {"service.Grace", "0"},         {"input.storage.type", "filesystem"},
        {"Require_ack_response", "on"}, {"Retry_Limit", "no_limits"},
    };
    const output_plugin_params_t params{static_cast<int32_t>(std::size(items)), items};
    return init("forward", "127.0.0.1", port_text.c_str(), &params, label.c_str());
}

// The child: add_data with buffers of 10 records; after each accepted one its first
// sequence number goes to `accepted`. Never returns.
[[noreturn]] void produce(const std::string &store, int port, const char *sync, int first_seq,
                          const std::string &accepted, const std::string &label) {
    int out = open(accepted.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    raw_context_t *context = storing_context(store, port, sync, label);
    if (!context)
        _exit(2);
    for (int seq = first_seq; seq < first_seq + 20000; seq += 10) {
        std::string buffer = records(seq, 10);
        if (add_data(context, buffer.data(), static_cast<int>(buffer.size())) != 0)
            continue;
        std::string line = std::to_string(seq) + "\n";
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(3);
    }
    pause(); // everything fed: wait for the kill with the engine running
    _exit(0);
}

TEST_P(KillNine, EveryAcceptedRecordArrivesAfterTheRestart) {
    const KillCase &c = GetParam();
    int port = c.receiver_up ? start_receiver() : free_tcp_port();
    ASSERT_GT(port, 0);
    std::string accepted = dir_.file("accepted");
    std::random_device rd;
    unsigned seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 4; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            produce(store(), port, c.sync, round * 1000000, accepted,
                    "kill" + std::to_string(round));
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 600));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "producer ended by itself, status " << status;
    }
    std::set<int> want;
    {
        std::istringstream in(read_file(accepted));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty())
                for (int i = 0; i < 10; ++i)
                    want.insert(std::stoi(line) + i);
    }
    if (!c.receiver_up) {
        ASSERT_EQ(start_receiver(port), port);
    }
    raw_context_t *after = storing_context(store(), port, c.sync, "after");
    ASSERT_NE(after, nullptr);
    std::set<int> seen;
    size_t read_so_far = 0;
    EXPECT_TRUE(wait_until([&] {
        std::vector<json> ev = read_events(events());
        for (; read_so_far < ev.size(); ++read_so_far)
            seen.insert(ev[read_so_far]["record"]["seq"].get<int>());
        return std::includes(seen.begin(), seen.end(), want.begin(), want.end());
    }));
    size_t missing = 0;
    for (int s : want)
        missing += seen.count(s) == 0;
    EXPECT_EQ(missing, 0u) << "of " << want.size() << " accepted records";
    EXPECT_GT(want.size(), 0u);
    EXPECT_TRUE(wait_until([&] { return chunk_files(folder()).empty(); }));
    EXPECT_EQ(finalize(after), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, KillNine,
                         ::testing::Values(KillCase{"normal", true}, KillCase{"normal", false},
                                           KillCase{"full", true}, KillCase{"full", false}),
                         [](const ::testing::TestParamInfo<KillCase> &info) {
                             return std::string(info.param.sync) +
                                    (info.param.receiver_up ? "_receiver_up" : "_receiver_down");
                         });

} // namespace
} // namespace fwdtest
