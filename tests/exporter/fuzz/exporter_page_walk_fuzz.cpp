// Fuzz target for the exporter as a host drives it: the input is turned into data pages
// of opaque events (whole events, extended events in chunks across pages and sources,
// foreign and unknown records), which go through the API table of a real exporter
// sending to a UDP socket on the loopback address. A model of the extractor and the
// packet sender says, page by page, what the page call returns and which datagrams
// must arrive, byte for byte: events whole, or re-cut into packets of at most the
// maximum packet size with consecutive sequence numbers. The same pages also go to an
// extractor in chunk-list mode, checked against the model of that mode. Any difference
// aborts.
//
// Input, read as a stream of bytes (zero once it is used up):
//   config byte: bits 0-1 the maximum packet size (none; 300 + a byte; 300 + u16 % 1800;
//                300 + u16 % 65236, which may pass what IPv4 UDP carries)
//   pages, at most 16, each:
//     page byte: bits 0-1 source, bit 2 tag, bits 3-7 records - 1
//     records, each a kind byte (bits 0-3 what, bit 4 new events block, bit 5 a block
//       of another type before it, bits 6-7 variants) and the kind's own bytes.
// Payload bytes come from a pattern, not the input: only lengths and header fields
// shape the exporter's work.
#include <errno.h>
#include <poll.h>
#include <sanitizer/asan_interface.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "events/vem_opaque_events.h"
#include "exporter/vem_exporter.h"
#include "support/vem_dict.h"
#include "support/vem_log.h"
#include "tools/testkit/exporter_host.h"
#include "tools/testkit/test_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The largest UDP payload an IPv4 datagram carries; a longer send fails.
constexpr size_t kMaxUdpPayload = 65507;
// Bounds that keep one input fast: payload of one event (past what one datagram carries),
// and all payload of one input (a few such events; every byte is made, copied, sent,
// received and compared several times, so this bound sets the cost of an input). The
// second also keeps one block's datagrams within the collector's receive buffer, which is
// drained only between blocks: past it, the kernel drops datagrams the model expects.
constexpr size_t kMaxEventBytes = 70000;
constexpr size_t kMaxInputBytes = 1 << 18;

[[noreturn]] void fail(const char *what, long a = 0, long b = 0) {
    fprintf(stderr, "exporter page walk: %s (%ld, %ld)\n", what, a, b);
    abort();
}

class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t u8() {
        if (!n_)
            return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }

  private:
    const uint8_t *p_;
    size_t n_;
};

// n bytes with a period of 251, so that a copy from a wrong place shows. Made by doubling
// the filled part: payloads of tens of KiB are made many times per input.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    const size_t period = std::min<size_t>(n, 251);
    for (size_t i = 0; i < period; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 31);
    for (size_t filled = period; filled < n; filled *= 2)
        memcpy(b.data() + filled, b.data(), std::min(filled, n - filled));
    return b;
}

// ---- What the host puts into pages -------------------------------------------------

const vem_app_id_t kForeign = testhost::app_id({1, 2, 3});
const vem_app_id_t kNetflow = testhost::netflow_app_id();

// A record as the page carries it; foreign ones belong to another application.
struct Record : testhost::OpaqueRecord {
    bool foreign = false;
};

struct Block {
    bool opaque = true; // false: an events block of another type, to be skipped
    std::vector<Record> records;
};

struct PageLayout {
    std::string source, tag;
    std::vector<Block> blocks;
};

// Meta strings of start records; `pairs` is what a well-formed one gives.
struct Meta {
    const char *bytes;
    size_t size;
    bool ok;
    std::map<std::string, std::string> pairs;
};
const Meta kMetas[] = {
    {"", 0, true, {}},
    {"a=1\0b=\0c=x=y", 13, true, {{"a", "1"}, {"b", ""}, {"c", "x=y"}}},
    {"k=v", 4, true, {{"k", "v"}}},
    {"=v", 3, false, {}},
    {"noeq", 5, false, {}},
    {"k=v", 3, false, {}}, // no NUL
    {"", 1, false, {}},    // an empty string has no '='
};
constexpr size_t kMetaCount = sizeof kMetas / sizeof kMetas[0];

