// sentrel-demo's loopback collector tells gaps (numbers that never came) from reorderings
// (packets after a later one) and repeats, across the 32-bit wrap of the sequence number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixture/watchdog.h"
#include "tools/sentrel_demo/loopback_collector.h"
#include "tools/sentrel_demo/netflow_wire.h"

namespace {

// A NetFlow v9 header with no FlowSets: Count 0, the given sequence number.
std::vector<uint8_t> empty_packet(uint32_t sequence) {
    std::vector<uint8_t> p(demo::kNetflowHeaderSize, 0);
    demo::put_be16(p.data(), 9);
    demo::put_be32(p.data() + 12, sequence);
    demo::put_be32(p.data() + 16, demo::kSourceId);
    return p;
}

TEST(DemoCollector, GapsReorderingsAndRepeatsAreCountedApart) {
    testhost::Watchdog watchdog("demo collector");
    constexpr uint32_t kTop = 0xffffffffu;
    struct Case {
        const char *name;
        std::vector<uint32_t> sequences; // in the order they are sent
        uint64_t missing, reordered, repeated;
        uint32_t first, last;
    } cases[] = {
        {"in order", {0, 1, 2, 3}, 0, 0, 0, 0, 3},
        {"one swapped pair", {0, 2, 1, 3}, 0, 1, 0, 0, 3},
        {"late by three", {0, 2, 3, 4, 1, 5}, 0, 1, 0, 0, 5},
        {"one missing", {0, 1, 3, 4}, 1, 0, 0, 0, 4},
        {"missing and swapped", {0, 3, 2, 5}, 2, 1, 0, 0, 5},
        {"repeated", {0, 1, 1, 2}, 0, 0, 1, 0, 2},
        {"overtaken first", {1, 0, 2}, 0, 1, 0, 0, 2},
        {"across the wrap", {kTop - 1, kTop, 0, 1}, 0, 0, 0, kTop - 1, 1},
        {"swapped across the wrap", {kTop, 1, 0, 2}, 0, 1, 0, kTop, 2},
        {"missing across the wrap", {kTop - 1, 0, 1}, 1, 0, 0, kTop - 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        demo::LoopbackCollector collector;
        std::string error;
        ASSERT_TRUE(collector.start(0, error)) << error;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(collector.port());
        for (uint32_t sequence : c.sequences) {
            // One at a time: loopback keeps the order of one socket's datagrams, and
            // waiting for each makes the order the collector sees the order of the case.
            const uint64_t before = collector.packets();
            const std::vector<uint8_t> p = empty_packet(sequence);
            ASSERT_EQ(
                sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(p.size()));
            ASSERT_TRUE(testhost::wait_until([&] { return collector.packets() > before; }));
        }
        close(fd);
        collector.stop();
        const demo::CollectorTally &t = collector.tally();
        EXPECT_EQ(t.packets, c.sequences.size());
        EXPECT_EQ(t.malformed + t.count_mismatches, 0u) << t.first_problem;
        EXPECT_EQ(t.missing, c.missing);
        EXPECT_EQ(t.reordered, c.reordered);
        EXPECT_EQ(t.duplicate_sequences, c.repeated);
        EXPECT_EQ(t.first_sequence, c.first);
        EXPECT_EQ(t.last_sequence, c.last);
    }
}

} // namespace
