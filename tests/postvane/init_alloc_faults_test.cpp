// init with its allocations failing, one allocation at a time and every allocation from
// the n-th on, for n = 1 until init gets through: init builds the context and the whole
// engine (context, engine, input, output, their properties, the start with its sockets
// and threads), so the sweep walks every failure path of that chain. Each pass either
// gives NULL with its critical line (after any warnings) or a context that takes a record
// and finalizes; no pass leaves a descriptor, a socket file or a live block behind (leaks
// in detail: the same program under valgrind).
//
// Only the calling thread's allocations are counted and failed (the fault library counts
// per thread): the engine's own threads run as usual. init makes a few dozen allocations
// on the calling thread, so every n is tried; the loop's limit only stops a runaway.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <string>
#include <vector>

#include "fault_inject.h"
#include "postvane.h"
#include "pv_engine.h"
#include "raw_msgpack_wire.h"
#include "tests/fixture/fd_capture.h"
#include "tests/fixture/process_state.h"
#include "tests/fixture/watchdog.h"

namespace {

using testhost::FdCapture;
using testhost::open_descriptors;
using testhost::running_threads;
using testhost::Watchdog;

using testhost::wait_until;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool starts_with(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

// init's lines that give the context up; any one of them ends a failed init.
const char *const kCriticalLines[] = {
    "[Postvane] critical: failed to create raw context.",
    "[Postvane] critical: could not create flb context.",
    "[Postvane] critical: failed to cerate doorbell socket",
    "[Postvane] critical: failed to cerate input instance 'raw_msgpack'",
    "[Postvane] critical: failed to cerate output instance 'forward'",
    "[Postvane] critical: failed to start background worker",
};

bool is_critical(const std::string &line) {
    for (const char *critical : kCriticalLines)
        if (line == critical)
            return true;
    return false;
}

// Lines init prints on its way that neither give up nor warn: the parameter echo.
bool is_echo(const std::string &line) {
    return line.empty() || starts_with(line, "[Postvane] Setting '") ||
           starts_with(line, "\t\t\t\t");
}

struct OutputCase {
    const char *output;
    const char *host;
    const char *port;
    std::vector<output_plugin_param_t> params;
};

// One pass: init with the failure armed, and with a context, one record and finalize.
struct Pass {
    raw_context_t *context = nullptr;
    int added = 0;
    int finalized = 0;
    std::string out;
    long long live_after = 0; // live bytes once the pass has released what it made
};

TEST(InitAllocFaults, InitGivesUpCleanlyWhereverAnAllocationFails) {
    // The parameters take the input's and the output's setters and the service's.
    const OutputCase cases[] = {
        {"null", "", "", {}},
        {"stdout", "127.0.0.1", "24224", {{"tag_match_pair", "pv.faults"}, {"service.Grace", "1"}}},
    };
    const std::string label = "initfaults_" + std::to_string(getpid());
    char event[] = "\x81\xa1k\xa1v";
    const output_plugin_params_t no_params{0, nullptr};
    for (const OutputCase &c : cases)
        for (VemFaultMode mode : {VemFaultMode::once, VemFaultMode::from_on}) {
            Watchdog watchdog(c.output);
            const std::string name = std::string(c.output) + " " + vem_fault_mode_name(mode);
            const output_plugin_params_t params{static_cast<int32_t>(c.params.size()),
                                                c.params.data()};
            Pass pass;
            pass.out.reserve(1 << 16);
            auto run = [&] {
                {
                    vem_fault_pause(true);
                    FdCapture out(1), log(2);
                    vem_fault_pause(false);
                    pass.context = init(c.output, c.host, c.port, &params, label.c_str());
                    if (pass.context != nullptr) {
                        pass.added = add_data(pass.context, event, 5);
                        pass.finalized = finalize(pass.context);
                    }
                    vem_fault_pause(true);
                    std::string text = out.stop();
                    pass.out.assign(text.data(), text.size());
                }
                vem_fault_pause(false);
                pass.live_after = vem_fault_live_bytes();
            };
            // First runs outside the loop let one-time allocations (the C library's and
            // the engine's) settle before live bytes are compared; the default output
            // stands in for one that cannot be made.
            run();
            ASSERT_NE(pass.context, nullptr) << name << ": " << pass.out;
            {
                FdCapture quiet(1), log(2);
                if (raw_context_t *fallback = init("", "", "", &no_params, label.c_str()))
                    finalize(fallback);
            }
            const int descriptors = open_descriptors();
            long long live = 0;
            bool succeeded = false;
            unsigned long passes = vem_fault_loop(
                [&] {
                    live = vem_fault_live_bytes();
                    run();
                },
                [&](unsigned long n, bool fired) {
                    const std::string where = name + " pass " + std::to_string(n);
                    const std::vector<std::string> lines = lines_of(pass.out);
                    if (pass.context == nullptr) {
                        ASSERT_FALSE(lines.empty()) << where << ": init gave up in silence";
                        EXPECT_TRUE(is_critical(lines.back())) << where << ": " << pass.out;
                        for (size_t i = 0; i + 1 < lines.size(); ++i)
                            EXPECT_TRUE(starts_with(lines[i], "[Postvane] warning: ") ||
                                        is_echo(lines[i]))
                                << where << ": " << pass.out;
                    } else {
                        EXPECT_EQ(pass.added, 0) << where;
                        EXPECT_EQ(pass.finalized, 0) << where;
                        for (const std::string &line : lines)
                            EXPECT_FALSE(starts_with(line, "[Postvane] critical: "))
                                << where << ": " << pass.out;
                        // The "stdout" output prints the record; init warns of nothing.
                        if (!fired) {
                            for (const std::string &line : lines)
                                EXPECT_FALSE(starts_with(line, "[Postvane] warning: "))
                                    << where << ": " << pass.out;
                            succeeded = true;
                        }
                    }
                    EXPECT_EQ(open_descriptors(), descriptors) << where;
                    EXPECT_EQ(testhost::tmp_files_with(label), std::vector<std::string>{}) << where;
                    EXPECT_EQ(pass.live_after, live) << where << ": " << pass.out;
                },
                mode, 20000);
            EXPECT_TRUE(succeeded) << name << ": the loop ended after " << passes << " passes";
            EXPECT_GT(passes, 0u) << name;
        }
}

// flb_start that fails part way (an output's thread, the input's buffer, the loop's
// thread) hands back -1 with everything it started stopped again: no thread of the
// engine runs and the input's socket file is gone before flb_destroy, which releases the
// rest.
TEST(InitAllocFaults, AFailedStartStopsWhatItStarted) {
    // valgrind serves operator new itself, past the fault library, and the start
    // allocates with nothing else; the plain run sweeps it.
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "operator new is valgrind's here";
    const std::string path = "/tmp/vemtest_startfaults_" + std::to_string(getpid());
    raw_input_data_t data{0, path.c_str()};
    for (const char *output : {"null", "stdout"})
        for (VemFaultMode mode : {VemFaultMode::once, VemFaultMode::from_on}) {
            const std::string name = std::string(output) + " " + vem_fault_mode_name(mode);
            const int threads = running_threads();
            flb_ctx_t *engine = nullptr;
            int descriptors = 0, started = 0;
            unsigned long passes = vem_fault_loop(
                [&] {
                    vem_fault_pause(true);
                    descriptors = open_descriptors();
                    engine = flb_create();
                    ASSERT_NE(engine, nullptr);
                    ASSERT_GE(flb_input(engine, "raw_msgpack", &data), 0);
                    ASSERT_GE(flb_output(engine, output, nullptr), 0);
                    vem_fault_pause(false);
                    started = flb_start(engine);
                    vem_fault_pause(true);
                },
                [&](unsigned long n, bool fired) {
                    const std::string where = name + " pass " + std::to_string(n);
                    if (fired && started != 0) {
                        EXPECT_EQ(started, -1) << where;
                        EXPECT_TRUE(wait_until([&] { return running_threads() == threads; }))
                            << where << ": " << running_threads() << " threads, " << threads
                            << " before";
                        struct stat st;
                        EXPECT_NE(lstat(path.c_str(), &st), 0) << where << ": " << path;
                    } else {
                        EXPECT_EQ(started, 0) << where;
                    }
                    flb_destroy(engine);
                    EXPECT_EQ(open_descriptors(), descriptors) << where;
                    vem_fault_pause(false);
                },
                mode);
            EXPECT_GT(passes, 0u) << name;
        }
}

} // namespace
