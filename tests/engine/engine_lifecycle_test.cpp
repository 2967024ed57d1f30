// The library interface: property tables, unknown plugins and handles, the order of
// create, start, stop and destroy.
#include <dirent.h>
#include <sys/stat.h>

#include "engine_test_support.h"
#include "tests/fixture/process_state.h"

using namespace enginetest;

namespace {

// One row of a property table: the key and value handed to a setter, and whether the setter should
// take it (return 0) or refuse it.
struct PropertyCase {
    const char *key;
    const char *value;
    bool accepted;
};

// Threads of this process. The first thread a process starts may bring helper threads
// of a sanitizer runtime with it, so one thread is started and joined before counting.
int thread_count() {
    // The warm-up lives in a function-local static, so the extra thread is started and joined only
    // on the first call; later counts then compare against a baseline that already holds any
    // runtime helper threads.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    return testhost::running_threads();
}

// Each row gets its own fresh context, so an accepted value cannot change how a later row is
// judged. As the rows show, lowercase keys such as flush and log_level are taken, Grace accepts
// only whole numbers, and Host is not a service key.
TEST(EngineProperties, ServiceTable) {
    const PropertyCase cases[] = {
        {"Flush", "0.1", true},     {"flush", "2", true},        {"FLUSH", "0", false},
        {"Flush", "-1", false},     {"Flush", "1s", false},      {"Flush", "", false},
        {"Flush", "nan", false},    {"Grace", "0", true},        {"Grace", "1", true},
        {"Grace", "-1", false},     {"Grace", "1.5", false},     {"Log_Level", "debug", true},
        {"log_level", "OFF", true}, {"Log_Level", "warn", true}, {"Log_Level", "loud", false},
        {"Nope", "1", false},       {"Host", "x", false},
    };
    for (const auto &c : cases) {
        flb_ctx_t *ctx = flb_create();
        ASSERT_NE(ctx, nullptr);
        // Standard error is captured only around the single setter call, so the text checked below
        // is the refusal for this row alone.
        FdCapture err(2);
        int rc = flb_service_set(ctx, c.key, c.value, NULL);
        std::string log = err.stop();
        if (c.accepted) {
            EXPECT_EQ(rc, 0) << c.key << "=" << c.value;
        } else {
            EXPECT_LT(rc, 0) << c.key << "=" << c.value;
            // A refusal must quote both the key and the value as written, for example 'Flush' =
            // '1s'.
            EXPECT_NE(log.find(std::string("'") + c.key + "' = '" + c.value + "'"),
                      std::string::npos)
                << log;
            // rfind with position 0 acts as a prefix test: the captured text must begin with the
            // engine's error tag, so nothing else is written before the refusal line.
            EXPECT_EQ(log.rfind("[engine] [error] ", 0), 0u) << log;
        }
        flb_destroy(ctx);
    }
}

// Each row builds a new TestEngine, whose input is at handle 0. Match and Host belong to outputs
// and are refused here, as Tag is refused on outputs.
TEST(EngineProperties, InputTable) {
    const PropertyCase cases[] = {
        {"Tag", "app.log", true},
        {"tag", "", false},
        {"Mem_Buf_Limit", "1M", true},
        {"Mem_Buf_Limit", "64k", true},
        {"Mem_Buf_Limit", "0", false},
        {"Mem_Buf_Limit", "12X", false},
        {"Mem_Buf_Limit", "-5", false},
        {"Buffer_Max_Size", "1k", true},
        {"Buffer_Max_Size", "big", false},
        {"Alias", "doorbell", true},
        {"Match", "*", false},
        {"Host", "h", false},
        {"Unknown", "1", false},
    };
    for (const auto &c : cases) {
        TestEngine e;
        ASSERT_GE(e.input(), 0);
        int rc = flb_input_set(e.ctx(), e.input(), c.key, c.value, NULL);
        // Unlike the service table, any non-zero result counts as a refusal here.
        EXPECT_EQ(rc == 0, c.accepted) << c.key << "=" << c.value;
    }
}

TEST(EngineProperties, OutputTable) {
    const PropertyCase cases[] = {
        {"Match", "app.*", true},
        {"match", "", false},
        {"Retry_Limit", "3", true},
        {"Retry_Limit", "0", true},
        {"Retry_Limit", "no_limits", true},
        {"Retry_Limit", "False", true},
        {"Retry_Limit", "-1", false},
        {"Retry_Limit", "many", false},
        {"Host", "", true},
        {"Port", "", true},
        {"Host", "127.0.0.1", true},
        {"Alias", "out", true},
        {"Tag", "x", false},
        {"Unknown", "1", false},
    };
    // Every row runs against both the stdout and the null plugin with the same expectations. An
    // empty Host or Port is taken even for null.
    for (const char *plugin : {"stdout", "null"})
        for (const auto &c : cases) {
            flb_ctx_t *ctx = flb_create();
            int out = flb_output(ctx, plugin, NULL);
            ASSERT_GE(out, 0) << plugin;
            EXPECT_EQ(flb_output_set(ctx, out, c.key, c.value, NULL) == 0, c.accepted)
                << plugin << " " << c.key << "=" << c.value;
            flb_destroy(ctx);
        }
}

TEST(EngineProperties, LogLevelFiltersEngineLines) {
    const struct {
        const char *level;
        bool error_shown;
    } cases[] = {{"off", false}, {"error", true}, {"debug", true}};
    for (const auto &c : cases) {
        flb_ctx_t *ctx = flb_create();
        // Log_Level is set before the capture starts, so any output it produces itself is not
        // counted.
        ASSERT_EQ(flb_service_set(ctx, "Log_Level", c.level, NULL), 0);
        FdCapture err(2);
        EXPECT_LT(flb_service_set(ctx, "Bogus", "1", NULL), 0);
        // With off, the refused Bogus key writes nothing to standard error. With error or debug,
        // its error line appears.
        EXPECT_EQ(!err.stop().empty(), c.error_shown) << c.level;
        flb_destroy(ctx);
    }
}

// A refused setting is named with its value, except a secret's: the line ends up in logs.
TEST(EngineProperties, RefusalsDoNotShowSecrets) {
    const struct {
        const char *key;
        bool secret;
    } cases[] = {{"Shared_Key", true}, {"password", true},    {"tls.key_passwd", true},
                 {"Api_Key", true},    {"DB_PASSWORD", true}, {"Bogus", false},
                 {"Keyring", false}};
    for (const auto &c : cases) {
        flb_ctx_t *ctx = flb_create();
        int out = flb_output(ctx, "null", NULL);
        FdCapture err(2);
        EXPECT_LT(flb_output_set(ctx, out, c.key, "s3cret", NULL), 0);
        // The same key is tried through both the output setter and the service setter, so both
        // refusal paths must mask the value.
        EXPECT_LT(flb_service_set(ctx, c.key, "s3cret", NULL), 0);
        std::string log = err.stop();
        // For a secret key, the value must be absent and the mask '****' present. For any other
        // key it is the reverse. The rows show that case does not matter (password, DB_PASSWORD),
        // and that Keyring is shown plainly even though it begins with Key.
        EXPECT_EQ(log.find("s3cret") == std::string::npos, c.secret) << c.key << ": " << log;
        EXPECT_EQ(log.find("'****'") != std::string::npos, c.secret) << c.key << ": " << log;
        flb_destroy(ctx);
    }
}

// Pairs are a NULL-terminated variadic list of key, value. One bad pair anywhere makes the whole
// call fail.
TEST(EngineProperties, SeveralPairsStopAtTheFirstBadOne) {
    flb_ctx_t *ctx = flb_create();
    int out = flb_output(ctx, "null", NULL);
    EXPECT_EQ(flb_output_set(ctx, out, "Match", "a", "Retry_Limit", "2", NULL), 0);
    EXPECT_LT(flb_output_set(ctx, out, "Match", "b", "Bogus", "2", NULL), 0);
    EXPECT_LT(flb_service_set(ctx, "Flush", NULL), 0); // a key without a value
    // A call with no pairs at all succeeds and changes nothing.
    EXPECT_EQ(flb_service_set(ctx, NULL), 0);          // no pairs at all
    flb_destroy(ctx);
}

TEST(EnginePlugins, UnknownNamesAndHandles) {
    flb_ctx_t *ctx = flb_create();
    FdCapture err(2);
    EXPECT_EQ(flb_input(ctx, "no_such_input", NULL), -1);
    EXPECT_EQ(flb_output(ctx, "no_such_output", NULL), -1);
    EXPECT_EQ(flb_output(ctx, "flaky", NULL), -1); // test builds only
    // No input was created on this context, so input handle 0 does not exist. Output handles 7 and
    // -1 are out of range too.
    EXPECT_LT(flb_input_set(ctx, 0, "Tag", "t", NULL), 0);
    EXPECT_LT(flb_output_set(ctx, 7, "Match", "m", NULL), 0);
    EXPECT_LT(flb_output_set(ctx, -1, "Match", "m", NULL), 0);
    std::string log = err.stop();
    EXPECT_NE(log.find("unknown input plugin 'no_such_input'"), std::string::npos) << log;
    EXPECT_NE(log.find("unknown output plugin 'no_such_output'"), std::string::npos) << log;
    // A refusal caused by a bad handle still names the pair it was given.
    EXPECT_NE(log.find("'Match' = 'm'"), std::string::npos) << log;
    flb_destroy(ctx);
}

// raw_msgpack refuses a missing data argument, a null path, an empty path and a 200-character
// path, and each refusal returns -1.
TEST(EnginePlugins, RawMsgpackChecksItsDataArgument) {
    std::string too_long(200, 'x');
    raw_input_data_t null_path{0, nullptr};
    raw_input_data_t empty{0, ""};
    raw_input_data_t long_path{0, too_long.c_str()};
    flb_ctx_t *ctx = flb_create();
    EXPECT_EQ(flb_input(ctx, "raw_msgpack", NULL), -1);
    EXPECT_EQ(flb_input(ctx, "raw_msgpack", &null_path), -1);
    EXPECT_EQ(flb_input(ctx, "raw_msgpack", &empty), -1);
    EXPECT_EQ(flb_input(ctx, "raw_msgpack", &long_path), -1);
    flb_destroy(ctx);
}

// Every entry point accepts a NULL context: the setters, start and stop return -1, and destroy
// simply returns.
TEST(EngineLifecycle, NullContext) {
    EXPECT_EQ(flb_service_set(NULL, "Flush", "1", NULL), -1);
    EXPECT_EQ(flb_input(NULL, "raw_msgpack", NULL), -1);
    EXPECT_EQ(flb_output(NULL, "null", NULL), -1);
    EXPECT_EQ(flb_start(NULL), -1);
    EXPECT_EQ(flb_stop(NULL), -1);
    flb_destroy(NULL);
}

// The engine is destroyed when e leaves scope, without ever having started. A stop before any
// start returns 0.
TEST(EngineLifecycle, DestroyWithoutStartAndStopWithoutStart) {
    TestEngine e;
    ASSERT_GE(e.add_output("stdout"), 0);
    EXPECT_EQ(e.stop(), 0);
}

// Handles are numbered separately for each kind: the first input and the first output are both 0,
// and the next output is 1.
TEST(EngineLifecycle, HandlesCountFromZeroPerKind) {
    TestEngine e;
    EXPECT_EQ(e.input(), 0);
    EXPECT_EQ(e.add_output("null"), 0);
    EXPECT_EQ(e.add_output("stdout"), 1);
}

TEST(EngineLifecycle, NothingCanBeSetAfterStartAndStopTwiceIsHarmless) {
    int threads_before = thread_count();
    {
        TestEngine e;
        int out = e.add_output("null");
        ASSERT_TRUE(e.start());
        // A start adds at least one thread to the process.
        EXPECT_GT(thread_count(), threads_before);
        FdCapture err(2);
        // Once the engine is running, every setter, adding a plugin and a second start are all
        // refused.
        EXPECT_LT(flb_service_set(e.ctx(), "Flush", "2", NULL), 0);
        EXPECT_LT(flb_input_set(e.ctx(), e.input(), "Tag", "late", NULL), 0);
        EXPECT_LT(flb_output_set(e.ctx(), out, "Match", "late", NULL), 0);
        EXPECT_EQ(flb_output(e.ctx(), "null", NULL), -1);
        EXPECT_EQ(flb_start(e.ctx()), -1);
        std::string log = err.stop();
        EXPECT_NE(log.find("'Tag' = 'late'"), std::string::npos) << log;
        EXPECT_EQ(e.stop(), 0);
        // A second stop on a stopped engine also returns 0, and both stops together leave exactly
        // the threads there were before the start.
        EXPECT_EQ(e.stop(), 0);
        EXPECT_EQ(thread_count(), threads_before);
        EXPECT_EQ(flb_start(e.ctx()), -1); // a stopped engine stays stopped
    }
    // Destroying an engine that was already stopped starts no new threads and leaves none behind.
    EXPECT_EQ(thread_count(), threads_before);
}

TEST(EngineLifecycle, DestroyStopsARunningEngine) {
    int threads_before = thread_count();
    auto *e = new TestEngine;
    e->add_output("stdout");
    ASSERT_TRUE(e->start());
    // The path is copied before the delete, because e no longer exists after it.
    std::string path = e->path();
    delete e; // flb_destroy without flb_stop
    EXPECT_EQ(thread_count(), threads_before);
    struct stat st;
    // A non-zero lstat result means the socket file is gone, so destroy alone both joins the
    // threads and removes the path.
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST(EngineLifecycle, StartThatCannotBindFailsAndLeavesNothingRunning) {
    int threads_before = thread_count();
    // The parent directory does not exist, so binding fails. The process id keeps the name
    // distinct between concurrent runs.
    std::string path = "/nonexistent-dir-" + std::to_string(getpid()) + "/sock";
    raw_input_data_t data{0, path.c_str()};
    flb_ctx_t *ctx = flb_create();
    ASSERT_GE(flb_input(ctx, "raw_msgpack", &data), 0);
    ASSERT_GE(flb_output(ctx, "stdout", NULL), 0);
    FdCapture err(2);
    EXPECT_EQ(flb_start(ctx), -1);
    // The expected error text is captured so that it does not appear in the test output, and it is
    // not checked.
    err.stop();
    EXPECT_EQ(thread_count(), threads_before);
    // After a failed start, stop still returns 0 and destroy still works.
    EXPECT_EQ(flb_stop(ctx), 0);
    flb_destroy(ctx);
}

TEST(EngineLifecycle, StartDoesNotReplaceAFileThatIsNotASocket) {
    std::string path = unique_path("plainfile");
    {
        // The block closes the ofstream, so the contents are flushed to disk before the engine
        // looks at the path.
        std::ofstream f(path);
        f << "keep me";
    }
    raw_input_data_t data{0, path.c_str()};
    flb_ctx_t *ctx = flb_create();
    ASSERT_GE(flb_input(ctx, "raw_msgpack", &data), 0);
    FdCapture err(2);
    EXPECT_EQ(flb_start(ctx), -1);
    // A regular file at the socket path makes start fail, rather than being unlinked or
    // overwritten.
    EXPECT_NE(err.stop().find("is not a socket"), std::string::npos);
    flb_destroy(ctx);
    // Neither the failed start nor destroy touches the file, so its contents survive unchanged.
    EXPECT_EQ(read_file(path), "keep me");
    unlink(path.c_str());
}

} // namespace
