// init and finalize through the real engine: the exact standard output of init (warnings,
// the parameter list), the critical failures that give the context up, and what a live
// context holds on disk.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine_probe.h"
#include "postvane.h"
#include "tests/fixture/fd_capture.h"
#include "tools/testkit/loopback_tcp.h"

namespace {

using testhost::FdCapture;

bool exists(const char *path) {
    return access(path, F_OK) == 0;
}

// init with its standard output captured; the context is finalized when the test ends.
struct Init {
    Init(const char *plugin, const char *host, const char *port,
         const output_plugin_params_t *params, const char *label = "init_test") {
        FdCapture capture(1);
        context = init(plugin, host, port, params, label);
        out = capture.stop();
    }
    ~Init() {
        if (context != nullptr)
            finalize(context);
    }
    raw_context_t *context;
    std::string out;
};

TEST(ContextInit, ALiveContextHoldsItsEngineSocketsAndInputRecord) {
    Init a("stdout", "", "", nullptr);
    ASSERT_NE(a.context, nullptr) << a.out;
    EXPECT_EQ(a.out, "");
    raw_context_t *c = a.context;
    EXPECT_NE(c->engine, nullptr);
    EXPECT_GE(c->input_handle, 0);
    EXPECT_GE(c->output_handle, 0);
    EXPECT_GE(c->client_socket, 0);
    EXPECT_EQ(c->input_data.reserved, 0u);
    EXPECT_EQ(c->input_data.server_path, c->server_path);
    EXPECT_TRUE(exists(c->client_path));
    EXPECT_TRUE(exists(c->server_path)); // bound by the input once the engine has started

    // A second live context with the same strings gets paths of its own.
    Init b("stdout", "", "", nullptr);
    ASSERT_NE(b.context, nullptr);
    EXPECT_STRNE(a.context->client_path, b.context->client_path);
    EXPECT_STRNE(a.context->server_path, b.context->server_path);

    const std::string client_path = c->client_path;
    FdCapture capture(1);
    EXPECT_EQ(finalize(a.context), 0);
    a.context = nullptr;
    EXPECT_EQ(capture.stop(), "");
    EXPECT_FALSE(exists(client_path.c_str()));
}

TEST(ContextInit, NullContextsAreRefused) {
    EXPECT_EQ(finalize(nullptr), -1);
    char byte = 0;
    EXPECT_EQ(add_data(nullptr, &byte, 1), -1);
}

TEST(ContextInit, TheParameterListIsPrintedAndEachFailureNamed) {
    const output_plugin_param_t items[] = {
        {"tag_match_pair", "app.x"}, // input tag and output match
        {"Tag_Match_Pair", "y"},     // differs in case: an ordinary output key
        {"Retry_Limit", "3"},
        {"no_such_opt", "1"},
    };
    const output_plugin_params_t params{4, items};
    Init i("stdout", "", "", &params);
    ASSERT_NE(i.context, nullptr);
    EXPECT_EQ(i.out, "\n[Postvane] Setting 'stdout' output plugin parameters:\n"
                     "\t\t\t\t'tag_match_pair' to 'app.x'\n"
                     "\t\t\t\t'Tag_Match_Pair' to 'y'\n"
                     "[Postvane] warning: failed to set output parameter 'Tag_Match_Pair' to 'y'\n"
                     "\t\t\t\t'Retry_Limit' to '3'\n"
                     "\t\t\t\t'no_such_opt' to '1'\n"
                     "[Postvane] warning: failed to set output parameter 'no_such_opt' to '1'\n");
}

TEST(ContextInit, ServiceAndInputKeysGoToTheEngineAndTheRestToTheOutput) {
    // Each pair is echoed; a key is refused by the part of the engine it names.
    const output_plugin_param_t items[] = {
        {"service.Flush", "0.5"},         // overrides init's own Flush
        {"service.No_Such_Setting", "1"}, // the service refuses it
        {"service.Grace", "tomorrow"},    // an invalid value
        {"input.Buffer_Max_Size", "64k"}, // the raw_msgpack input's own property
        {"input.Mem_Buf_Limit", "1M"},    // a property of every input
        {"input.Retry_Limit", "1"},       // an output property: the input refuses it
        {"Service.Flush", "1"},           // another case: an ordinary output key
        {"Retry_Limit", "2"},
    };
    const output_plugin_params_t params{8, items};
    Init i("stdout", "", "", &params);
    ASSERT_NE(i.context, nullptr);
    EXPECT_EQ(i.out, "\n[Postvane] Setting 'stdout' output plugin parameters:\n"
                     "\t\t\t\t'service.Flush' to '0.5'\n"
                     "\t\t\t\t'service.No_Such_Setting' to '1'\n"
                     "[Postvane] warning: failed to set service property 'No_Such_Setting' to '1'\n"
                     "\t\t\t\t'service.Grace' to 'tomorrow'\n"
                     "[Postvane] warning: failed to set service property 'Grace' to 'tomorrow'\n"
                     "\t\t\t\t'input.Buffer_Max_Size' to '64k'\n"
                     "\t\t\t\t'input.Mem_Buf_Limit' to '1M'\n"
                     "\t\t\t\t'input.Retry_Limit' to '1'\n"
                     "[Postvane] warning: failed to set input parameter 'Retry_Limit' to '1'\n"
                     "\t\t\t\t'Service.Flush' to '1'\n"
                     "[Postvane] warning: failed to set output parameter 'Service.Flush' to '1'\n"
                     "\t\t\t\t'Retry_Limit' to '2'\n");
    // Buffer_Max_Size reached the input: a valid buffer above 64 KiB is refused.
    std::string big = std::string("\x81\xa1k\xdb\x00\x01\x11\x70", 8) + std::string(70000, 'x');
    FdCapture log(2);
    EXPECT_EQ(add_data(i.context, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_NE(log.stop().find("request refused: size 70008 is outside 1 to 65536"),
              std::string::npos);
    std::string map = "\x81\xa1k\xa1v";
    EXPECT_EQ(add_data(i.context, map.data(), static_cast<int>(map.size())), 0);
}

// A crashed process leaves its socket files; init removes them when their pid is dead,
// and only then, and only sockets.
// service.Grace reaches the engine before it starts: finalize gives a chunk that cannot go
// out the Grace the caller set, not init's own 1 s, and says so when it drops it.
TEST(ContextInit, AServiceGraceIsTheOneFinalizeHonours) {
    const std::string port = std::to_string(testhost::free_tcp_port()); // nobody listens
    const output_plugin_param_t items[] = {{"service.Grace", "2"}, {"Retry_Limit", "no_limits"}};
    const output_plugin_params_t params{2, items};
    FdCapture out(1);
    raw_context_t *context = init("forward", "127.0.0.1", port.c_str(), &params, "grace_test");
    out.stop();
    ASSERT_NE(context, nullptr);
    std::string map = "\x81\xa1k\xa1v";
    EXPECT_EQ(add_data(context, map.data(), static_cast<int>(map.size())), 0);
    FdCapture log(2);
    finalize(context);
    EXPECT_NE(log.stop().find("1 records were not delivered within the Grace of 2s"),
              std::string::npos);
}

TEST(ContextInit, InitRemovesTheSocketFilesOfDeadProcessesOnly) {
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string tag = "_x_stale_test_" + std::to_string(getpid());
    const std::string dead_pid = std::to_string(dead);
    const std::string live_pid = std::to_string(getppid());
    struct File {
        std::string path;
        bool socket;
        bool removed;
    } files[] = {
        {"/tmp/fb_sock_client_" + dead_pid + tag, true, true},
        {"/tmp/fb_sock_server_" + dead_pid + tag, true, true},
        {"/tmp/fb_sock_client_" + live_pid + tag, true, false},
        {"/tmp/fb_sock_server_" + dead_pid + tag + "_file", false, false},
        {"/tmp/fb_sock_other_" + dead_pid + tag, true, false},
    };
    for (const File &f : files) {
        unlink(f.path.c_str());
        if (f.socket) {
            int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(f.path.size(), sizeof address.sun_path);
            memcpy(address.sun_path, f.path.data(), f.path.size());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
                << f.path;
            close(fd); // the file stays, as after a crash
        } else {
            FILE *file = fopen(f.path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            fclose(file);
        }
    }
    {
        Init i("stdout", "", "", nullptr);
        ASSERT_NE(i.context, nullptr);
    }
    for (const File &f : files) {
        EXPECT_EQ(exists(f.path.c_str()), !f.removed) << f.path;
        unlink(f.path.c_str());
    }
}

TEST(ContextInit, ABadTagMatchPairNamesTheInputTagAndTheOutputMatch) {
    // The engine takes an empty pattern on neither side.
    const output_plugin_param_t items[] = {{"tag_match_pair", ""}, {"Retry_Limit", "2"}};
    const output_plugin_params_t params{2, items};
    Init i("stdout", "", "", &params);
    ASSERT_NE(i.context, nullptr);
    EXPECT_EQ(i.out, "\n[Postvane] Setting 'stdout' output plugin parameters:\n"
                     "\t\t\t\t'tag_match_pair' to ''\n"
                     "[Postvane] warning: failed to set input parameter 'tag' to ''\n"
                     "[Postvane] warning: failed to set output parameter 'match' to ''\n"
                     "\t\t\t\t'Retry_Limit' to '2'\n");
}

TEST(ContextInit, AnEmptyOrNullParameterListPrintsNothing) {
    const output_plugin_param_t items[] = {{"no_such_key", "1"}};
    const output_plugin_params_t none{0, items};
    const output_plugin_params_t negative{-3, items};
    for (const output_plugin_params_t *params :
         {&none, &negative, static_cast<const output_plugin_params_t *>(nullptr)}) {
        Init i("stdout", "", "", params);
        ASSERT_NE(i.context, nullptr);
        EXPECT_EQ(i.out, "");
    }
}

TEST(ContextInit, MissingStringsCountAsNotGiven) {
    // A null string is taken as an empty one; a pair without key or value is skipped.
    const output_plugin_param_t items[] = {
        {nullptr, "v"}, {"Retry_Limit", nullptr}, {"Retry_Limit", "2"}};
    const output_plugin_params_t params{3, items};
    Init i("stdout", nullptr, nullptr, &params, nullptr);
    ASSERT_NE(i.context, nullptr) << i.out;
    EXPECT_EQ(i.out, "\n[Postvane] Setting 'stdout' output plugin parameters:\n"
                     "[Postvane] warning: output parameter 0 has no key or no value, skipped\n"
                     "[Postvane] warning: output parameter 1 has no key or no value, skipped\n"
                     "\t\t\t\t'Retry_Limit' to '2'\n");
    EXPECT_NE(std::string(i.context->client_path).find("_-_stdout_defHost_defPort_0x"),
              std::string::npos)
        << i.context->client_path;
}

TEST(ContextInit, AnUnknownOutputFallsBackToForward) {
    SKIP_WITHOUT_OUTPUT("forward");
    const output_plugin_param_t items[] = {{"Retry_Limit", "1"}};
    const output_plugin_params_t params{1, items};
    Init i("no_such_output", "127.0.0.1", "1", &params);
    ASSERT_NE(i.context, nullptr);
    EXPECT_EQ(i.out, "[Postvane] warning: failed to cerate output instance 'no_such_output', will "
                     "use the default 'forward'\n"
                     "\n[Postvane] Setting 'no_such_output' output plugin parameters:\n"
                     "\t\t\t\t'Retry_Limit' to '1'\n");
}

TEST(ContextInit, AnEmptyOutputNameMeansForwardWithoutAWarning) {
    SKIP_WITHOUT_OUTPUT("forward");
    const output_plugin_param_t items[] = {{"Retry_Limit", "1"}};
    const output_plugin_params_t params{1, items};
    Init i("", "127.0.0.1", "1", &params);
    ASSERT_NE(i.context, nullptr);
    EXPECT_EQ(i.out, "\n[Postvane] Setting '' output plugin parameters:\n"
                     "\t\t\t\t'Retry_Limit' to '1'\n");
}

TEST(ContextInit, HostAndPortFailuresAreWarnings) {
    SKIP_WITHOUT_OUTPUT("forward");
    Init i("forward", "127.0.0.1", "not_a_port", nullptr);
    ASSERT_NE(i.context, nullptr);
    EXPECT_EQ(i.out, "[Postvane] warning: failed to set output parameter Port to 'not_a_port'\n");
}

TEST(ContextInit, AClientSocketThatCannotBeBoundGivesTheContextUp) {
    // The label ends up in the client path: a missing directory makes the bind fail.
    Init i("stdout", "", "", nullptr, "no_such_dir/x");
    EXPECT_EQ(i.context, nullptr);
    EXPECT_EQ(i.out, "[Postvane] Failed to bind client unix sock\n"
                     "[Postvane] critical: failed to cerate doorbell socket\n");
}

TEST(ContextInit, StringsTooLongForTheSocketPathsGiveTheContextUp) {
    const std::string label(90, 'l');
    Init i("stdout", "", "", nullptr, label.c_str());
    EXPECT_EQ(i.context, nullptr);
    EXPECT_EQ(i.out.rfind("[Postvane] critical: ", 0), 0u) << i.out;
    EXPECT_EQ(std::count(i.out.begin(), i.out.end(), '\n'), 1) << i.out;
}

} // namespace