// An event payload: mostly a NetFlow export packet as the producer builds it (header,
// a template FlowSet of length t, a data FlowSet of `count` records of `length` bytes),
// with value1 saying length and count; or arbitrary bytes and value1.
struct Payload {
    Bytes bytes;
    uint64_t value1;
};

Payload make_payload(Input &in, uint8_t variant, size_t budget) {
    Payload p;
    if (variant == 3) {
        size_t n = in.u8();
        if (n & 0x80)
            n = (n & 0x7f) * 64;
        p.bytes = pattern(n < budget ? n : budget, in.u8());
        if (p.bytes.size() >= 24) {
            p.bytes[22] = in.u8() & 0x0f;
            p.bytes[23] = in.u8();
        }
        p.value1 = in.u32();
        return p;
    }
    const uint32_t t = 6 + in.u8() % 64;
    uint32_t length = 1 + in.u16() % (variant == 2 ? 2048 : 256);
    uint32_t count = in.u8();
    if (variant == 1)
        count = count * 8 + 255;
    const uint32_t extra = in.u8() % 8;
    const size_t fixed = 20 + t + 4;
    if (fixed + extra > budget)
        count = 0;
    else if (count && (budget - fixed - extra) / length < count)
        count = static_cast<uint32_t>((budget - fixed - extra) / length);
    p.bytes = pattern(fixed + static_cast<size_t>(count) * length + extra, in.u8());
    p.bytes[22] = static_cast<uint8_t>(t >> 8);
    p.bytes[23] = static_cast<uint8_t>(t);
    p.value1 = length | static_cast<uint64_t>(count) << 16 | static_cast<uint64_t>(in.u8()) << 32;
    return p;
}

// The events a host writes for one (source, tag): the extended event it is sending.
struct Plan {
    Bytes payload;
    uint32_t id = 0;
    uint32_t next = 0;
};

std::vector<PageLayout> make_pages(Input &in) {
    static const char *const kSources[] = {"A", "B", "C", "router-7"};
    static const char *const kTags[] = {"t", "tag-2"};
    std::vector<PageLayout> pages;
    std::map<std::string, Plan> plans;
    size_t spent = 0;
    for (int n = 0; n < 16 && !in.empty(); ++n) {
        const uint8_t pb = in.u8();
        PageLayout page;
        page.source = kSources[pb & 3];
        page.tag = kTags[(pb >> 2) & 1];
        Plan &plan = plans[page.source + "/" + page.tag];
        const int records = 1 + (pb >> 3);
        for (int r = 0; r < records && !in.empty(); ++r) {
            const uint8_t kb = in.u8();
            const uint8_t variant = kb >> 6;
            if (kb & 0x20) {
                Block other;
                other.opaque = false;
                other.records.resize(kb & 3);
                page.blocks.push_back(other);
            }
            if (page.blocks.empty() || !page.blocks.back().opaque || (kb & 0x10))
                page.blocks.push_back(Block{});
            // Chunks past the announced size and foreign records may take `spent` past
            // the bound; the budget is then spent, not (by wrapping) a new one.
            const size_t left = spent < kMaxInputBytes ? kMaxInputBytes - spent : 0;
            const size_t budget = std::min(left, kMaxEventBytes);
            Record rec;
            switch (kb & 0x0f) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5: {
                Payload p = make_payload(in, variant, budget);
                rec.data = std::move(p.bytes);
                rec.value1 = p.value1;
                break;
            }
            case 6:
            case 7: {
                Payload p = make_payload(in, variant, budget);
                plan.payload = std::move(p.bytes);
                plan.id = in.u8() % 4;
                plan.next = 0;
                const Meta &meta = kMetas[in.u8() % kMetaCount];
                rec.type = VEM_OPAQUE_EVENT_EXTENDED;
                rec.id = plan.id;
                // Now and then the announcement differs from what will come.
                rec.offset = (kb & 0x0f) == 7 && variant == 3
                                 ? in.u32()
                                 : static_cast<uint32_t>(plan.payload.size());
                rec.value1 = p.value1;
                rec.value2 = in.u8();
                rec.data.assign(meta.bytes, meta.bytes + meta.size);
                break;
            }
            case 8:
            case 9:
            case 10:
            case 11:
            case 12:
            case 13: {
                const uint32_t left = static_cast<uint32_t>(plan.payload.size()) - plan.next;
                const uint8_t b = in.u8();
                uint32_t piece = b >= 128 ? left : static_cast<uint32_t>(b) * b;
                if (piece > left)
                    piece = left;
                if ((kb & 0x0f) == 13 && variant == 3)
                    piece = left + 1 + in.u8(); // past the announced size
                rec.type = VEM_OPAQUE_EVENT_CHUNK;
                rec.id = plan.id;
                rec.offset = plan.next;
                if ((kb & 0x0f) == 13 && variant == 1)
                    rec.id ^= 1;
                if ((kb & 0x0f) == 13 && variant == 2)
                    rec.offset += 1 + in.u8() % 3;
                // The payload's next bytes; past its end, filler.
                Bytes tail = pattern(piece, 0x5a);
                const size_t from_plan = std::min<size_t>(piece, left);
                if (from_plan)
                    memcpy(tail.data(), plan.payload.data() + plan.next, from_plan);
                rec.data = std::move(tail);
                // A chunk with another id or offset is the host's mistake, not its progress.
                if ((kb & 0x0f) != 13 || variant == 0 || variant == 3)
                    plan.next += piece < left ? piece : left;
                break;
            }
            case 14: {
                rec.type = static_cast<uint8_t>(variant % 3);
                rec.foreign = true;
                rec.id = plan.id;
                rec.offset = plan.next;
                rec.data = pattern(in.u8(), 1);
                break;
            }
            default:
                rec.type = static_cast<uint8_t>(3 + in.u8() % 250);
                break;
            }
            rec.app = rec.foreign ? kForeign : kNetflow;
            spent += rec.data.size();
            page.blocks.back().records.push_back(std::move(rec));
        }
        pages.push_back(std::move(page));
    }
    return pages;
}

