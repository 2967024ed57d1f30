// Test helpers for the engine: a doorbell client socket with a watchdog, MessagePack
// building, and small engine set-ups; paths, captures and waits come from tests/fixture.
#pragma once

#include <fcntl.h>
#include <msgpack.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/include/pv_engine.h"
#include "engine/include/raw_msgpack_wire.h"
#include "tests/fixture/fd_capture.h"
#include "tests/fixture/temp_path.h"
#include "tests/fixture/watchdog.h"

namespace enginetest {

using testhost::FdCapture;
using testhost::read_file;
using testhost::unique_path;

// Polls cond every few milliseconds; fails the test only when it never becomes true.
inline bool eventually(const std::function<bool()> &cond) {
    if (testhost::wait_until(cond))
        return true;
    ADD_FAILURE() << "watchdog: condition never became true";
    return false;
}

// The caller's side of the doorbell: a bound Unix datagram socket.
class DoorbellClient {
  public:
    DoorbellClient() : path_(unique_path("client")) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(path_);
        unlink(path_.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            ADD_FAILURE() << "cannot bind the test client at " << path_;
    }
    ~DoorbellClient() {
        close(fd_);
        unlink(path_.c_str());
    }
    static sockaddr_un address(const std::string &path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return a;
    }
    bool send_raw(const std::string &server, const void *bytes, size_t n) {
        sockaddr_un a = address(server);
        return sendto(fd_, bytes, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
               static_cast<ssize_t>(n);
    }
    bool send_request(const std::string &server, int32_t size, const void *data) {
        doorbell_msg_t m{};
        m.size = size;
        m.data = const_cast<void *>(data);
        return send_raw(server, &m, sizeof m);
    }
    // The next answer; nullopt (and a failure) when none comes before the watchdog.
    std::optional<raw_msgpack_answer_t> answer() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, testhost::hang_limit_ms()) != 1) {
            ADD_FAILURE() << "watchdog: no answer";
            return std::nullopt;
        }
        raw_msgpack_answer_t a{};
        ssize_t n = recv(fd_, &a, sizeof a, 0);
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof a));
        return a;
    }
    bool answer_pending() {
        char b[16];
        return recv(fd_, b, sizeof b, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }
    // One full exchange.
    std::optional<raw_msgpack_answer_t> ring(const std::string &server, const std::string &buffer) {
        if (!send_request(server, static_cast<int32_t>(buffer.size()), buffer.data())) {
            ADD_FAILURE() << "cannot send to " << server;
            return std::nullopt;
        }
        return answer();
    }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

// MessagePack building with the C library.
class Pack {
  public:
    Pack() {
        msgpack_sbuffer_init(&sb_);
        msgpack_packer_init(&pk_, &sb_, msgpack_sbuffer_write);
    }
    ~Pack() { msgpack_sbuffer_destroy(&sb_); }
    Pack &array(uint32_t n) { return msgpack_pack_array(&pk_, n), *this; }
    Pack &map(uint32_t n) { return msgpack_pack_map(&pk_, n), *this; }
    Pack &str(const std::string &s) {
        msgpack_pack_str_with_body(&pk_, s.data(), s.size());
        return *this;
    }
    Pack &uint(uint64_t v) { return msgpack_pack_uint64(&pk_, v), *this; }
    Pack &sint(int64_t v) { return msgpack_pack_int64(&pk_, v), *this; }
    Pack &f64(double v) { return msgpack_pack_double(&pk_, v), *this; }
    Pack &f32(float v) { return msgpack_pack_float(&pk_, v), *this; }
    Pack &nil() { return msgpack_pack_nil(&pk_), *this; }
    Pack &event_time(uint32_t sec, uint32_t nsec, int8_t type = 0) {
        unsigned char b[8] = {
            static_cast<unsigned char>(sec >> 24),  static_cast<unsigned char>(sec >> 16),
            static_cast<unsigned char>(sec >> 8),   static_cast<unsigned char>(sec),
            static_cast<unsigned char>(nsec >> 24), static_cast<unsigned char>(nsec >> 16),
            static_cast<unsigned char>(nsec >> 8),  static_cast<unsigned char>(nsec)};
        msgpack_pack_ext_with_body(&pk_, b, 8, type);
        return *this;
    }
    Pack &raw(const std::string &bytes) {
        msgpack_sbuffer_write(&sb_, bytes.data(), bytes.size());
        return *this;
    }
    // {"msg": text}
    Pack &record(const std::string &text) { return map(1).str("msg").str(text); }
    std::string bytes() const { return std::string(sb_.data, sb_.size); }

  private:
    msgpack_sbuffer sb_;
    msgpack_packer pk_;
};

inline std::string hex(const char *h) {
    std::string digits, out;
    for (; *h; ++h)
        if (*h != ' ')
            digits += *h;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// An engine with one raw_msgpack input at a unique path and the outputs a test adds.
class TestEngine {
  public:
    TestEngine() : path_(unique_path("server")) {
        data_.server_path = path_.c_str();
        ctx_ = flb_create();
        flb_service_set(ctx_, "Flush", "0.05", "Grace", "1", NULL);
        in_ = flb_input(ctx_, "raw_msgpack", &data_);
    }
    ~TestEngine() {
        flb_stop(ctx_);
        flb_destroy(ctx_);
        unlink(path_.c_str());
    }
    flb_ctx_t *ctx() { return ctx_; }
    int input() const { return in_; }
    const std::string &path() const { return path_; }
    int add_output(const char *plugin) { return flb_output(ctx_, plugin, NULL); }
    bool start() { return flb_start(ctx_) == 0; }
    int stop() { return flb_stop(ctx_); }

  private:
    std::string path_;
    raw_input_data_t data_{};
    flb_ctx_t *ctx_ = nullptr;
    int in_ = -1;
};

// The test-only "flaky" output of an engine: it fails every chunk while its switch file
// exists and writes what it delivers (and a line per failure) to its output file.
class FlakyOutput {
  public:
    FlakyOutput() : fail_while_(unique_path("fail")), out_file_(unique_path("out")) {}
    ~FlakyOutput() {
        unlink(fail_while_.c_str());
        unlink(out_file_.c_str());
    }
    // Adds the output to engine with its two files set; -1 when that fails.
    int add_to(TestEngine &engine) {
        int out = engine.add_output("flaky");
        if (out < 0 || flb_output_set(engine.ctx(), out, "Fail_While", fail_while_.c_str(),
                                      "Out_File", out_file_.c_str(), NULL) != 0)
            return -1;
        return out;
    }
    void fail(bool on) {
        if (on)
            fclose(fopen(fail_while_.c_str(), "w"));
        else
            unlink(fail_while_.c_str());
    }
    std::string delivered() const { return read_file(out_file_); }

  private:
    std::string fail_while_, out_file_;
};

} // namespace enginetest
