// Allocation failures in the logger, swept once and from n on until the call succeeds:
// the hand-over record (NULL, or a full record) and the file sink (false and standard
// error when the file cannot be opened, else the line lands in the file). Nothing
// leaks: the interposer's live bytes are compared around each pass, and this program
// also runs under valgrind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fault_inject.h"
#include "support/vem_log.h"
#include "support/vem_logger.h"

namespace {

const VemFaultMode kModes[] = {VemFaultMode::once, VemFaultMode::from_on};

// Restores the log function and level of the program's other tests.
struct KeepLogger {
    vem_log_func_t func = vem_get_log_func();
    int level = vem_log_level;
    ~KeepLogger() { vem_set_log_func(func, level); }
};

TEST(LoggerAllocationFailure, HandOverRecordIsNullOrComplete) {
    KeepLogger keep;
    vem_init_stderr_logger(5);
    for (VemFaultMode mode : kModes) {
        SCOPED_TRACE(vem_fault_mode_name(mode));
        vem_logger_ctx_t *ctx = nullptr;
        long long live = 0;
        unsigned long failures = vem_fault_loop(
            [&] {
                live = vem_fault_live_bytes();
                ctx = vem_get_logger_ctx();
            },
            [&](unsigned long n, bool failed) {
                if (failed) {
                    EXPECT_EQ(ctx, nullptr) << n;
                } else {
                    ASSERT_NE(ctx, nullptr);
                    EXPECT_EQ(ctx->kind, VEM_LOGGER_STDERR);
                    EXPECT_EQ(ctx->file, stderr);
                    EXPECT_EQ(ctx->level, 5);
                }
                vem_destroy_logger_ctx(ctx);
                EXPECT_EQ(vem_fault_live_bytes(), live) << n;
            },
            mode);
        EXPECT_EQ(failures, 1u);
    }
}

std::string contents(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LoggerAllocationFailure, FileSinkOpensOrFallsBackToStandardError) {
    KeepLogger keep;
    const std::string path = testing::TempDir() + "vem_logger_fault_" + std::to_string(getpid());
    const char kLine[] = "through the file sink";
    // Warm-up: the mutex, its exit handler and the time zone behind the line prefix are
    // made once per process.
    ASSERT_TRUE(vem_init_file_logger(path.c_str(), 6));
    _vem_log(VEM_LOG_WARNING, "%s", kLine);
    vem_close_logger();
    unlink(path.c_str());
    for (VemFaultMode mode : kModes) {
        SCOPED_TRACE(vem_fault_mode_name(mode));
        bool opened = false;
        long long live = 0;
        unsigned long failures = vem_fault_loop(
            [&] {
                live = vem_fault_live_bytes();
                opened = vem_init_file_logger(path.c_str(), 6);
                _vem_log(VEM_LOG_WARNING, "%s", kLine); // to the file, or to standard error
                vem_close_logger();
            },
            [&](unsigned long n, bool failed) {
                EXPECT_EQ(vem_fault_live_bytes(), live) << n;
                vem_logger_ctx_t *ctx = vem_get_logger_ctx();
                ASSERT_NE(ctx, nullptr);
                EXPECT_EQ(ctx->kind, VEM_LOGGER_STDERR) << n;
                EXPECT_EQ(ctx->level, 6) << n;
                vem_destroy_logger_ctx(ctx);
                std::string file = contents(path);
                if (opened) {
                    // The stream's buffer may have failed: the line goes out unbuffered.
                    EXPECT_NE(file.find(kLine), std::string::npos) << n;
                    EXPECT_EQ(file.back(), '\n') << n;
                } else {
                    EXPECT_TRUE(failed) << n;
                    EXPECT_EQ(access(path.c_str(), F_OK), -1) << n; // not even created
                }
                EXPECT_TRUE(opened || failed) << n;
                unlink(path.c_str());
            },
            mode);
        EXPECT_GE(failures, 1u);
        EXPECT_TRUE(opened);
    }
}

} // namespace
