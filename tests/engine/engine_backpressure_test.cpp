// Back-pressure and retries, with the test-only output "flaky" that fails while a file
// exists: a full buffer holds the doorbell answer back, nothing is lost once the output
// recovers, a held request is answered at stop, retries end at Retry_Limit, and memory
// stays within Mem_Buf_Limit plus about a chunk whatever the buffers hold.
#include "engine/wire/buffer_handover.h" // PV_TSAN in ThreadSanitizer builds
#include "engine_test_support.h"

using namespace enginetest;

namespace {

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class BackPressure : public ::testing::Test {
  protected:
    void SetUp() override {
        flaky_.fail(true);
        out_ = flaky_.add_to(engine_);
        ASSERT_GE(out_, 0);
        ASSERT_EQ(flb_output_set(engine_.ctx(), out_, "Retry_Limit", "no_limits", NULL), 0);
        ASSERT_EQ(flb_input_set(engine_.ctx(), engine_.input(), "Mem_Buf_Limit", "1k", NULL), 0);
    }
    void fail(bool on) { flaky_.fail(on); }
    std::string delivered() { return flaky_.delivered(); }
    // A buffer of n records of about 100 bytes each.
    static std::string records(int n, const char *prefix) {
        Pack p;
        for (int i = 0; i < n; ++i)
            p.array(2).uint(1000 + i).record(std::string(prefix) + std::to_string(i) +
                                             std::string(90, '.'));
        return p.bytes();
    }

    TestEngine engine_;
    FlakyOutput flaky_;
    DoorbellClient client_;
    int out_ = -1;
};

TEST_F(BackPressure, FullBufferHoldsTheAnswerUntilTheOutputRecovers) {
    ASSERT_TRUE(engine_.start());
    std::string first = records(20, "first-"); // above the 1k limit on its own
    std::string second = records(5, "second-");
    auto a = client_.ring(engine_.path(), first);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->records, 20u);
    ASSERT_TRUE(
        client_.send_request(engine_.path(), static_cast<int32_t>(second.size()), second.data()));
    // Once the output has failed the first chunk, the buffer is full for as long as it
    // keeps failing: the second request stays unanswered.
    ASSERT_TRUE(eventually([&] { return delivered().find("failed 20") != std::string::npos; }));
    EXPECT_FALSE(client_.answer_pending());
    fail(false);
    auto b = client_.answer(); // comes once the retry has delivered the first chunk
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, RAW_MSGPACK_ACCEPTED);
    EXPECT_EQ(b->records, 5u);
    ASSERT_EQ(engine_.stop(), 0);
    std::string text = delivered();
    EXPECT_EQ(count(text, "\"msg\":\"first-"), 20u) << text;
    EXPECT_EQ(count(text, "\"msg\":\"second-"), 5u) << text;
    EXPECT_LT(text.find("first-19"), text.find("second-0")) << "order of the tag kept";
}

TEST_F(BackPressure, HeldRequestIsRefusedAtStopAndDropsAreCounted) {
    ASSERT_EQ(flb_service_set(engine_.ctx(), "Grace", "0", NULL), 0);
    ASSERT_TRUE(engine_.start());
    std::string first = records(20, "first-");
    std::string second = records(5, "second-");
    ASSERT_TRUE(client_.ring(engine_.path(), first));
    ASSERT_TRUE(
        client_.send_request(engine_.path(), static_cast<int32_t>(second.size()), second.data()));
    ASSERT_TRUE(eventually([&] { return delivered().find("failed 20") != std::string::npos; }));
    FdCapture err(2);
    ASSERT_EQ(engine_.stop(), 0);
    std::string log = err.stop();
    auto b = client_.answer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, RAW_MSGPACK_REFUSED);
    EXPECT_EQ(b->records, 0u);
    EXPECT_NE(log.find("[engine] [warn] stop: 20 records were not delivered within the Grace of 0s "
                       "and are dropped"),
              std::string::npos)
        << log;
}

TEST_F(BackPressure, StopRetriesAtOnceWithinGrace) {
    ASSERT_EQ(flb_service_set(engine_.ctx(), "Grace", "30", NULL), 0);
    ASSERT_TRUE(engine_.start());
    ASSERT_TRUE(client_.ring(engine_.path(), records(3, "r")));
    ASSERT_TRUE(eventually([&] { return delivered().find("failed 3") != std::string::npos; }));
    // The output recovers while the chunk waits for its next retry: flb_stop retries it
    // (at once, then with backoff) within Grace, so nothing is dropped.
    fail(false);
    ASSERT_EQ(engine_.stop(), 0);
    EXPECT_EQ(count(delivered(), "\"msg\":\"r"), 3u);
}

TEST_F(BackPressure, ChunkIsDroppedOnceItsRetriesAreSpent) {
    ASSERT_EQ(flb_output_set(engine_.ctx(), out_, "Retry_Limit", "0", NULL), 0);
    ASSERT_EQ(flb_input_set(engine_.ctx(), engine_.input(), "Tag", "app.one", NULL), 0);
    FdCapture err(2);
    ASSERT_TRUE(engine_.start());
    ASSERT_TRUE(client_.ring(engine_.path(), records(4, "r")));
    ASSERT_TRUE(eventually([&] { return delivered().find("failed 4") != std::string::npos; }));
    ASSERT_EQ(engine_.stop(), 0);
    std::string log = err.stop();
    EXPECT_NE(log.find("[engine] [error] output flaky.0: chunk of tag 'app.one' with 4 records "
                       "dropped: no success "
                       "after 0 retries"),
              std::string::npos)
        << log;
    EXPECT_EQ(count(delivered(), "failed 4"), 1u);
}

