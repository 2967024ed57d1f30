// Allocations failing on every thread of the process at once: the engine's threads (an
// output's init on its own thread, the loop that takes a request into a chunk, the
// output thread that writes it) as well as the caller's. For n = 1 until a pass gets
// through, allocation n fails alone or with every one after it, across one context's
// life: init, one record, finalize. Whatever fails, the process goes on: init gives NULL
// with its critical line or a context; add_data answers 0 or -1; finalize returns 0; and
// nothing is left behind (threads, descriptors, socket files, live blocks). The pass with
// no failure delivers its record.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_probe.h"
#include "fault_inject.h"
#include "postvane.h"
#include "tests/fixture/fd_capture.h"
#include "tests/fixture/forward_receiver.h"
#include "tests/fixture/process_state.h"
#include "tests/fixture/temp_path.h"
#include "tests/fixture/upstream_writer.h"
#include "tests/fixture/watchdog.h"
#include "tools/testkit/loopback_tcp.h"

namespace {

using testhost::FdCapture;
using testhost::ForwardReceiver;
using testhost::open_descriptors;
using testhost::running_threads;
using testhost::TempDir;
using testhost::wait_until;
using testhost::Watchdog;

struct OutputCase {
    const char *output;
    std::string port;
    std::vector<output_plugin_param_t> params;
    // Lines some pass must log: failures on the engine's own threads, met and handled.
    std::vector<std::string> reached;
};

struct Pass {
    raw_context_t *context = nullptr;
    int added = 0;
    int finalized = 0;
    std::string out;
    std::string log;
};

// {"n": n}: each pass sends a record of its own.
std::vector<char> numbered_record(unsigned long n) {
    return {'\x81',
            '\xa1',
            'n',
            '\xce',
            static_cast<char>(n >> 24),
            static_cast<char>(n >> 16),
            static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// OpenSSL keeps a process-wide list of the threads that hold its per-thread state, and
// the C library a cache of thread stacks; both grow with the most such threads alive at
// once and never shrink. A pass whose threads happen to overlap more than any before
// would grow them, and its live bytes with them (by 16 bytes, seen once in a few hundred
// passes). Many threads that all hold that state at once take both past what the engine
// reaches, so that live bytes show only what the engine keeps.
void raise_thread_high_water() {
    constexpr int kThreads = 16;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            unsigned char bytes[16];
            RAND_bytes(bytes, sizeof bytes);
            std::unique_lock<std::mutex> lk(mu);
            if (++started == kThreads)
                cv.notify_all();
            cv.wait(lk, [&] { return started == kThreads; });
        });
    for (std::thread &t : threads)
        t.join();
}

// Runs the loop in both modes; delivered(number, pass) tells whether the record with that
// number got out.
void sweep(const OutputCase &c, const std::function<bool(unsigned long, const Pass &)> &delivered) {
    const std::string label = "enginefaults_" + std::to_string(getpid());
    const output_plugin_params_t params{static_cast<int32_t>(c.params.size()), c.params.data()};
    for (VemFaultMode mode : {VemFaultMode::once, VemFaultMode::from_on}) {
        Watchdog watchdog(c.output);
        const std::string name = std::string(c.output) + " " + vem_fault_mode_name(mode);
        Pass pass;
        pass.out.reserve(1 << 16);
        pass.log.reserve(1 << 16);
        unsigned long number = 0;
        auto run = [&] {
            vem_fault_pause(true);
            std::vector<char> record = numbered_record(number);
            {
                FdCapture out(1), log(2);
                vem_fault_pause(false);
                pass.context = init(c.output, "127.0.0.1", c.port.c_str(), &params, label.c_str());
                if (pass.context != nullptr) {
                    pass.added =
                        add_data(pass.context, record.data(), static_cast<int>(record.size()));
                    pass.finalized = finalize(pass.context);
                }
                vem_fault_pause(true);
                std::string text = log.stop();
                pass.log.assign(text.data(), text.size());
                text = out.stop();
                pass.out.assign(text.data(), text.size());
            }
            vem_fault_pause(false);
        };
        // First runs let one-time allocations settle before live bytes are compared: the
        // output's, and those of the default output init falls back to.
        raise_thread_high_water();
        run();
        ASSERT_NE(pass.context, nullptr) << name << ": " << pass.log;
        {
            const output_plugin_params_t no_params{0, nullptr};
            FdCapture quiet(1), log(2);
            if (raw_context_t *fallback = init("", "", "", &no_params, label.c_str()))
                finalize(fallback);
        }
        const int descriptors = open_descriptors();
        const int threads = running_threads();
        vem_fault_process_wide(true);
        long long live = 0;
        bool succeeded = false;
        std::vector<bool> reached(c.reached.size());
        unsigned long passes = vem_fault_loop(
            [&] {
                ++number;
                live = vem_fault_live_bytes();
                run();
            },
            [&](unsigned long n, bool fired) {
                const long long live_after = vem_fault_live_bytes();
                vem_fault_pause(true);
                const std::string where = name + " pass " + std::to_string(n);
                if (pass.context != nullptr) {
                    EXPECT_TRUE(pass.added == 0 || pass.added == -1) << where;
                    EXPECT_EQ(pass.finalized, 0) << where;
                }
                if (!fired) {
                    EXPECT_NE(pass.context, nullptr) << where;
                    EXPECT_EQ(pass.added, 0) << where;
                    EXPECT_TRUE(delivered(number, pass)) << where << ": " << pass.out;
                    succeeded = true;
                }
                EXPECT_TRUE(wait_until([&] { return running_threads() == threads; })) << where;
                EXPECT_EQ(open_descriptors(), descriptors) << where << ": " << pass.log;
                EXPECT_EQ(testhost::tmp_files_with(label), std::vector<std::string>{}) << where;
                EXPECT_EQ(live_after, live) << where << ": " << pass.log;
                for (size_t i = 0; i < c.reached.size(); ++i)
                    reached[i] = reached[i] || pass.log.find(c.reached[i]) != std::string::npos;
                vem_fault_pause(false);
            },
            mode, 20000);
        vem_fault_process_wide(false);
        EXPECT_TRUE(succeeded) << name << ": the loop ended after " << passes << " passes";
        EXPECT_GT(passes, 0u) << name;
        for (size_t i = 0; i < c.reached.size(); ++i)
            EXPECT_TRUE(reached[i]) << name << ": no pass logged " << c.reached[i];
    }
}

// Failures the loop thread meets, and an output's thread meets writing a chunk.
const std::string kInputOutOfMemory =
    "input raw_msgpack.0: buffer of 8 bytes rejected at byte 0: out of memory";
std::string writing_out_of_memory(const char *output) {
    return std::string("output ") + output +
           ".0: out of memory while writing chunks: they are tried again";
}

TEST(EngineAllocFaults, NullAndStdoutOutputs) {
    sweep({"null", "24224", {}, {kInputOutOfMemory}},
          [](unsigned long, const Pass &) { return true; });
    sweep({"stdout",
           "24224",
           {{"tag_match_pair", "pv.faults"}, {"service.Grace", "1"}},
           {kInputOutOfMemory, writing_out_of_memory("stdout")}},
          [](unsigned long n, const Pass &pass) {
              return pass.out.find("\"record\":{\"n\":" + std::to_string(n) + "}") !=
                     std::string::npos;
          });
}

// Chunks in files as well (storage.type filesystem): the store's bookkeeping on the loop
// thread, and chunk files a failed pass leaves for the next one to load.
TEST(EngineAllocFaults, FilesystemStorage) {
    vem_fault_pause(true);
    TempDir dir;
    vem_fault_pause(false);
    sweep({"stdout",
           "24224",
           {{"tag_match_pair", "pv.faults"},
            {"service.Grace", "1"},
            {"service.storage.path", dir.path().c_str()},
            {"input.storage.type", "filesystem"}},
           {kInputOutOfMemory, writing_out_of_memory("stdout")}},
          [](unsigned long n, const Pass &pass) {
              return pass.out.find("\"record\":{\"n\":" + std::to_string(n) + "}") !=
                     std::string::npos;
          });
}

// Whether pass n's record reached the receiver. It was acknowledged before finalize
// returned, so the receiver has printed it: read up to it, past what earlier passes got
// through.
std::function<bool(unsigned long, const Pass &)> received_by(ForwardReceiver &receiver) {
    return [&receiver, seen = size_t{0}](unsigned long n, const Pass &) mutable {
        for (;;) {
            const std::vector<nlohmann::json> &entries = receiver.wait_for(seen + 1);
            for (; seen < entries.size(); ++seen)
                if (entries[seen]["record"]["n"] == n)
                    return true;
        }
    };
}

// The forward output with acks to a real receiver: connection, encoding and the replies
// are on the output's thread.
TEST(EngineAllocFaults, ForwardOutputWithAcks) {
    SKIP_WITHOUT_OUTPUT("forward");
    vem_fault_pause(true);
    ForwardReceiver receiver(0);
    vem_fault_pause(false);
    ASSERT_TRUE(receiver.listening());
    sweep({"forward",
           receiver.port_text(),
           {{"tag_match_pair", "pv.faults"},
            {"Require_ack_response", "true"},
            {"service.Grace", "1"}},
           {kInputOutOfMemory, "output forward.0: out of memory during initialisation",
            writing_out_of_memory("forward")}},
          received_by(receiver));
}

// Over an Upstream of two nodes, one of which never answers: the chunk fails over, the
// prober takes the dead node.
TEST(EngineAllocFaults, ForwardOutputOverTwoNodes) {
    SKIP_WITHOUT_OUTPUT("forward");
    vem_fault_pause(true);
    ForwardReceiver receiver(0);
    TempDir dir;
    const std::string upstream = dir.file("upstream.conf");
    ASSERT_TRUE(testhost::write_text_file(
        upstream, testhost::upstream_text(
                      "tier", {{"dead", "127.0.0.1", std::to_string(testhost::free_tcp_port())},
                               {"live", "127.0.0.1", receiver.port_text()}})));
    vem_fault_pause(false);
    ASSERT_TRUE(receiver.listening());
    sweep({"forward",
           receiver.port_text(),
           {{"tag_match_pair", "pv.faults"},
            {"Upstream", upstream.c_str()},
            {"Require_ack_response", "true"},
            {"service.Grace", "1"}},
           {kInputOutOfMemory, writing_out_of_memory("forward")}},
          received_by(receiver));
}

} // namespace
