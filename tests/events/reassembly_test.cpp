// Extended events: start records with meta pairs, chunks in both assembly modes, the
// warnings for chunks that cannot be placed, and the failures of a start.
#include <gtest/gtest.h>

#include "events_fixture.h"

using namespace evtest;
using testhost::LogCapture;
using testhost::meta;
using testhost::Page;
using testhost::text;

namespace {

using Meta = std::map<std::string, std::string>;

class BothModes : public ::testing::TestWithParam<bool> {
  protected:
    bool chunk_list() const { return GetParam(); }
};

TEST_P(BothModes, EventAcrossTwoPagesIsDeliveredOnce) {
    Harness h(chunk_list());
    LogCapture log;
    EXPECT_TRUE(h.process(
        page_of({start(7, 10, meta({"k=v", "n=1"}), 0x1122, 0x3344), chunk(7, 0, text("abcd"))})));
    EXPECT_TRUE(h.rec.events.empty());
    EXPECT_EQ(h.pending(), 1u);
    EXPECT_TRUE(h.process(page_of({chunk(7, 4, text("efghij"))})));
    ASSERT_EQ(h.rec.events.size(), 1u);
    const Delivered &e = h.rec.events[0];
    EXPECT_EQ(e.via_chunks_cb, chunk_list());
    EXPECT_EQ(e.source, "src");
    EXPECT_EQ(e.tag, "tag");
    EXPECT_EQ(e.meta, (Meta{{"k", "v"}, {"n", "1"}}));
    // Only the first 16 bytes are compared, the width of the application id that the start record
    // carried.
    EXPECT_EQ(0, memcmp(&e.app, &kApp, 16));
    EXPECT_EQ(e.value1, 0x1122u);
    EXPECT_EQ(e.value2, 0x3344u);
    EXPECT_EQ(e.size, 10u);
    EXPECT_EQ(e.payload, text("abcdefghij"));
    // Only the chunk-list mode keeps one node per chunk, so only there are the sizes checked: 4
    // from the first page and 6 from the second, which sum to the announced size 10.
    if (chunk_list()) {
        EXPECT_EQ(e.chunk_sizes, (std::vector<uint32_t>{4, 6}));
    }
    EXPECT_EQ(h.pending(), 0u);
    std::vector<LogLine> expected{extracted(8), extracted(4), extracted(6)};
    EXPECT_EQ(log.lines(), expected);
}

// Both starts share source s1 and tag t1, so start 2 replaces event 1; the warning reports that
// event 1 had reached offset 3 of its 10 bytes.
TEST_P(BothModes, SecondStartReplacesTheUnfinishedEvent) {
    Harness h(chunk_list());
    LogCapture log;
    EXPECT_TRUE(h.process(
        page_of({start(1, 10), chunk(1, 0, text("abc")), start(2, 2), chunk(2, 0, text("xy"))},
                "s1", "t1")));
    ASSERT_EQ(h.rec.events.size(), 1u);
    EXPECT_EQ(h.rec.events[0].payload, text("xy"));
    EXPECT_EQ(h.pending(), 0u);
    EXPECT_EQ(log.at_most(4), std::vector<LogLine>{W(
                                  "unfinished event deleted (src=s1 tag=t1 id=1 offs=3 size=10)")});
}

// A chunk with id 6 does not advance event 5, so its next chunk is still expected at offset 2 and
// the event completes as "abcd".
TEST_P(BothModes, ChunkWithForeignIdIsSkippedAndTheEventGoesOn) {
    Harness h(chunk_list());
    LogCapture log;
    EXPECT_TRUE(h.process(page_of(
        {start(5, 4), chunk(5, 0, text("ab")), chunk(6, 2, text("zz")), chunk(5, 2, text("cd"))})));
    ASSERT_EQ(h.rec.events.size(), 1u);
    EXPECT_EQ(h.rec.events[0].payload, text("abcd"));
    EXPECT_EQ(log.at_most(4), std::vector<LogLine>{W("Chunk event with unknown id 6. Skipped")});
}

// Offset 3 does not match the 2 bytes received, so event 5 is dropped at once. The correct chunk
// at offset 2 then finds no event for src:tag and is skipped as one from an unknown source.
TEST_P(BothModes, ChunkAtWrongOffsetDropsTheEvent) {
    Harness h(chunk_list());
    LogCapture log;
    EXPECT_TRUE(h.process(page_of(
        {start(5, 6), chunk(5, 0, text("ab")), chunk(5, 3, text("cd")), chunk(5, 2, text("cd"))})));
    EXPECT_TRUE(h.rec.events.empty());
    EXPECT_EQ(h.pending(), 0u);
    std::vector<LogLine> expected{W("Chunk event with bad offset 3!=2. Skipped"),
                                  W("Chunk event from unknown source: src:tag. Skipped")};
    EXPECT_EQ(log.at_most(4), expected);
}

// Pending events are kept apart by source and tag, so the same id 1 is used three times. Delivery
// follows completion order: A:u finishes in a single page, then A:t, then B:t.
TEST_P(BothModes, InterleavedSourcesAndTagsAssembleIndependently) {
    Harness h(chunk_list());
    EXPECT_TRUE(h.process(page_of({start(1, 4, meta({"who=a"}))}, "A", "t")));
    EXPECT_TRUE(h.process(page_of({start(1, 4, meta({"who=b"}))}, "B", "t")));
    EXPECT_TRUE(h.process(page_of({start(1, 4, meta({"who=c"}))}, "A", "u")));
    EXPECT_EQ(h.pending(), 3u);
    EXPECT_TRUE(h.process(page_of({chunk(1, 0, text("b1"))}, "B", "t")));
    EXPECT_TRUE(h.process(page_of({chunk(1, 0, text("a1"))}, "A", "t")));
    EXPECT_TRUE(h.process(page_of({chunk(1, 0, text("c1")), chunk(1, 2, text("c2"))}, "A", "u")));
    EXPECT_TRUE(h.process(page_of({chunk(1, 2, text("a2"))}, "A", "t")));
    EXPECT_TRUE(h.process(page_of({chunk(1, 2, text("b2"))}, "B", "t")));
    ASSERT_EQ(h.rec.events.size(), 3u);
    EXPECT_EQ(h.rec.events[0].payload, text("c1c2"));
    EXPECT_EQ(h.rec.events[0].meta, (Meta{{"who", "c"}}));
    EXPECT_EQ(h.rec.events[0].tag, "u");
    EXPECT_EQ(h.rec.events[1].payload, text("a1a2"));
    EXPECT_EQ(h.rec.events[1].meta, (Meta{{"who", "a"}}));
    EXPECT_EQ(h.rec.events[2].payload, text("b1b2"));
    EXPECT_EQ(h.rec.events[2].source, "B");
    EXPECT_EQ(h.pending(), 0u);
}

// A repeated key keeps its last value (a=2), an empty value is allowed, and only the first '='
// splits the pair, so c maps to "x=y". A zero-size event completes on an empty chunk at offset 0.
TEST_P(BothModes, MetaPairs) {
    Harness h(chunk_list());
    EXPECT_TRUE(
        h.process(page_of({start(1, 0, meta({"a=1", "b=", "c=x=y", "a=2"})), chunk(1, 0, {})})));
    ASSERT_EQ(h.rec.events.size(), 1u);
    EXPECT_EQ(h.rec.events[0].meta, (Meta{{"a", "2"}, {"b", ""}, {"c", "x=y"}}));
    EXPECT_TRUE(h.rec.events[0].has_meta);
    EXPECT_EQ(h.rec.events[0].size, 0u);

    // No meta data: an empty dictionary.
    EXPECT_TRUE(h.process(page_of({start(2, 1), chunk(2, 0, {9})})));
    ASSERT_EQ(h.rec.events.size(), 2u);
    EXPECT_TRUE(h.rec.events[1].has_meta);
    EXPECT_TRUE(h.rec.events[1].meta.empty());
}

TEST_P(BothModes, BadMetaFailsThePageAndLeavesNoEvent) {
    struct Case {
        const char *name;
        Bytes data;
        LogLine error;
    };
    // The pair "a=1" fills offsets 0 to 3 with its NUL, so the added 'b' begins at offset 4 and
    // has no NUL after it.
    Bytes unterminated = meta({"a=1"});
    unterminated.push_back('b');
    const std::vector<Case> cases = {
        {"no delimiter", meta({"a=1", "abc"}), E("Invaid meta event data (no delimeter)")},
        {"empty string", meta({"a=1", ""}), E("Invaid meta event data (no delimeter)")},
        {"no key", meta({"=v"}), E("Invaid meta event data (no key): =v")},
        {"unterminated", unterminated,
         E("Invalid meta event data (string without NUL at offset 4)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh harness with event 1 pending. The expected log shows that this
        // event is deleted before the bad meta data is parsed, so a failed start loses both
        // events.
        Harness h(chunk_list());
        EXPECT_TRUE(h.process(page_of({start(1, 4)})));
        LogCapture log;
        // The whole event that follows the failing start in the same page is never delivered, so
        // processing of the block stops at the failed start.
        EXPECT_FALSE(h.process(page_of({start(2, 4, c.data), whole({1})})));
        EXPECT_EQ(h.pending(), 0u);
        EXPECT_TRUE(h.rec.events.empty());
        std::vector<LogLine> expected{
            W("unfinished event deleted (src=src tag=tag id=1 offs=0 size=4)"), c.error,
            E("Unable to allocate source info"), E("Unable to handle a relevant opaque event"),
            E("events block processing failed")};
        EXPECT_EQ(log.lines(), expected);
    }
}

// A size of 0 does not complete the event by itself; it stays pending until a chunk arrives, even
// an empty one.
TEST_P(BothModes, SizeZeroWaitsForAZeroByteChunk) {
    Harness h(chunk_list());
    EXPECT_TRUE(h.process(page_of({start(3, 0)})));
    EXPECT_EQ(h.pending(), 1u);
    EXPECT_TRUE(h.process(page_of({chunk(3, 0, {})})));
    ASSERT_EQ(h.rec.events.size(), 1u);
    EXPECT_EQ(h.rec.events[0].size, 0u);
    EXPECT_EQ(h.pending(), 0u);
}

// The first delivery callback returns false. The callback has still run once, nothing stays
// pending, and the whole event after it in the page is never delivered because the page fails
// there.
TEST_P(BothModes, DeliveryCallbackFalseFreesTheEventAndFailsThePage) {
    Harness h(chunk_list());
    h.rec.results = {false};
    LogCapture log;
    EXPECT_FALSE(h.process(page_of({start(1, 2), chunk(1, 0, text("ab")), whole({1})})));
    EXPECT_EQ(h.rec.events.size(), 1u);
    EXPECT_EQ(h.pending(), 0u);
    std::vector<LogLine> expected{E("Unable to handle a relevant opaque event"),
                                  E("events block processing failed")};
    EXPECT_EQ(log.at_most(4), expected);
}

// Both events stay unfinished at teardown and are never delivered; only the deletion releases
// them.
TEST_P(BothModes, DeleteDiscardsPendingEventsWithoutDelivery) {
    Harness h(chunk_list());
    EXPECT_TRUE(h.process(page_of({start(1, 10, meta({"a=b"})), chunk(1, 0, text("abc"))}, "A")));
    EXPECT_TRUE(h.process(page_of({start(2, 10), chunk(2, 0, text("x"))}, "B")));
    EXPECT_EQ(h.pending(), 2u);
    // ~Harness deletes the extractor; leak checkers (ASan, valgrind) see the rest.
}

// The meta entry "bad" has no '=', so source B's start fails its page, while source A's pending
// event survives and completes on the next page.
TEST_P(BothModes, FailedPageKeepsOtherPendingEvents) {
    Harness h(chunk_list());
    EXPECT_TRUE(h.process(page_of({start(1, 4), chunk(1, 0, text("ab"))}, "A")));
    EXPECT_FALSE(h.process(page_of({start(9, 4, meta({"bad"}))}, "B")));
    EXPECT_TRUE(h.process(page_of({chunk(1, 2, text("cd"))}, "A")));
    ASSERT_EQ(h.rec.events.size(), 1u);
    EXPECT_EQ(h.rec.events[0].payload, text("abcd"));
}

// The false parameter names the single-buffer instance and the true one the chunk-list instance.
INSTANTIATE_TEST_SUITE_P(Modes, BothModes, ::testing::Values(false, true), [](const auto &info) {
    return info.param ? "ChunkList" : "SingleBuffer";
});

// The second chunk would end at offset 6, past the size of 5, so it is refused and the event is
// dropped. The chunk at offset 6 then finds no event.
TEST(SingleBuffer, ChunkPastTheAnnouncedSizeIsRefused) {
    Harness h(false);
    LogCapture log;
    EXPECT_TRUE(h.process(page_of({start(1, 5), chunk(1, 0, text("abc")), chunk(1, 3, text("def")),
                                   chunk(1, 6, text("g"))})));
    EXPECT_TRUE(h.rec.events.empty());
    EXPECT_EQ(h.pending(), 0u);
    std::vector<LogLine> expected{
        W("Chunk event of 3 bytes at offset 3 passes the event size 5. Skipped"),
        W("Chunk event from unknown source: src:tag. Skipped")};
    EXPECT_EQ(log.at_most(4), expected);
}

// Unlike the single buffer, the chunk list accepts a chunk that ends at 6 past the size 5 without
// any warning; the event is not delivered and stays pending.
TEST(ChunkList, ChunksPastTheSizeKeepTheEventInProgress) {
    Harness h(true);
    LogCapture log;
    EXPECT_TRUE(
        h.process(page_of({start(1, 5), chunk(1, 0, text("abc")), chunk(1, 3, text("def"))})));
    EXPECT_TRUE(h.rec.events.empty());
    EXPECT_EQ(h.pending(), 1u);
    EXPECT_TRUE(log.at_most(4).empty());
}

// Six one-byte chunks at offsets 0 to 5 reach the callback as six nodes of size 1, in offset
// order.
TEST(ChunkList, NodesRunInPayloadOrder) {
    Harness h(true);
    std::vector<testhost::OpaqueRecord> recs{start(4, 6)};
    for (uint32_t i = 0; i < 6; ++i)
        recs.push_back(chunk(4, i, Bytes{static_cast<uint8_t>('a' + i)}));
    EXPECT_TRUE(h.process(page_of(recs)));
    ASSERT_EQ(h.rec.events.size(), 1u);
    EXPECT_EQ(h.rec.events[0].chunk_sizes, std::vector<uint32_t>(6, 1));
    EXPECT_EQ(h.rec.events[0].payload, text("abcdef"));
}

// The test builds the extractor directly with raw callbacks instead of the harness, so the
// callback sees the list exactly as the extractor lays it out.
TEST(ChunkList, ListLayoutSeenByTheCallback) {
    // The callback walks the raw list: next from the sentinel, prev links back.
    struct Seen {
        std::vector<uint32_t> sizes;
        bool links_ok = true;
    } seen;
    auto cb = [](void *u, const char *, const char *, vem_dict_t, const vem_app_id_t *, uint64_t,
                 uint64_t, uint32_t, vem_list_node_t *chunks) {
        auto *s = static_cast<Seen *>(u);
        for (vem_list_node_t *n = chunks->next; n != chunks; n = n->next) {
            // Each node's neighbours must point back to it, in both directions.
            s->links_ok = s->links_ok && n->next->prev == n && n->prev->next == n;
            // The callback assumes each list node sits 16 bytes into its vem_event_chunk_t, so it
            // steps back 16 bytes to read the chunk's size.
            s->sizes.push_back(
                reinterpret_cast<vem_event_chunk_t *>(reinterpret_cast<char *>(n) - 16)->size);
        }
        // After the walk, the last node must link back to the sentinel, which closes the ring.
        s->links_ok = s->links_ok && chunks->prev->next == chunks;
        return true;
    };
    // The first callback takes a data pointer and a size and only returns true; the second is the
    // list walker, and the third value is the user pointer that the walker receives.
    vem_opaque_events_callbacks_t cbs{[](void *, const char *, const char *, vem_dict_t,
                                         const vem_app_id_t *, uint64_t, uint64_t, const void *,
                                         uint32_t) { return true; },
                                      cb, &seen};
    vem_opaque_events_extractor_t *x = vem_opaque_events_extractor_create(&kApp, &cbs);
    testhost::Types types;
    types.define_opaque(1, 2, kRecordSize);
    auto lk = types.lookup();
    Page p = page_of(
        {start(1, 7), chunk(1, 0, text("a")), chunk(1, 1, text("bc")), chunk(1, 3, text("defg"))});
    testhost::ExactPage exact(p);
    EXPECT_TRUE(vem_opaque_events_extractor_process_data_page(x, exact.page(), &lk));
    vem_opaque_events_extractor_delete(x);
    // The chunk sizes 1, 2 and 4 sum to the announced size 7.
    EXPECT_EQ(seen.sizes, (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_TRUE(seen.links_ok);
}

// A chunk with no start for its source and tag is skipped with a warning, and the page still
// succeeds.
TEST(Chunks, ChunkWithoutEventIsSkipped) {
    Harness h;
    LogCapture log;
    EXPECT_TRUE(h.process(page_of({chunk(1, 0, text("ab"))}, "lonely", "t9")));
    std::vector<LogLine> expected{W("Chunk event from unknown source: lonely:t9. Skipped"),
                                  extracted(2)};
    EXPECT_EQ(log.lines(), expected);
}

} // namespace