// Resident memory of this process, from /proc/self/status.
size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmRSS in /proc/self/status";
    return 0;
}

constexpr size_t kMiB = 1u << 20;

// Buffers whose records take far more memory than their bytes: n one-byte events (empty
// maps, 14 bytes each in a chunk), optionally made invalid by a last byte 0xc1.
std::string tiny_events(size_t n, bool invalid) {
    std::string b(n, '\x80');
    if (invalid)
        b.back() = '\xc1';
    return b;
}

// What the engine buffers is bounded by Mem_Buf_Limit plus about one chunk, whatever the
// buffers hold. Resident memory is sampled with a generous allowance for the engine's copy
// of the request and the allocator; the unbounded cases cost ten times more.
class MemoryBound : public BackPressure {
  protected:
    void SetUp() override {
        BackPressure::SetUp();
        ASSERT_EQ(flb_input_set(engine_.ctx(), engine_.input(), "Mem_Buf_Limit", "2M", NULL), 0);
        ASSERT_EQ(flb_service_set(engine_.ctx(), "Grace", "0", NULL), 0);
    }
    static constexpr size_t kBufferBytes = 8 * kMiB;
#if defined(PV_TSAN)
    // ThreadSanitizer keeps shadow memory of about four times every byte touched.
    static constexpr size_t kShadow = 6;
#else
    static constexpr size_t kShadow = 1;
#endif
    // Limit, one chunk with its reserve, the engine's copy of one buffer, and slack.
    static constexpr size_t kAllowance = kShadow * (2 * kMiB + 3 * kMiB + kBufferBytes) + 24 * kMiB;
};

TEST_F(MemoryBound, OneByteEventsAreTakenAChunkAtATime) {
    std::string buffer = tiny_events(kBufferBytes, false); // 112 MiB of records
    ASSERT_TRUE(engine_.start());
    size_t base = resident_bytes();
    ASSERT_TRUE(
        client_.send_request(engine_.path(), static_cast<int32_t>(buffer.size()), buffer.data()));
    // The first full chunk leaves at once and fails; the rest of the buffer waits.
    ASSERT_TRUE(eventually([&] { return delivered().find("failed ") != std::string::npos; }));
    EXPECT_FALSE(client_.answer_pending());
    size_t now = resident_bytes();
    EXPECT_LT(now, base + kAllowance) << "grew by " << (now - base) / kMiB << " MiB";
    ASSERT_EQ(engine_.stop(), 0);
    auto a = client_.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, RAW_MSGPACK_REFUSED);
    EXPECT_GT(a->records, 0u); // the part taken before the stop
    EXPECT_LT(a->records, kBufferBytes);
}

TEST_F(MemoryBound, RejectedBuffersLeaveNothingBehind) {
    std::string bad = tiny_events(kBufferBytes, true);
    ASSERT_TRUE(engine_.start());
    size_t base = resident_bytes();
    for (int i = 0; i < 4; ++i) {
        FdCapture err(2);
        auto a = client_.ring(engine_.path(), bad);
        err.stop();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, RAW_MSGPACK_REJECTED) << i;
    }
    size_t now = resident_bytes();
    EXPECT_LT(now, base + kAllowance) << "grew by " << (now - base) / kMiB << " MiB";
    // Nothing of the rejected buffers counts against the limit either.
    auto a = client_.ring(engine_.path(), records(1, "r"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, RAW_MSGPACK_ACCEPTED);
}

// A buffer whose records need several chunks is taken a chunk at a time, each leaving at
// once; held in between while the output fails, it arrives whole and in order.
TEST_F(BackPressure, ABufferOfSeveralChunksArrivesWholeAndInOrder) {
    ASSERT_TRUE(engine_.start());
    std::string big = records(30000, "m-"); // about 3.4 MiB of records: two chunks
    ASSERT_TRUE(client_.send_request(engine_.path(), static_cast<int32_t>(big.size()), big.data()));
    ASSERT_TRUE(eventually([&] { return delivered().find("failed ") != std::string::npos; }));
    EXPECT_FALSE(client_.answer_pending());
    fail(false);
    auto a = client_.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, RAW_MSGPACK_ACCEPTED);
    EXPECT_EQ(a->records, 30000u);
    ASSERT_EQ(engine_.stop(), 0);
    std::string text = delivered();
    EXPECT_EQ(count(text, "\"msg\":\"m-"), 30000u);
    size_t first = text.find("\"m-0.");
    size_t middle = text.find("\"m-15000.");
    size_t last = text.find("\"m-29999.");
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(first, middle);
    EXPECT_LT(middle, last);
}

// An output whose init fails makes flb_start fail; the outputs already started are
// stopped again, and the input never listened.
TEST(OutputInit, FailedInitFailsTheStart) {
    TestEngine e;
    ASSERT_GE(e.add_output("null"), 0);
    int bad = e.add_output("flaky");
    ASSERT_EQ(flb_output_set(e.ctx(), bad, "Init_Fails", "on", NULL), 0);
    FdCapture err(2);
    EXPECT_FALSE(e.start());
    std::string log = err.stop();
    EXPECT_NE(log.find("output flaky.0: initialisation failed"), std::string::npos) << log;
    EXPECT_NE(access(e.path().c_str(), F_OK), 0);
    EXPECT_EQ(e.stop(), 0);
}

} // namespace