// ---- Page bytes and the host's type lookup -------------------------------------------

struct Built {
    Bytes bytes;
    std::vector<vem_type_def_t> defs; // by the block's type_index
};

// Record size of an opaque block: room for its largest record.
size_t record_size(const Block &block, uint16_t type_index) {
    size_t largest = 0;
    for (const Record &r : block.records)
        largest = r.data.size() > largest ? r.data.size() : largest;
    return VEM_OPAQUE_EVENT_HEADER_SIZE + largest + type_index % 3;
}

constexpr size_t kOtherRecordSize = 24;

// Builds the page into `out`, whose buffers are reused: a page may be megabytes of padded
// records, and fresh memory of that size per page costs more than the walk itself.
void build_page(const PageLayout &layout, Built *out) {
    out->defs.clear();
    testhost::Page page(layout.source, layout.tag, std::move(out->bytes));
    size_t size = VEM_DATA_PAGE_HEADER_SIZE + 7;
    for (size_t i = 0; i < layout.blocks.size(); ++i) {
        const Block &block = layout.blocks[i];
        size +=
            16 + block.records.size() * (block.opaque ? record_size(block, static_cast<uint16_t>(i))
                                                      : kOtherRecordSize);
    }
    page.reserve(size);
    for (const Block &block : layout.blocks) {
        const uint16_t type_index = static_cast<uint16_t>(out->defs.size());
        vem_type_def_t def{};
        if (!block.opaque) {
            def.name = "counters_v1";
            def.record_size = kOtherRecordSize;
            page.events(0, type_index, static_cast<uint8_t>(block.records.size()));
            page.raw(pattern(block.records.size() * def.record_size, 9));
        } else {
            def.name = "opaque_event_v1";
            def.record_size = record_size(block, type_index);
            page.events(1, type_index, static_cast<uint8_t>(block.records.size()));
            for (const Record &r : block.records)
                page.record(r, def.record_size);
        }
        out->defs.push_back(def);
    }
    page.finish(out->defs.size() % 2 ? 0 : 7);
    out->bytes = std::move(page.bytes());
}

