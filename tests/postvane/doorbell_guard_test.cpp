// What add_data takes as its answer, through the real engine and real processes: an
// answer forged by another process, a stale answer of an earlier request, a request from
// a forked child, a request whose input stops serving, a request held back by a full
// engine, and a flood of bad requests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/log_limit.h"
#include "engine_probe.h"
#include "postvane.h"
#include "pv_engine.h"
#include "tests/fixture/fd_capture.h"
#include "tests/fixture/temp_path.h"
#include "tests/fixture/watchdog.h"

namespace {

using testhost::FdCapture;
using testhost::unique_path;
using testhost::wait_until;
using testhost::Watchdog;

// One valid event (a bare map {"k": "v"}) and a buffer the input rejects.
char good_event[] = "\x81\xa1k\xa1v";
constexpr int kGoodSize = 5;
char bad_event[] = "\xc1";
constexpr int kBadSize = 1;

// A context through init with the "null" output (or the given one) and the given
// parameters, finalized at the end; its standard output is kept.
struct Context {
    explicit Context(std::vector<output_plugin_param_t> params = {}, const char *output = "null",
                     const char *host = "", const char *port = "") {
        const output_plugin_params_t list{static_cast<int32_t>(params.size()), params.data()};
        FdCapture capture(1);
        context = init(output, host, port, &list, "guard_test");
        out = capture.stop();
    }
    ~Context() {
        if (context != nullptr) {
            FdCapture quiet(1);
            finalize(context);
        }
    }
    raw_context_t *context;
    std::string out;
};

// Runs body in a forked child and returns its exit status (or -1 when it did not exit);
// the child's standard output goes to *out.
template <typename Body> int in_child(Body body, std::string *out = nullptr) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], 1);
        int code = body();
        fflush(stdout);
        _exit(code);
    }
    close(pipe_fds[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

TEST(DoorbellGuard, AnAnswerForgedByAnotherProcessNeverReachesTheCaller) {
    Watchdog watchdog("forged answer");
    Context c;
    ASSERT_NE(c.context, nullptr) << c.out;
    // The forger knows the address the caller will send and answers "taken" ahead of it.
    const std::string client_path = c.context->client_path;
    int code = in_child([&] {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        raw_msgpack_answer_t forged{};
        forged.status = RAW_MSGPACK_ACCEPTED;
        forged.records = 1;
        forged.data = bad_event;
        sockaddr_un to = unix_address(client_path);
        ssize_t sent =
            sendto(fd, &forged, sizeof forged, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        return sent < 0 && errno == EPERM ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "the kernel let another process write to the client socket";
    // The caller gets the input's own verdict on its buffer.
    EXPECT_EQ(add_data(c.context, bad_event, kBadSize), -1);
    EXPECT_EQ(add_data(c.context, good_event, kGoodSize), 0);
}

TEST(DoorbellGuard, AStaleAnswerIsDroppedAndTheCallerTakesItsOwn) {
    struct Case {
        const char *name;
        char *stale; // the buffer of the earlier request, whose answer nobody read
        int stale_size;
        char *own;
        int own_size;
        int expected;
    } cases[] = {
        {"stale taken, own rejected", good_event, kGoodSize, bad_event, kBadSize, -1},
        {"stale rejected, own taken", bad_event, kBadSize, good_event, kGoodSize, 0},
    };
    for (const Case &k : cases) {
        Watchdog watchdog(k.name);
        Context c;
        ASSERT_NE(c.context, nullptr) << c.out;
        doorbell_msg_t request{};
        request.size = k.stale_size;
        request.data = k.stale;
        ASSERT_EQ(send(c.context->client_socket, &request, sizeof request, 0),
                  static_cast<ssize_t>(sizeof request));
        // Its answer is queued at the client socket before the next request goes out.
        pollfd ready{c.context->client_socket, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, testhost::hang_limit_ms()), 1) << k.name;
        EXPECT_EQ(add_data(c.context, k.own, k.own_size), k.expected) << k.name;
        char left[16];
        EXPECT_LT(recv(c.context->client_socket, left, sizeof left, MSG_DONTWAIT), 0) << k.name;
    }
}

TEST(DoorbellGuard, ARequestAfterForkIsRefusedInTheChildAndTheParentGoesOn) {
    Watchdog watchdog("request after fork");
    Context c;
    ASSERT_NE(c.context, nullptr) << c.out;
    std::string child_out;
    int code = in_child(
        [&] {
            printf("%d\n", static_cast<int>(getpid()));
            return add_data(c.context, good_event, kGoodSize) == -1 ? 0 : 1;
        },
        &child_out);
    EXPECT_EQ(code, 0);
    size_t newline = child_out.find('\n');
    ASSERT_NE(newline, std::string::npos) << child_out;
    EXPECT_EQ(child_out.substr(newline + 1),
              "[Postvane] critical: add_data in process " + child_out.substr(0, newline) +
                  " on a context of process " + std::to_string(getpid()) +
                  ", whose engine does not run here; request not sent\n");
    // Nothing of the child's is left for the parent to take as its answer.
    EXPECT_EQ(add_data(c.context, bad_event, kBadSize), -1);
    EXPECT_EQ(add_data(c.context, good_event, kGoodSize), 0);
}

// A server socket that takes the request and then stops without answering, as an engine
// stopping under the caller does; the context is built by hand around it.
TEST(DoorbellGuard, AWaitEndsWhenTheInputStopsServingWithoutAnAnswer) {
    struct Case {
        const char *name;
        bool remove_file; // an input removes its file once its socket is closed
    } cases[] = {{"socket closed and file removed", true}, {"socket closed, file left", false}};
    for (const Case &k : cases) {
        Watchdog watchdog(k.name);
        const std::string server_path = unique_path("mute");
        int server = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address = unix_address(server_path);
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

        raw_context_t context{};
        strcpy(context.server_path, server_path.c_str());
        strcpy(context.client_path, unique_path("client").c_str());
        context.client_socket = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un own = unix_address(context.client_path);
        ASSERT_EQ(bind(context.client_socket, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);

        std::thread input([&] {
            char request[16];
            recv(server, request, sizeof request, 0);
            close(server);
            if (k.remove_file)
                unlink(server_path.c_str());
        });
        FdCapture out(1);
        EXPECT_EQ(add_data(&context, good_event, kGoodSize), -1) << k.name;
        EXPECT_EQ(out.stop(), "[Postvane] critical: the engine stopped serving '" + server_path +
                                  "' before it answered; request abandoned\n")
            << k.name;
        input.join();
        close(context.client_socket);
        unlink(context.client_path);
        unlink(server_path.c_str());
    }
}

// A caller that repeats a bad request in a loop: the engine writes the first few lines,
// counts the repeats, and writes the count as a summary (here when the context ends).
// Each request still gets its answer.
TEST(DoorbellGuard, AFloodOfBadRequestsWritesAFewLinesAndCountsTheRest) {
    struct Case {
        const char *name;
        char *data;
        int size;
        std::string line; // the error line of one request, after the instance's prefix
    } cases[] = {
        {"size outside the limit", good_event, -1,
         "request refused: size -1 is outside 1 to 16777216"},
        {"buffer rejected", bad_event, kBadSize,
         "buffer of 1 bytes rejected at byte 0: never-used byte 0xc1"},
    };
    const int kRequests = 2000;
    const std::string prefix = "[engine] [error] input raw_msgpack.0: ";
    for (const Case &k : cases) {
        Watchdog watchdog(k.name);
        FdCapture log(2);
        {
            Context c;
            ASSERT_NE(c.context, nullptr) << c.out;
            int refused = 0;
            for (int i = 0; i < kRequests; ++i)
                refused += add_data(c.context, k.data, k.size) == -1;
            EXPECT_EQ(refused, kRequests) << k.name;
        }
        std::string text = log.stop();
        // Every request is in the log: once as its own line, or in a summary's count.
        size_t lines = 0, accounted = 0;
        std::string summary_tail = " more like this in the last 5 s: " + k.line;
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            if (line == prefix + k.line) {
                ++lines;
                ++accounted;
            } else if (line.rfind(prefix, 0) == 0 && line.size() > summary_tail.size() &&
                       line.compare(line.size() - summary_tail.size(), summary_tail.size(),
                                    summary_tail) == 0) {
                ++lines;
                accounted += std::stoul(line.substr(prefix.size()));
            }
        }
        EXPECT_EQ(accounted, static_cast<size_t>(kRequests)) << k.name << ":\n" << text;
        // The burst, and a summary per period (the loop takes well under one).
        EXPECT_LE(lines, engine::kRepeatBurst + 3) << k.name << ":\n" << text;
    }
}

// A TCP port on the loopback where nothing listens: the forward output's chunks fail
// and stay in the engine's buffer.
struct ClosedPort {
    ClosedPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = std::to_string(ntohs(address.sin_port));
    }
    ~ClosedPort() { close(fd); }
    int fd;
    std::string port;
};

// The parameters reach the engine: input.Mem_Buf_Limit makes the engine hold the second
// request, service.Log_Level shows the hold, service.Grace decides the stop. A held
// request keeps waiting; the engine stopping under it answers "refused".
TEST(DoorbellGuard, AHeldRequestWaitsUntilTheEngineStopsUnderIt) {
    SKIP_WITHOUT_OUTPUT("forward");
    Watchdog watchdog("held request");
    ClosedPort closed;
    FdCapture log(2);
    {
        Context c({{"service.Log_Level", "debug"},
                   {"service.Grace", "0"},
                   {"input.Mem_Buf_Limit", "1k"},
                   {"Retry_Limit", "no_limits"}},
                  "forward", "127.0.0.1", closed.port.c_str());
        ASSERT_NE(c.context, nullptr) << c.out;
        EXPECT_EQ(add_data(c.context, good_event, kGoodSize), 0);
        std::atomic<int> result{1};
        std::thread caller([&] { result = add_data(c.context, good_event, kGoodSize); });
        ASSERT_TRUE(wait_until([&] {
            return log.text().find("buffer above Mem_Buf_Limit, request held") != std::string::npos;
        }));
        EXPECT_EQ(result.load(), 1) << "a held request was given up";
        FdCapture out(1);
        EXPECT_EQ(flb_stop(c.context->engine), 0);
        caller.join();
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(out.stop(), "") << "the stop answers; the caller has nothing to report";
    }
    // Put the process-wide log threshold back for the tests that follow.
    flb_ctx_t *engine = flb_create();
    flb_service_set(engine, "Log_Level", "info", nullptr);
    flb_destroy(engine);
    std::string text = log.stop();
    EXPECT_NE(text.find("stop: 1 records were not delivered within the Grace of 0s and are "
                        "dropped"),
              std::string::npos)
        << text;
}

} // namespace
