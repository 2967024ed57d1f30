// Every allocation of create, start, chunk and delivery made to fail in turn: each pass
// must give one of the documented outcomes, and nothing may leak (this program also
// runs under valgrind). The sink and the callbacks here allocate nothing, so that only
// the library's own allocations are counted.
#include <gtest/gtest.h>

#include <cstdarg>
#include <set>

#include "events_fixture.h"
#include "fault_inject.h"

using namespace evtest;
using testhost::Page;
using testhost::text;

namespace {

struct Sink {
    int count = 0;
    int level[16];
    char text[16][160];
} sink;

void record_line(int level, const char *format, ...) {
    if (sink.count >= 16)
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(sink.text[sink.count], sizeof sink.text[0], format, ap);
    va_end(ap);
    sink.level[sink.count++] = level;
}

struct Delivery {
    int whole = 0;
    int extended = 0;
    char payload[16] = {};
    bool meta_ok = false;
} got;

bool meta_ok(vem_dict_t meta) {
    const char *a = vem_dict_get(meta, "a");
    const char *b = vem_dict_get(meta, "b");
    return a && b && strcmp(a, "1") == 0 && strcmp(b, "2") == 0;
}

bool on_event(void *, const char *, const char *, vem_dict_t meta, const vem_app_id_t *, uint64_t,
              uint64_t, const void *data, uint32_t size) {
    if (!meta) {
        ++got.whole;
        return true;
    }
    ++got.extended;
    got.meta_ok = meta_ok(meta);
    memcpy(got.payload, data, size < 15 ? size : 15);
    return true;
}

bool on_chunks(void *, const char *, const char *, vem_dict_t meta, const vem_app_id_t *, uint64_t,
               uint64_t, uint32_t, vem_list_node_t *chunks) {
    ++got.extended;
    got.meta_ok = meta_ok(meta);
    size_t at = 0;
    for (vem_list_node_t *n = chunks->next; n != chunks; n = n->next) {
        auto *c = reinterpret_cast<vem_event_chunk_t *>(reinterpret_cast<char *>(n) -
                                                        offsetof(vem_event_chunk_t, link));
        memcpy(got.payload + at, c->data, c->size);
        at += c->size;
    }
    return true;
}

vem_type_def_t opaque_def{0, "opaque_event_v1", 0, 0, kRecordSize};
const vem_type_def_t *lookup_fn(void *, const void *, const void *) {
    return &opaque_def;
}

using Line = std::pair<int, std::string>;
using Lines = std::vector<Line>;

Line E(const char *s) {
    return {3, std::string("[opaque events extractor] ") + s};
}
Line W(const char *s) {
    return {4, std::string("[opaque events extractor] ") + s};
}

// The warning and error lines of every outcome a pass may have.
std::set<Lines> allowed_outcomes(bool chunk_list) {
    const Lines start_failed_tail = {E("Unable to allocate source info"),
                                     E("Unable to handle a relevant opaque event"),
                                     E("events block processing failed"),
                                     W("Chunk event from unknown source: src:tag. Skipped")};
    std::set<Lines> out;
    out.insert(Lines{});
    out.insert({E("cannot allocate extractor")});
    for (const char *first :
         {"Unable to allocate source info", "Unable to allocate extended event sinfo's meta",
          "Cannot allocate key for a=1", "Cannot allocate key for b=2", "Cannot add meta pair a=1",
          "Cannot add meta pair b=2"}) {
        Lines l{E(first)};
        l.insert(l.end(), start_failed_tail.begin(), start_failed_tail.end());
        out.insert(l);
    }
    const Lines chunk_not_stored = {W("Cannot allocate a extended event chunk. Skipped...")};
    const Line then_unknown = W("Chunk event from unknown source: src:tag. Skipped");
    if (!chunk_list) {
        // The buffer grows with the first chunk, at once to the announced 6 bytes.
        out.insert({E("Unable to allocate extended event chunk data buffer of 6 bytes"),
                    chunk_not_stored[0], then_unknown});
    } else {
        for (const char *first :
             {"Unable to allocate extended event chunk",
              "Unable to allocate extended event chunk data buffer of 3 bytes"}) {
            // The first chunk (then the second one finds no event) or the second chunk.
            out.insert({E(first), chunk_not_stored[0], then_unknown});
            out.insert({E(first), chunk_not_stored[0]});
        }
    }
    return out;
}

// Chunk-list or single-buffer mode; allocation n failing alone or from n on.
using Params = std::tuple<bool, VemFaultMode>;
class AllocationFailures : public ::testing::TestWithParam<Params> {};

TEST_P(AllocationFailures, EveryFailureHasADocumentedOutcome) {
    const bool chunk_list = std::get<0>(GetParam());
    const VemFaultMode mode = std::get<1>(GetParam());
    Page p1 = page_of({start(1, 6, testhost::meta({"a=1", "b=2"})), chunk(1, 0, text("abc"))});
    Page p2 = page_of({chunk(1, 3, text("def")), whole(text("w"))});
    testhost::ExactPage page1(p1), page2(p2);
    vem_type_def_lookup_t lookup{&lookup_fn, nullptr};
    vem_opaque_events_callbacks_t cbs{&on_event, chunk_list ? &on_chunks : nullptr, nullptr};
    const std::set<Lines> allowed = allowed_outcomes(chunk_list);
    std::set<Lines> seen;

    vem_log_func_t previous = vem_get_log_func();
    int previous_level = vem_log_level;
    vem_set_log_func(&record_line, 4);
    bool r1 = false, r2 = false, created = false;
    unsigned long passes = vem_fault_loop(
        [&] {
            sink.count = 0;
            got = Delivery{};
            vem_opaque_events_extractor_t *x = vem_opaque_events_extractor_create(&kApp, &cbs);
            created = x != nullptr;
            if (!x)
                return;
            r1 = vem_opaque_events_extractor_process_data_page(x, page1.page(), &lookup);
            r2 = vem_opaque_events_extractor_process_data_page(x, page2.page(), &lookup);
            vem_opaque_events_extractor_delete(x);
        },
        [&](unsigned long n, bool failed) {
            Lines lines;
            for (int i = 0; i < sink.count; ++i)
                lines.emplace_back(sink.level[i], sink.text[i]);
            SCOPED_TRACE("allocation " + std::to_string(n));
            EXPECT_TRUE(allowed.count(lines)) << ::testing::PrintToString(lines);
            seen.insert(lines);
            if (!failed) {
                EXPECT_TRUE(lines.empty());
                EXPECT_TRUE(r1 && r2);
                EXPECT_EQ(got.extended, 1);
                EXPECT_TRUE(got.meta_ok);
                EXPECT_STREQ(got.payload, "abcdef");
            }
            if (created) {
                EXPECT_EQ(got.whole, 1); // the whole event of page 2 arrives in every pass
            }
        },
        mode);
    vem_set_log_func(previous, previous_level);
    EXPECT_GT(passes, 5u);
    // Every documented outcome was met by some pass; the meta-pair ones only if the
    // dictionary allocates per insertion, which it does. When every allocation fails
    // from n on, a later chunk cannot be stored once an earlier one could not.
    for (const Lines &l : allowed) {
        bool reachable = mode == VemFaultMode::once || l.size() != 2 || l[0].first != 3 ||
                         l[1] != W("Cannot allocate a extended event chunk. Skipped...");
        if (reachable) {
            EXPECT_TRUE(seen.count(l)) << "never seen: " << ::testing::PrintToString(l);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AllocationFailures,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(VemFaultMode::once,
                                                              VemFaultMode::from_on)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "ChunkList"
                                                                        : "SingleBuffer") +
                                    vem_fault_mode_name(std::get<1>(info.param));
                         });

// Memory an event in progress holds, read from the interposer's count of live bytes.
// The pages are built before each reading; the extractor logs to the sink above, which
// allocates nothing.
class ReassemblyMemory : public ::testing::TestWithParam<bool> {};

TEST_P(ReassemblyMemory, FollowsTheArrivedBytesNotTheAnnouncedSize) {
    const bool chunk_list = GetParam();
    Harness h(chunk_list);
    vem_log_func_t previous = vem_get_log_func();
    int previous_level = vem_log_level;
    vem_set_log_func(&record_line, 4);
    const long long before = vem_fault_live_bytes();

    // A start record announcing 4 GiB (the largest size it can hold), then chunks of 64
    // bytes, four to a page: the event holds about what arrived, plus a fixed part
    // (the event itself, its meta dictionary, in chunk-list mode a node per chunk).
    constexpr uint32_t kChunk = 64;
    constexpr long long kFixed = 4096;
    Page first = page_of({start(1, UINT32_MAX, testhost::meta({"k=v"}))});
    ASSERT_TRUE(h.process(first));
    EXPECT_LT(vem_fault_live_bytes() - before, kFixed);
    uint32_t arrived = 0;
    for (int page = 0; page < 40; ++page) {
        std::vector<testhost::OpaqueRecord> recs;
        for (int i = 0; i < 4; ++i, arrived += kChunk)
            recs.push_back(chunk(1, arrived, Bytes(kChunk, static_cast<uint8_t>(page))));
        Page p = page_of(recs);
        ASSERT_TRUE(h.process(p));
        long long held = vem_fault_live_bytes() - before;
        SCOPED_TRACE(std::to_string(arrived) + " bytes arrived");
        EXPECT_LE(held, 3LL * arrived + kFixed);
    }
    EXPECT_EQ(h.pending(), 1u);

    // Zero-byte chunks at the expected offset are accepted and add nothing.
    std::vector<testhost::OpaqueRecord> empties(200, chunk(1, arrived, {}));
    Page p = page_of(empties);
    long long held = vem_fault_live_bytes();
    ASSERT_TRUE(h.process(p));
    EXPECT_EQ(vem_fault_live_bytes(), held);
    EXPECT_EQ(h.pending(), 1u);
    EXPECT_EQ(sink.count, 0);

    vem_set_log_func(previous, previous_level);
}

TEST_P(ReassemblyMemory, EmptyChunksStillCompleteAnEvent) {
    // A zero-byte chunk that completes the event delivers it, though nothing was stored.
    Harness h(GetParam());
    Page p = page_of({start(1, 3), chunk(1, 0, {}), chunk(1, 0, text("abc")), chunk(2, 0, {}),
                      start(2, 0), chunk(2, 0, {})});
    ASSERT_TRUE(h.process(p));
    ASSERT_EQ(h.rec.events.size(), 2u);
    EXPECT_EQ(h.rec.events[0].payload, text("abc"));
    EXPECT_EQ(h.rec.events[1].size, 0u);
    EXPECT_TRUE(h.rec.events[1].payload.empty());
    if (GetParam()) {
        EXPECT_EQ(h.rec.events[0].chunk_sizes, std::vector<uint32_t>{3});
        EXPECT_TRUE(h.rec.events[1].chunk_sizes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReassemblyMemory, ::testing::Values(false, true),
                         [](const auto &info) {
                             return info.param ? "ChunkList" : "SingleBuffer";
                         });

} // namespace