// A copy of the page at the start of a block kept across pages, with every byte past the
// page's end poisoned for AddressSanitizer: a read past the page is caught as in a heap
// block of exactly its size (a read before it hits the block's own redzone).
class PageCopy {
  public:
    const vem_data_page_t *place(const Bytes &bytes) {
        ASAN_UNPOISON_MEMORY_REGION(mem_, capacity_);
        if (bytes.size() > capacity_) {
            free(mem_);
            capacity_ = bytes.size();
            mem_ = static_cast<uint8_t *>(malloc(capacity_));
            if (!mem_)
                fail("no memory for a page", static_cast<long>(capacity_));
        }
        memcpy(mem_, bytes.data(), bytes.size());
        ASAN_POISON_MEMORY_REGION(mem_ + bytes.size(), capacity_ - bytes.size());
        return reinterpret_cast<const vem_data_page_t *>(mem_);
    }

  private:
    uint8_t *mem_ = nullptr;
    size_t capacity_ = 0;
};

// ---- The model ---------------------------------------------------------------------

using Pairs = std::map<std::string, std::string>;
const Pairs kNoMeta;

// An event the extractor hands on, of the page's source and tag; the payload is valid
// during the delivery only.
struct Delivered {
    bool extended;
    uint64_t value1, value2;
    const Bytes &payload;
    const Pairs &meta;
};

struct Pending {
    uint32_t id, size, received;
    uint64_t value1, value2;
    size_t meta;
    Bytes bytes;
};

// The extractor's rules for one mode. deliver() is the event callback's answer; false
// stops the page.
class ExtractorModel {
  public:
    explicit ExtractorModel(bool single_buffer) : single_buffer_(single_buffer) {}

    template <typename Deliver> bool page(const PageLayout &layout, Deliver &&deliver) {
        bool any = false;
        const std::string key = layout.source + "/" + layout.tag;
        for (const Block &block : layout.blocks) {
            any = true;
            if (!block.opaque)
                continue;
            for (const Record &r : block.records) {
                if (r.foreign)
                    continue;
                if (r.type == VEM_OPAQUE_EVENT_WHOLE) {
                    if (!deliver(Delivered{false, r.value1, r.value2, r.data, kNoMeta}))
                        return false;
                } else if (r.type == VEM_OPAQUE_EVENT_EXTENDED) {
                    pending_.erase(key);
                    size_t meta = meta_index(r.data);
                    if (!kMetas[meta].ok)
                        return false;
                    pending_[key] = Pending{r.id, r.offset, 0, r.value1, r.value2, meta, {}};
                } else if (r.type == VEM_OPAQUE_EVENT_CHUNK) {
                    auto it = pending_.find(key);
                    if (it == pending_.end() || it->second.id != r.id)
                        continue;
                    Pending &p = it->second;
                    const uint64_t after = uint64_t{p.received} + r.data.size();
                    const uint64_t limit = single_buffer_ ? p.size : UINT32_MAX;
                    if (r.offset != p.received || after > limit) {
                        pending_.erase(it);
                        continue;
                    }
                    p.bytes.insert(p.bytes.end(), r.data.begin(), r.data.end());
                    p.received = static_cast<uint32_t>(after);
                    if (p.received != p.size)
                        continue;
                    const Bytes bytes = std::move(p.bytes);
                    const Delivered d{true, p.value1, p.value2, bytes, kMetas[p.meta].pairs};
                    pending_.erase(it);
                    if (!deliver(d))
                        return false;
                } else {
                    return false;
                }
            }
        }
        return any; // a page with no block at all is empty, and refused
    }

  private:
    static size_t meta_index(const Bytes &data) {
        for (size_t i = 0; i < kMetaCount; ++i)
            if (std::string(kMetas[i].bytes, kMetas[i].size) ==
                std::string(data.begin(), data.end()))
                return i;
        fail("start record with meta outside the table");
    }

    bool single_buffer_;
    std::map<std::string, Pending> pending_;
};

uint32_t round_up4(uint64_t v) {
    return static_cast<uint32_t>((v + 3) & ~uint64_t{3});
}

