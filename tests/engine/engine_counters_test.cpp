// pv_engine_output_counters: what became of the records routed to an output, through the
// outcomes a chunk can have (delivered, retried then dropped at Retry_Limit, dropped at
// the end of Grace), read while running and after flb_stop, which may come twice.
#include "engine_test_support.h"

using namespace enginetest;

namespace {

std::string records(int n, const char *prefix) {
    Pack p;
    for (int i = 0; i < n; ++i)
        p.array(2).uint(1000 + i).record(prefix + std::to_string(i));
    return p.bytes();
}

pv_output_counters_t counters(flb_ctx_t *ctx, int ffd) {
    pv_output_counters_t c{};
    EXPECT_EQ(pv_engine_output_counters(ctx, ffd, &c), 0);
    return c;
}

// The figures a test expects; bytes_delivered is checked apart.
struct Figures {
    uint64_t accepted, delivered, dropped, retried, buffered, errors, retries, retries_failed;
};

void expect_figures(const pv_output_counters_t &c, const Figures &f) {
    EXPECT_EQ(c.records_accepted, f.accepted);
    EXPECT_EQ(c.records_delivered, f.delivered);
    EXPECT_EQ(c.records_dropped, f.dropped);
    EXPECT_EQ(c.records_retried, f.retried);
    EXPECT_EQ(c.records_buffered, f.buffered);
    EXPECT_EQ(c.errors, f.errors);
    EXPECT_EQ(c.retries, f.retries);
    EXPECT_EQ(c.retries_failed, f.retries_failed);
}

class OutputCounters : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = flaky_.add_to(engine_);
        ASSERT_GE(out_, 0);
    }
    void fail(bool on) { flaky_.fail(on); }
    void send(const std::string &buffer) {
        auto a = client_.ring(engine_.path(), buffer);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->status, RAW_MSGPACK_ACCEPTED);
    }

    TestEngine engine_;
    FlakyOutput flaky_;
    DoorbellClient client_;
    int out_ = -1;
};

TEST_F(OutputCounters, RefusesWhatIsNotAnOutput) {
    pv_output_counters_t c{};
    EXPECT_EQ(pv_engine_output_counters(nullptr, 0, &c), -1);
    EXPECT_EQ(pv_engine_output_counters(engine_.ctx(), out_, nullptr), -1);
    for (int ffd : {-1, out_ + 1, 1000})
        EXPECT_EQ(pv_engine_output_counters(engine_.ctx(), ffd, &c), -1) << ffd;
    // An output that exists reads as zero before the start.
    expect_figures(counters(engine_.ctx(), out_), {0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(OutputCounters, DeliveredRecordsAndTheirBytesStayReadableAfterStop) {
    ASSERT_TRUE(engine_.start());
    send(records(7, "a-"));
    send(records(5, "b-"));
    ASSERT_TRUE(eventually([&] { return counters(engine_.ctx(), out_).records_delivered == 12; }));
    pv_output_counters_t running = counters(engine_.ctx(), out_);
    expect_figures(running, {12, 12, 0, 0, 0, 0, 0, 0});
    // Each record is [time, {"msg": "x-N"}] in the chunk: an array header, the EventTime
    // (fixext 8: 10 bytes), a map of one pair (1 + 4 + 4): 20 bytes.
    EXPECT_EQ(running.bytes_delivered, 12u * 20);
    ASSERT_EQ(engine_.stop(), 0);
    ASSERT_EQ(engine_.stop(), 0);
    pv_output_counters_t stopped = counters(engine_.ctx(), out_);
    expect_figures(stopped, {12, 12, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(stopped.bytes_delivered, running.bytes_delivered);
}

TEST_F(OutputCounters, RetriesEndInADropAtRetryLimitWithItsLogLine) {
    ASSERT_EQ(flb_output_set(engine_.ctx(), out_, "Retry_Limit", "1", NULL), 0);
    fail(true);
    ASSERT_TRUE(engine_.start());
    FdCapture err(2);
    send(records(4, "r-"));
    // A first failure, the retry about a second later, then the drop.
    ASSERT_TRUE(eventually([&] { return counters(engine_.ctx(), out_).records_dropped == 4; }));
    std::string log = err.stop();
    expect_figures(counters(engine_.ctx(), out_), {4, 0, 4, 4, 0, 2, 1, 1});
    EXPECT_NE(log.find("output flaky.0: chunk of tag 'raw_msgpack.0' with 4 records dropped: no "
                       "success after 1 retries"),
              std::string::npos)
        << log;
}

TEST_F(OutputCounters, RecordsLeftAtTheEndOfGraceCountAsDropped) {
    ASSERT_EQ(flb_output_set(engine_.ctx(), out_, "Retry_Limit", "no_limits", NULL), 0);
    ASSERT_EQ(flb_service_set(engine_.ctx(), "Grace", "0", NULL), 0);
    fail(true);
    ASSERT_TRUE(engine_.start());
    send(records(6, "g-"));
    ASSERT_TRUE(eventually([&] { return counters(engine_.ctx(), out_).retries >= 1; }));
    pv_output_counters_t held = counters(engine_.ctx(), out_);
    EXPECT_EQ(held.records_buffered, 6u);
    EXPECT_EQ(held.records_dropped, 0u);
    FdCapture err(2);
    ASSERT_EQ(engine_.stop(), 0);
    std::string log = err.stop();
    pv_output_counters_t c = counters(engine_.ctx(), out_);
    EXPECT_EQ(c.records_accepted, 6u);
    EXPECT_EQ(c.records_delivered, 0u);
    EXPECT_EQ(c.records_dropped, 6u);
    EXPECT_EQ(c.records_buffered, 0u);
    EXPECT_EQ(c.retries_failed, 0u) << "Retry_Limit was never reached";
    EXPECT_NE(log.find("stop: 6 records were not delivered within the Grace of 0s and are dropped"),
              std::string::npos)
        << log;
}

} // namespace
