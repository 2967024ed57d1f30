// init and add_data with their socket calls failing, one call at a time and every call
// from the n-th on, for n = 1 until the operation gets through: each pass gives the
// documented result and message and leaves no descriptor and no socket file behind
// (leaks: the same program under valgrind).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_inject.h"
#include "postvane.h"
#include "tests/fixture/fd_capture.h"
#include "tests/fixture/process_state.h"
#include "tests/fixture/watchdog.h"

namespace {

using testhost::FdCapture;
using testhost::open_descriptors;
using testhost::Watchdog;

const std::string kNoClientSocket = "[Postvane] Failed to create client unix sock\n"
                                    "[Postvane] critical: failed to cerate doorbell socket\n";
const std::string kNoClientBind = "[Postvane] Failed to bind client unix sock\n"
                                  "[Postvane] critical: failed to cerate doorbell socket\n";
const std::string kNoClientConnect = "[Postvane] Failed to connect client unix sock\n"
                                     "[Postvane] critical: failed to cerate doorbell socket\n";
// The input's own socket or bind fails when the engine starts.
const std::string kNoInput = "[Postvane] critical: failed to start background worker\n";

struct CallCase {
    const char *name;
    vem_fault_call call;
    int error;
    std::vector<std::string> outputs; // init's output with the n-th call failing, n = 1, 2...
};

TEST(DoorbellFaults, InitGivesUpCleanlyWhereverASocketCallFails) {
    const CallCase cases[] = {
        {"socket", VEM_FAULT_SOCKET, EMFILE, {kNoClientSocket, kNoInput}},
        {"bind", VEM_FAULT_BIND, EADDRINUSE, {kNoClientBind, kNoInput}},
        {"connect", VEM_FAULT_CONNECT, ECONNREFUSED, {kNoClientConnect}},
    };
    const std::string label = "faults_" + std::to_string(getpid());
    for (const CallCase &c : cases)
        for (VemFaultMode mode : {VemFaultMode::once, VemFaultMode::from_on}) {
            Watchdog watchdog(c.name);
            const std::string name = std::string(c.name) + " " + vem_fault_mode_name(mode);
            const int descriptors = open_descriptors();
            raw_context_t *context = nullptr;
            std::string out;
            unsigned long passes = vem_fault_call_loop(
                c.call, c.error,
                [&] {
                    FdCapture capture(1);
                    context = init("null", "", "", nullptr, label.c_str());
                    out = capture.stop();
                },
                [&](unsigned long n, bool fired) {
                    if (!fired) {
                        ASSERT_NE(context, nullptr) << name << " pass " << n << ": " << out;
                        EXPECT_EQ(out, "") << name;
                        char event[] = "\x81\xa1k\xa1v";
                        EXPECT_EQ(add_data(context, event, 5), 0) << name;
                        EXPECT_EQ(finalize(context), 0) << name;
                    } else {
                        EXPECT_EQ(context, nullptr) << name << " pass " << n;
                        if (context != nullptr)
                            finalize(context);
                        ASSERT_LE(n, c.outputs.size()) << name << ": " << out;
                        EXPECT_EQ(out, c.outputs[n - 1]) << name << " pass " << n;
                    }
                    EXPECT_EQ(open_descriptors(), descriptors) << name << " pass " << n;
                    EXPECT_EQ(testhost::tmp_files_with(label), std::vector<std::string>{})
                        << name << " pass " << n;
                },
                mode);
            EXPECT_EQ(passes, c.outputs.size()) << name;
        }
}

// A request that cannot be sent or whose answer cannot be received fails alone: the next
// request gets its own answer, whatever the failed one left behind.
TEST(DoorbellFaults, AFailedSendOrReceiveFailsThatRequestAlone) {
    const std::string label = "faults_" + std::to_string(getpid());
    FdCapture quiet(1);
    raw_context_t *context = init("null", "", "", nullptr, label.c_str());
    quiet.stop();
    ASSERT_NE(context, nullptr);
    const struct {
        const char *name;
        vem_fault_call call;
        int error;
    } cases[] = {{"sendto", VEM_FAULT_SENDTO, ENOBUFS}, {"recvfrom", VEM_FAULT_RECVFROM, ENOMEM}};
    char good[] = "\x81\xa1k\xa1v";
    char bad[] = "\xc1";
    for (const auto &c : cases)
        for (VemFaultMode mode : {VemFaultMode::once, VemFaultMode::from_on}) {
            Watchdog watchdog(c.name);
            const std::string name = std::string(c.name) + " " + vem_fault_mode_name(mode);
            const int descriptors = open_descriptors();
            int result = 0;
            std::string out;
            unsigned long passes = vem_fault_call_loop(
                c.call, c.error,
                [&] {
                    FdCapture capture(1);
                    result = add_data(context, good, 5);
                    out = capture.stop();
                },
                [&](unsigned long n, bool fired) {
                    EXPECT_EQ(result, fired ? -1 : 0) << name << " pass " << n;
                    EXPECT_EQ(out, "") << name << " pass " << n;
                    EXPECT_EQ(open_descriptors(), descriptors) << name << " pass " << n;
                },
                mode);
            EXPECT_EQ(passes, 1u) << name;
            EXPECT_EQ(add_data(context, bad, 1), -1) << name;
            EXPECT_EQ(add_data(context, good, 5), 0) << name;
        }
    FdCapture end(1);
    EXPECT_EQ(finalize(context), 0);
    EXPECT_EQ(end.stop(), "");
    EXPECT_EQ(testhost::tmp_files_with(label), std::vector<std::string>{});
}

// A server socket that takes one request and then closes and removes its file without
// answering, as an engine stopping under the caller does, and a context built by hand
// around it. Made before a pass, so that its own socket calls are not counted.
struct MuteInput {
    MuteInput() {
        static int serial = 0;
        path = "/tmp/vemtest_mute_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        server = bound(path);
        context.client_socket =
            bound("/tmp/vemtest_mutec_" + std::to_string(getpid()) + "_" + std::to_string(serial));
        memcpy(context.server_path, path.data(), path.size());
        input = std::thread([this] {
            char request[16];
            recv(server, request, sizeof request, 0);
            close(server);
            unlink(path.c_str());
        });
    }
    ~MuteInput() {
        // A server still waiting (no pass came) takes this datagram instead.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.data(), path.size());
        sendto(context.client_socket, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&address),
               sizeof address);
        input.join();
        close(context.client_socket);
        unlink(client_path.c_str());
    }
    int bound(const std::string &at) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, at.data(), at.size());
        unlink(at.c_str());
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        if (at != path)
            client_path = at;
        return fd;
    }
    std::string path, client_path;
    int server = -1;
    raw_context_t context{};
    std::thread input;
};