uint16_t be16_at(const Bytes &b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Datagrams back to back, with where each ends; kept across pages at their capacity.
struct Datagrams {
    Bytes bytes;
    std::vector<size_t> ends;

    void clear() {
        bytes.clear();
        ends.clear();
    }
    size_t count() const { return ends.size(); }
    const uint8_t *begin(size_t i) const { return bytes.data() + (i ? ends[i - 1] : 0); }
    size_t size(size_t i) const { return ends[i] - (i ? ends[i - 1] : 0); }
};

// The packet sender's contract for one event: the datagrams that must arrive, and
// whether the event counts as sent.
class SenderModel {
  public:
    explicit SenderModel(uint32_t max_packet_size) : max_(max_packet_size) {}

    bool event(const Bytes &p, uint64_t value1, Datagrams *out) {
        if (max_ == 0) {
            if (p.size() > kMaxUdpPayload)
                return false;
            out->bytes.insert(out->bytes.end(), p.begin(), p.end());
            out->ends.push_back(out->bytes.size());
            return true;
        }
        const uint32_t length = value1 & 0xffff;
        const uint32_t count = (value1 >> 16) & 0xffff;
        if (p.size() < 24)
            return false;
        const uint32_t t = be16_at(p, 22);
        if (t < 6 || length == 0)
            return false;
        const uint64_t fixed = 20 + t + 4;
        if (p.size() < fixed + uint64_t{count} * length)
            return false;
        // The most records one packet takes: its padded length stays within the maximum.
        if (round_up4(fixed + length) > max_)
            return false;
        uint32_t per_packet = static_cast<uint32_t>((max_ - fixed) / length);
        while (round_up4(fixed + uint64_t{per_packet} * length) > max_)
            --per_packet;
        for (uint32_t first = 0; first < count;) {
            const uint32_t n = count - first < per_packet ? count - first : per_packet;
            const uint32_t body = n * length;
            const uint32_t padded = round_up4(fixed + body);
            const uint32_t sequence = sequence_++;
            if (padded > kMaxUdpPayload)
                return false;
            Bytes &b = out->bytes;
            const size_t at = b.size();
            b.insert(b.end(), p.begin(), p.begin() + 20 + t);
            b[at + 2] = static_cast<uint8_t>((n + 1) >> 8);
            b[at + 3] = static_cast<uint8_t>(n + 1);
            for (int i = 0; i < 4; ++i)
                b[at + 12 + i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
            const uint32_t set_length = padded - 20 - t;
            b.push_back(p[24]);
            b.push_back(p[25]);
            b.push_back(static_cast<uint8_t>(set_length >> 8));
            b.push_back(static_cast<uint8_t>(set_length));
            const auto records = p.begin() + static_cast<long>(fixed + uint64_t{first} * length);
            b.insert(b.end(), records, records + body);
            b.resize(at + padded, 0);
            out->ends.push_back(b.size());
            first += n;
        }
        return true;
    }

  private:
    uint32_t max_;
    uint32_t sequence_ = 0;
};

// ---- The host side -----------------------------------------------------------------

volatile uint32_t sink_sum;

void format_line(int, const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    sink_sum = sink_sum + static_cast<uint32_t>(n);
}

nftest::Collector &collector() {
    static nftest::Collector *c = new nftest::Collector();
    return *c;
}

// Datagrams the model expects, compared as they are taken off the socket.
struct Expected {
    Datagrams datagrams;
    size_t next = 0;
    std::vector<vem_type_def_t> *defs = nullptr;
};

void check_arrivals(Expected &e, bool all) {
    for (;;) {
        if (e.next == e.datagrams.count()) {
            if (collector().pending())
                fail("a datagram the model does not expect", static_cast<long>(e.next));
            return;
        }
        // One receive per datagram that is already there; only when none is, a wait.
        static uint8_t buf[kMaxUdpPayload + 64];
        ssize_t n = recv(collector().fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!all)
                return;
            // A datagram on loopback is queued before its send returns; the wait is a
            // watchdog against a hang, not a timing figure.
            pollfd p{collector().fd(), POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                fail("an expected datagram did not arrive", static_cast<long>(e.next),
                     static_cast<long>(e.datagrams.count()));
            n = recv(collector().fd(), buf, sizeof buf, MSG_DONTWAIT);
        }
        const uint8_t *want = e.datagrams.begin(e.next);
        const size_t want_size = e.datagrams.size(e.next);
        const size_t got_size = n < 0 ? 0 : static_cast<size_t>(n);
        if (n < 0 || got_size != want_size || (want_size && memcmp(want, buf, want_size) != 0)) {
            size_t at = 0;
            while (at < got_size && at < want_size && buf[at] == want[at])
                ++at;
            fprintf(stderr, "datagram %zu: %zu bytes, expected %zu; first difference at %zu\n",
                    e.next, got_size, want_size, at);
            fail("a datagram differs from the model");
        }
        ++e.next;
    }
}

// Answers the block's definition; the datagrams of earlier blocks are taken off the
// socket here, so that the receive buffer never has to hold a whole page's worth.
const vem_type_def_t *lookup(void *user, const void *, const void *events_block) {
    auto *e = static_cast<Expected *>(user);
    check_arrivals(*e, false);
    uint16_t type_index;
    memcpy(&type_index, static_cast<const uint8_t *>(events_block) + 13, 2);
    if (type_index >= e->defs->size())
        fail("lookup of a block that was not built", type_index);
    return &(*e->defs)[type_index];
}

// What the chunk-list extractor must deliver for one page: the model's deliveries, their
// payloads back to back; the callbacks compare each delivery as it comes. Kept across
// pages at their capacity.
struct ListedEvent {
    bool extended;
    uint64_t value1, value2;
    size_t end; // of its payload in ChunkListCheck::payloads
    const Pairs *meta;
};

struct ChunkListCheck {
    const PageLayout *layout = nullptr;
    std::vector<ListedEvent> events;
    Bytes payloads;
    size_t next = 0;

    void start(const PageLayout *l) {
        layout = l;
        events.clear();
        payloads.clear();
        next = 0;
    }
    void add(const Delivered &d) {
        payloads.insert(payloads.end(), d.payload.begin(), d.payload.end());
        events.push_back(ListedEvent{d.extended, d.value1, d.value2, payloads.size(), &d.meta});
    }
    // The next expected delivery, checked against what is known before its payload.
    const ListedEvent &take(const char *source, const char *tag, bool extended, uint64_t value1,
                            uint64_t value2, uint32_t size, const uint8_t **payload) {
        if (next == events.size())
            fail("chunk-list deliveries differ in number", static_cast<long>(next + 1),
                 static_cast<long>(events.size()));
        const ListedEvent &e = events[next];
        const size_t begin = next ? events[next - 1].end : 0;
        if (layout->source != source || layout->tag != tag || e.extended != extended ||
            e.value1 != value1 || e.value2 != value2 || e.end - begin != size)
            fail("a chunk-list delivery differs from the model", static_cast<long>(next));
        *payload = payloads.data() + begin;
        ++next;
        return e;
    }
};

bool collect_meta(const char *k, const char *v, void *user) {
    (*static_cast<Pairs *>(user))[k] = v ? v : "";
    return true;
}

bool on_whole(void *user, const char *source, const char *tag, vem_dict_t meta,
              const vem_app_id_t *app, uint64_t value1, uint64_t value2, const void *data,
              uint32_t size) {
    if (meta || memcmp(app, &kNetflow, sizeof *app) != 0)
        fail("whole event with meta or of another application");
    auto *check = static_cast<ChunkListCheck *>(user);
    const uint8_t *want;
    check->take(source, tag, false, value1, value2, size, &want);
    if (size && memcmp(want, data, size) != 0)
        fail("a chunk-list delivery differs from the model", static_cast<long>(check->next - 1));
    return true;
}

bool on_chunks(void *user, const char *source, const char *tag, vem_dict_t meta,
               const vem_app_id_t *app, uint64_t value1, uint64_t value2, uint32_t size,
               vem_list_node_t *chunks) {
    if (memcmp(app, &kNetflow, sizeof *app) != 0)
        fail("extended event of another application");
    auto *check = static_cast<ChunkListCheck *>(user);
    const uint8_t *want;
    const ListedEvent &e = check->take(source, tag, true, value1, value2, size, &want);
    const long index = static_cast<long>(check->next - 1);
    Pairs pairs;
    vem_dict_enum(meta, &collect_meta, &pairs);
    if (pairs != *e.meta)
        fail("a chunk-list delivery differs from the model", index);
    size_t at = 0;
    for (vem_list_node_t *n = chunks->next; n != chunks; n = n->next) {
        auto *c = reinterpret_cast<vem_event_chunk_t *>(reinterpret_cast<char *>(n) -
                                                        offsetof(vem_event_chunk_t, link));
        if (c->size == 0)
            fail("an empty chunk was kept");
        if (c->size > size - at)
            fail("chunks do not add up to the event's size", static_cast<long>(at + c->size), size);
        if (memcmp(want + at, c->data, c->size) != 0)
            fail("a chunk-list delivery differs from the model", index);
        at += c->size;
    }
    if (at != size)
        fail("chunks do not add up to the event's size", static_cast<long>(at), size);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (vem_get_log_func() != &format_line)
        vem_set_log_func(&format_line, VEM_LOG_DEBUG);
    if (!collector().bound())
        fail("no loopback collector");
    static uint8_t stale[kMaxUdpPayload + 64];
    while (recv(collector().fd(), stale, sizeof stale, MSG_DONTWAIT) >= 0)
        continue;

    Input in(data, size);
    const uint8_t config = in.u8();
    uint32_t max_packet = 0;
    switch (config & 3) {
    case 1:
        max_packet = 300 + in.u8();
        break;
    case 2:
        max_packet = 300 + in.u16() % 1800;
        break;
    case 3:
        max_packet = 300 + in.u16() % (65536 - 300);
        break;
    default:
        break;
    }
    const std::vector<PageLayout> pages = make_pages(in);

    const vem_exporter_api_t *api = vem_exporter_get_api();
    nftest::Options options{{"netflow-collector-addr", "127.0.0.1"},
                            {"netflow-collector-port", collector().port_text()}};
    if (max_packet)
        options.set("netflow-max-packet-size", std::to_string(max_packet));
    void *exporter = api->create(options.dict());
    if (!exporter)
        fail("the exporter was not created", max_packet);

    // Kept across executions at their capacity: a page's datagrams and deliveries may
    // be hundreds of KiB.
    static ChunkListCheck &listed_check = *new ChunkListCheck;
    static Expected &expected = *new Expected;
    static Built &built = *new Built;
    static PageCopy &page_copy = *new PageCopy;
    vem_opaque_events_callbacks_t cbs{&on_whole, &on_chunks, &listed_check};
    vem_opaque_events_extractor_t *chunk_list = vem_opaque_events_extractor_create(&kNetflow, &cbs);
    if (!chunk_list)
        fail("no chunk-list extractor");

    ExtractorModel single(true), listed(false);
    SenderModel sender(max_packet);
    for (const PageLayout &layout : pages) {
        build_page(layout, &built);
        expected.datagrams.clear();
        expected.next = 0;
        expected.defs = &built.defs;
        const bool want = single.page(layout, [&](const Delivered &d) {
            return sender.event(d.payload, d.value1, &expected.datagrams);
        });
        listed_check.start(&layout);
        const bool want_list_result = listed.page(layout, [&](const Delivered &d) {
            listed_check.add(d);
            return true;
        });

        const vem_data_page_t *page = page_copy.place(built.bytes);
        vem_type_def_lookup_t lk{&lookup, &expected};
        const bool got = api->process_data_page(exporter, page, &lk);
        check_arrivals(expected, true);
        if (got != want)
            fail("the exporter's page result differs from the model", got, want);

        const bool got_list_result =
            vem_opaque_events_extractor_process_data_page(chunk_list, page, &lk);
        if (got_list_result != want_list_result)
            fail("the chunk-list page result differs from the model", got_list_result,
                 want_list_result);
        if (listed_check.next != listed_check.events.size())
            fail("chunk-list deliveries differ in number", static_cast<long>(listed_check.next),
                 static_cast<long>(listed_check.events.size()));
    }
    vem_opaque_events_extractor_delete(chunk_list);
    api->destroy(exporter);
    return 0;
}
