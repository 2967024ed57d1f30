// Shared pieces of the forward output's tests: chunks built from JSON records, output
// instances driven directly through the plugin table, and the receiver's arguments; the
// receiver, waits, temporary directories and captures come from tests/fixture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/include/raw_msgpack_wire.h"
#include "engine/output_api.h"
#include "tests/fixture/fd_capture.h"
#include "tests/fixture/forward_receiver.h"
#include "tests/fixture/temp_path.h"
#include "tests/fixture/watchdog.h"
#include "tools/testkit/loopback_tcp.h"

extern const engine::OutputPlugin out_forward_plugin;

namespace fwdtest {

using json = nlohmann::json;
using testhost::free_tcp_port;
using testhost::kHangLimit;
using testhost::read_file;
using testhost::TempDir;
using testhost::wait_until;
using Receiver = testhost::ForwardReceiver;

// The caller's end of the doorbell: a bound Unix datagram socket.
class Doorbell {
  public:
    Doorbell(const std::string &own_path, const std::string &server_path)
        : own_(own_path), server_(server_path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", own_.c_str());
        unlink(own_.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            ADD_FAILURE() << "cannot bind " << own_;
    }
    ~Doorbell() {
        close(fd_);
        unlink(own_.c_str());
    }
    // Sends one request and waits (watchdog only) for the answer's status.
    int ring(const std::string &buffer) {
        doorbell_msg_t msg{};
        msg.size = static_cast<int32_t>(buffer.size());
        msg.data = const_cast<char *>(buffer.data());
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", server_.c_str());
        if (sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) !=
            sizeof msg)
            return -100;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, testhost::hang_limit_ms()) != 1)
            return -101;
        raw_msgpack_answer_t answer{};
        if (recv(fd_, &answer, sizeof answer, 0) != sizeof answer)
            return -102;
        return answer.status;
    }

  private:
    std::string own_, server_;
    int fd_ = -1;
};

// The events the receiver recorded so far, one JSON object per line; a line still being
// appended while the file is read has no newline yet and is left for the next read.
inline std::vector<json> read_events(const std::string &path) {
    std::vector<json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && !in.eof())
            out.push_back(json::parse(line));
    return out;
}

inline std::vector<std::string> receiver_args(const std::string &out, int port = 0) {
    return {"out=" + out, "port=" + std::to_string(port)};
}

// Chunk bytes in the engine's layout [EventTime, record] from JSON records.
struct ChunkData {
    std::string tag;
    std::string bytes;
    size_t records = 0;
    uint64_t id = 0;
    engine::Chunk view() const {
        return {tag.data(), tag.size(), bytes.data(), bytes.size(), records, id};
    }
};

inline void append_event(ChunkData *c, uint32_t sec, uint32_t nsec, const json &record) {
    const unsigned char head[] = {0x92, 0xd7, 0x00};
    c->bytes.append(reinterpret_cast<const char *>(head), sizeof head);
    for (uint32_t v : {sec, nsec}) {
        unsigned char b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        c->bytes.append(reinterpret_cast<const char *>(b), 4);
    }
    std::vector<uint8_t> rec = json::to_msgpack(record);
    c->bytes.append(reinterpret_cast<const char *>(rec.data()), rec.size());
    ++c->records;
}

inline ChunkData make_chunk(const std::string &tag, const std::vector<json> &records,
                            uint32_t sec = 1700000000, uint32_t nsec = 123456789) {
    ChunkData c;
    c.tag = tag;
    for (size_t i = 0; i < records.size(); ++i)
        append_event(&c, sec + static_cast<uint32_t>(i), nsec, records[i]);
    return c;
}

// A chunk of `n` records {"seq": first + i, "msg": ...} for loss checks.
inline ChunkData numbered_chunk(const std::string &tag, int first, int n) {
    std::vector<json> records;
    for (int i = 0; i < n; ++i)
        records.push_back(
            {{"seq", first + i}, {"msg", "record number " + std::to_string(first + i)}});
    return make_chunk(tag, records);
}

// One forward output instance driven through the plugin table, as the engine does.
class Output {
  public:
    explicit Output(std::vector<std::pair<std::string, std::string>> props)
        : ins_(&out_forward_plugin, "forward.0") {
        ins_.abort_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        for (auto &p : props)
            ins_.set(p.first.c_str(), p.second.c_str());
    }
    ~Output() {
        if (inited_)
            out_forward_plugin.exit(&ins_);
        close(ins_.abort_fd);
    }
    int init() {
        int rc = out_forward_plugin.init(&ins_);
        inited_ = rc == 0;
        return rc;
    }
    engine::FlushResult flush(const ChunkData &c) {
        return out_forward_plugin.flush(&ins_, c.view());
    }
    // Several chunks through one window, as the engine hands them with max_in_flight
    // above 1: all of them are ready at once, in order.
    std::vector<engine::FlushResult> flush_many(const std::vector<ChunkData> &chunks) {
        struct Feed final : engine::FlushFeed {
            std::vector<engine::Chunk> views;
            std::vector<engine::FlushResult> results;
            size_t next_at = 0;
            bool next(engine::Chunk *chunk, void **token) override {
                if (next_at == views.size())
                    return false;
                *chunk = views[next_at];
                *token = reinterpret_cast<void *>(next_at++);
                return true;
            }
            void done(void *token, engine::FlushResult result) override {
                results[reinterpret_cast<size_t>(token)] = result;
            }
        } feed;
        for (const ChunkData &c : chunks)
            feed.views.push_back(c.view());
        feed.results.assign(chunks.size(), engine::FlushResult::Error);
        out_forward_plugin.flush_window(&ins_, feed);
        return feed.results;
    }
    void abort() {
        uint64_t one = 1;
        if (write(ins_.abort_fd, &one, sizeof one) < 0) {
        }
    }
    engine::OutputInstance &instance() { return ins_; }

  private:
    engine::OutputInstance ins_;
    bool inited_ = false;
};

// Standard error (where the engine's log lines go), kept in the test's output when the
// capture ends.
struct StderrCapture : testhost::FdCapture {
    StderrCapture() : FdCapture(2, Echo::on_stop) {}
};

} // namespace fwdtest