// add_data's checks of the input between the slices of its wait, with their socket or
// connect failing: the wait still ends, with -1 and the critical line.
TEST(DoorbellFaults, AWaitWhoseChecksFailStillEndsWhenTheInputIsGone) {
    const struct {
        const char *name;
        vem_fault_call call;
        int error;
    } cases[] = {{"socket", VEM_FAULT_SOCKET, EMFILE}, {"connect", VEM_FAULT_CONNECT, EACCES}};
    char good[] = "\x81\xa1k\xa1v";
    for (const auto &c : cases)
        for (VemFaultMode mode : {VemFaultMode::once, VemFaultMode::from_on}) {
            Watchdog watchdog(c.name);
            const std::string name = std::string(c.name) + " " + vem_fault_mode_name(mode);
            auto input = std::make_unique<MuteInput>();
            const int descriptors = open_descriptors();
            int result = 0;
            std::string out, path;
            unsigned long passes = vem_fault_call_loop(
                c.call, c.error,
                [&] {
                    FdCapture capture(1);
                    result = add_data(&input->context, good, 5);
                    out = capture.stop();
                    path = input->path;
                },
                [&](unsigned long n, bool) {
                    EXPECT_EQ(result, -1) << name << " pass " << n;
                    EXPECT_EQ(out, "[Postvane] critical: the engine stopped serving '" + path +
                                       "' before it answered; request abandoned\n")
                        << name << " pass " << n;
                    input.reset();
                    input = std::make_unique<MuteInput>();
                    EXPECT_EQ(open_descriptors(), descriptors) << name << " pass " << n;
                },
                mode);
            EXPECT_GE(passes, 1u) << name << ": the wait never checked the input";
        }
}

} // namespace
