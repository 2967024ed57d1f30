// Allocation behaviour under the fault-injection allocator: no allocation per event or
// per packet, and every allocation failure during creation is reported and leaves
// nothing behind.
#include <dirent.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>

#include "exporter_fixture.h"
#include "fault_inject.h"
#include "quiet_log.h"
#include "support/vem_log.h"
#include "tools/testkit/netflow_builder.h"

namespace {

using nftest::Bytes;
using nftest::Collector;
using nftest::Options;
using nftest::Packet;
using nftest::Plugin;

using nftest::open_descriptors;

TEST(ExporterAllocations, NonePerEventOrPacket) {
    Plugin plugin;
    const vem_exporter_api_t *api = plugin.api();
    ASSERT_NE(api, nullptr);
    vem_set_log_level(4);
    Collector collector;
    for (const char *max : {"500", ""}) {
        SCOPED_TRACE(max);
        Options o{{"netflow-collector-addr", "127.0.0.1"},
                  {"netflow-collector-port", collector.port_text()}};
        if (*max)
            o.set("netflow-max-packet-size", max);
        nftest::ExporterHandle h{api, api->create(o.dict())};
        ASSERT_NE(h.exporter, nullptr);

        Packet p;
        p.add_patterned(25);
        Bytes event = p.encode();
        size_t record_size = VEM_OPAQUE_EVENT_HEADER_SIZE + event.size();
        testhost::Page page;
        page.events(0, 1, 4);
        for (int i = 0; i < 4; ++i) {
            testhost::OpaqueRecord r;
            r.app = testhost::netflow_app_id();
            r.value1 = p.value1();
            r.data = event;
            page.record(r, record_size);
        }
        const vem_data_page_t *pg = page.finish();
        testhost::Types types;
        types.define_opaque(0, 1, record_size);
        types.calls.reserve(16);
        auto lookup = types.lookup();

        ASSERT_TRUE(api->process_data_page(h.exporter, pg, &lookup)); // warm-up
        unsigned long before = vem_fault_allocations();
        ASSERT_TRUE(api->process_data_page(h.exporter, pg, &lookup));
        ASSERT_TRUE(api->process_data_page(h.exporter, pg, &lookup));
        EXPECT_EQ(vem_fault_allocations() - before, 0u);
        size_t want = *max ? 8 * 3 : 8;
        for (size_t i = 0; i < want; ++i)
            ASSERT_TRUE(collector.receive());
    }
}

class CreationFailures : public ::testing::TestWithParam<VemFaultMode> {};
class PageFailures : public ::testing::TestWithParam<VemFaultMode> {};

// Fails allocation 1, 2, ... of a creation (alone, or every one from there on) until one
// succeeds. Every failed pass returns NULL with the errors of one creation step, the
// steps come in creation order, and no descriptor or byte is left behind.
TEST_P(CreationFailures, EveryCreationFailureIsReportedAndReleased) {
    const VemFaultMode mode = GetParam();
    Plugin plugin;
    const vem_exporter_api_t *api = plugin.api();
    ASSERT_NE(api, nullptr);
    Collector collector;
    Options o{{"netflow-collector-addr", "127.0.0.1"},
              {"netflow-collector-port", collector.port_text()},
              {"netflow-max-packet-size", "500"}};
    std::string where = "127.0.0.1:" + collector.port_text();
    const std::vector<std::vector<std::string>> steps = {
        {"[NetFlow Exporter] Unable to allocate exporter"},
        {"[NetFlow Exporter] Unable to create custom options"},
        {"[NetFlow Exporter] Unable to fill custom options"},
        {"[opaque events extractor] cannot allocate extractor",
         "[NetFlow Exporter] Unable to allocate opaque events exporter"},
        {"[NetFlow Exporter] unable to resolve address (" + where + ")",
         "[NetFlow Exporter] Unable to set collector " + where},
        {"[NetFlow Exporter] Cannot allocate packet buffer of 500 bytes",
         "[NetFlow Exporter] Unable to set max packet size 500"},
    };
    // Warm the logger and the resolver up outside the loop.
    {
        QuietLog log;
        nftest::ExporterHandle h{api, api->create(o.dict())};
        ASSERT_NE(h.exporter, nullptr);
    }
    int fds = open_descriptors();
    size_t last_step = 0;
    std::set<size_t> seen;
    void *created = nullptr;
    long long live = 0;
    QuietLog log;
    unsigned long passes = vem_fault_loop(
        [&] {
            log.clear();
            live = vem_fault_live_bytes();
            created = api->create(o.dict());
        },
        [&](unsigned long n, bool fired) {
            // What the test itself allocates comes after the creation's bytes are counted.
            if (created)
                api->destroy(created);
            long long left = vem_fault_live_bytes() - live;
            EXPECT_EQ(left, 0) << "allocation " << n;
            EXPECT_EQ(open_descriptors(), fds) << "allocation " << n;
            EXPECT_EQ(created == nullptr, fired) << "allocation " << n;
            if (!created) {
                auto errors = log.texts(3);
                size_t step = 0;
                while (step < steps.size() && steps[step] != errors)
                    ++step;
                EXPECT_LT(step, steps.size()) << (errors.empty() ? "no error" : errors.front());
                EXPECT_GE(step, last_step);
                last_step = step;
                seen.insert(step);
            }
            created = nullptr;
        },
        mode);
    EXPECT_GE(passes, steps.size());
    EXPECT_EQ(seen.size(), steps.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, CreationFailures,
                         ::testing::Values(VemFaultMode::once, VemFaultMode::from_on),
                         [](const auto &info) { return vem_fault_mode_name(info.param); });

// A page prepared before the sweep, so that the pass itself allocates only in the
// plug-in: one events block of records of one size.
struct PreparedPage {
    testhost::Page page;
    testhost::Types types;
    const vem_data_page_t *data = nullptr;

    PreparedPage(const char *tag, const std::vector<testhost::OpaqueRecord> &records,
                 size_t record_size)
        : page("src", tag) {
        page.events(0, 1, static_cast<uint8_t>(records.size()));
        for (const testhost::OpaqueRecord &r : records)
            page.record(r, record_size);
        data = page.finish();
        types.define_opaque(0, 1, record_size);
        types.calls.reserve(1 << 16);
    }
    bool process(const vem_exporter_api_t *api, void *exporter) {
        types.calls.clear(); // keeps its room: the lookup allocates nothing
        auto lookup = types.lookup();
        return api->process_data_page(exporter, data, &lookup);
    }
};

// Fails allocation n of a walk through pages (through the API table, as a host calls
// it) until the walk succeeds: an extended event in a start page and three chunk pages,
// then a whole event. Each pass gives one documented outcome, the whole event is sent in
// every pass, the extended one only when nothing failed, and the walk leaves the
// exporter's memory as it found it.
TEST_P(PageFailures, EveryFailureHasADocumentedOutcome) {
    const VemFaultMode mode = GetParam();
    Plugin plugin;
    const vem_exporter_api_t *api = plugin.api();
    ASSERT_NE(api, nullptr);
    Collector collector;
    Options o{{"netflow-collector-addr", "127.0.0.1"},
              {"netflow-collector-port", collector.port_text()}};
    nftest::ExporterHandle h{api, api->create(o.dict())};
    ASSERT_NE(h.exporter, nullptr);

    Packet big;
    big.add_patterned(30);
    const Bytes extended = big.encode();
    const size_t kChunk = (extended.size() + 2) / 3;
    ASSERT_GT(kChunk, 256u); // so that the buffer grows with each chunk
    Packet small;
    small.add_patterned(2);
    const Bytes whole = small.encode();

    const size_t record_size = VEM_OPAQUE_EVENT_HEADER_SIZE + kChunk;
    std::vector<std::unique_ptr<PreparedPage>> pages;
    testhost::OpaqueRecord start;
    start.type = VEM_OPAQUE_EVENT_EXTENDED;
    start.app = testhost::netflow_app_id();
    start.id = 1;
    start.offset = static_cast<uint32_t>(extended.size());
    start.value1 = big.value1();
    start.data = testhost::meta({"a=1", "b=2"});
    pages.push_back(std::make_unique<PreparedPage>("ext", std::vector{start}, record_size));
    std::vector<uint32_t> grown; // the buffer's size after each chunk
    for (size_t at = 0; at < extended.size(); at += kChunk) {
        testhost::OpaqueRecord chunk;
        chunk.type = VEM_OPAQUE_EVENT_CHUNK;
        chunk.app = testhost::netflow_app_id();
        chunk.id = 1;
        chunk.offset = static_cast<uint32_t>(at);
        chunk.data.assign(extended.begin() + at,
                          extended.begin() + std::min(extended.size(), at + kChunk));
        pages.push_back(std::make_unique<PreparedPage>("ext", std::vector{chunk}, record_size));
        uint32_t need = static_cast<uint32_t>(at + chunk.data.size());
        uint32_t capacity = grown.empty() ? 256 : 2 * grown.back();
        grown.push_back(std::min<uint32_t>(std::max(capacity, need), extended.size()));
    }
    ASSERT_EQ(grown.size(), 3u);
    testhost::OpaqueRecord w;
    w.app = testhost::netflow_app_id();
    w.value1 = small.value1();
    w.data = whole;
    pages.push_back(std::make_unique<PreparedPage>("tag", std::vector{w},
                                                   VEM_OPAQUE_EVENT_HEADER_SIZE + whole.size()));

    // The outcomes, as warning and error lines.
    const std::string x = "[opaque events extractor] ";
    const std::vector<std::string> unknown(3, x + "Chunk event from unknown source: src:ext. "
                                                  "Skipped");
    std::set<std::vector<std::string>> allowed{{}};
    for (std::string first :
         {"Unable to allocate source info", "Unable to allocate extended event sinfo's meta",
          "Cannot allocate key for a=1", "Cannot allocate key for b=2", "Cannot add meta pair a=1",
          "Cannot add meta pair b=2"}) {
        std::vector<std::string> l{x + first, x + "Unable to allocate source info",
                                   x + "Unable to handle a relevant opaque event",
                                   x + "events block processing failed"};
        l.insert(l.end(), unknown.begin(), unknown.end());
        allowed.insert(l);
    }
    for (size_t i = 0; i < grown.size(); ++i) {
        std::vector<std::string> l{x + "Unable to allocate extended event chunk data buffer of " +
                                       std::to_string(grown[i]) + " bytes",
                                   x + "Cannot allocate a extended event chunk. Skipped..."};
        l.insert(l.end(), unknown.begin() + static_cast<long>(i + 1), unknown.end());
        allowed.insert(l);
    }

    QuietLog log(4);
    // Warm-up: the first walk may fill lazily made state (the logger's, the C library's).
    for (auto &p : pages)
        ASSERT_TRUE(p->process(api, h.exporter));
    ASSERT_EQ(collector.receive(), extended);
    ASSERT_EQ(collector.receive(), whole);
    std::set<std::vector<std::string>> seen;
    std::vector<bool> results;
    results.reserve(pages.size());
    long long live = 0;
    unsigned long passes = vem_fault_loop(
        [&] {
            log.clear();
            results.clear();
            live = vem_fault_live_bytes();
            for (auto &p : pages)
                results.push_back(p->process(api, h.exporter));
        },
        [&](unsigned long n, bool failed) {
            long long left = vem_fault_live_bytes() - live; // before the test allocates
            SCOPED_TRACE("allocation " + std::to_string(n));
            EXPECT_EQ(left, 0);
            std::vector<std::string> lines = log.texts(4);
            EXPECT_TRUE(allowed.count(lines)) << ::testing::PrintToString(lines);
            seen.insert(lines);
            EXPECT_EQ(lines.empty(), !failed);
            // Only a failed start fails its page (the outcomes with all three chunks unknown).
            bool start_failed = lines.size() == 4 + unknown.size();
            for (size_t i = 0; i < results.size(); ++i)
                EXPECT_EQ(results[i], !(i == 0 && start_failed)) << i;
            std::optional<Bytes> got = collector.receive();
            if (!failed) {
                EXPECT_EQ(got, extended);
                got = collector.receive();
            }
            EXPECT_EQ(got, whole);
        },
        mode);
    EXPECT_GT(passes, 5u);
    // Every documented outcome is met; with failures from n on, all of them too, since
    // each outcome ends at its first failure.
    for (const auto &l : allowed)
        EXPECT_TRUE(seen.count(l)) << "never seen: " << ::testing::PrintToString(l);
}

INSTANTIATE_TEST_SUITE_P(Modes, PageFailures,
                         ::testing::Values(VemFaultMode::once, VemFaultMode::from_on),
                         [](const auto &info) { return vem_fault_mode_name(info.param); });

} // namespace

namespace {

class SocketFailures : public ::testing::TestWithParam<VemFaultMode> {};

// The collector's socket cannot be made: creation fails with the error number, and the
// resolved address is released.
TEST_P(SocketFailures, CreateReportsTheSocketErrorAndReleases) {
    Plugin plugin;
    const vem_exporter_api_t *api = plugin.api();
    ASSERT_NE(api, nullptr);
    Collector collector;
    Options o{{"netflow-collector-addr", "127.0.0.1"},
              {"netflow-collector-port", collector.port_text()}};
    std::string where = "127.0.0.1:" + collector.port_text();
    int fds = open_descriptors();
    QuietLog log;
    void *created = nullptr;
    long long live = 0;
    unsigned long passes = vem_fault_call_loop(
        VEM_FAULT_SOCKET, EMFILE,
        [&] {
            log.clear();
            live = vem_fault_live_bytes();
            created = api->create(o.dict());
        },
        [&](unsigned long n, bool failed) {
            if (created)
                api->destroy(created);
            EXPECT_EQ(vem_fault_live_bytes() - live, 0) << n;
            EXPECT_EQ(open_descriptors(), fds) << n;
            EXPECT_EQ(created == nullptr, failed) << n;
            if (failed) {
                std::vector<std::string> expected{
                    "[NetFlow Exporter] unable to create socket (" + std::to_string(EMFILE) + ")",
                    "[NetFlow Exporter] Unable to set collector " + where};
                EXPECT_EQ(log.texts(3), expected) << n;
            }
        },
        GetParam());
    EXPECT_EQ(passes, 1u);
}

// Events whose datagram cannot be sent: sendto n failing (alone or from there on) fails
// the event and its page with the extractor's two lines, the events before it went out
// whole, and the exporter sends the next page as usual.
TEST_P(SocketFailures, FailedSendFailsTheEventAndThePage) {
    Plugin plugin;
    const vem_exporter_api_t *api = plugin.api();
    ASSERT_NE(api, nullptr);
    Collector collector;
    Options o{{"netflow-collector-addr", "127.0.0.1"},
              {"netflow-collector-port", collector.port_text()}};
    nftest::ExporterHandle h{api, api->create(o.dict())};
    ASSERT_NE(h.exporter, nullptr);
    std::vector<Bytes> events;
    std::vector<testhost::OpaqueRecord> records;
    size_t record_size = 0;
    for (size_t k = 1; k <= 4; ++k) {
        Packet p;
        p.add_patterned(k);
        events.push_back(p.encode());
        testhost::OpaqueRecord r;
        r.app = testhost::netflow_app_id();
        r.value1 = p.value1();
        r.data = events.back();
        records.push_back(r);
        record_size = std::max(record_size, VEM_OPAQUE_EVENT_HEADER_SIZE + r.data.size());
    }
    // Marks the end of a pass: its datagram is the next one after the pass's own.
    testhost::OpaqueRecord marker = records.back();
    PreparedPage page("tag", records, record_size), after("tag", {marker}, record_size);

    QuietLog log;
    bool result = true;
    unsigned long passes = vem_fault_call_loop(
        VEM_FAULT_SENDTO, ENOBUFS,
        [&] {
            log.clear();
            result = page.process(api, h.exporter);
        },
        [&](unsigned long n, bool failed) {
            SCOPED_TRACE("sendto " + std::to_string(n));
            EXPECT_EQ(result, !failed);
            std::vector<std::string> expected;
            if (failed)
                expected = {"[opaque events extractor] Unable to handle a relevant opaque event",
                            "[opaque events extractor] events block processing failed"};
            EXPECT_EQ(log.texts(4), expected);
            size_t sent = failed ? n - 1 : events.size();
            for (size_t i = 0; i < sent; ++i)
                EXPECT_EQ(collector.receive(), events[i]) << i;
            ASSERT_TRUE(after.process(api, h.exporter));
            EXPECT_EQ(collector.receive(), events.back());
        },
        GetParam());
    EXPECT_EQ(passes, events.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketFailures,
                         ::testing::Values(VemFaultMode::once, VemFaultMode::from_on),
                         [](const auto &info) { return vem_fault_mode_name(info.param); });

} // namespace
