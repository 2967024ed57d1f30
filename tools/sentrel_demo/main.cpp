// sentrel-demo: a host for the NetFlow exporter plug-in. It loads libsentrel with the
// dynamic loader, creates an exporter from options, synthesises NetFlow v9 events of
// IPv4 flows into data pages (some as extended events whose chunks span pages), feeds
// them, and has a built-in loopback collector check what arrives.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/command_line.h"
#include "tools/sentrel_demo/flow_events.h"
#include "tools/sentrel_demo/loopback_collector.h"
#include "tools/sentrel_demo/page_writer.h"
#include "tools/sentrel_demo/plugin_host.h"

namespace {

using demo::Bytes;
using demo::FlowEvent;
using Clock = std::chrono::steady_clock;

const vem_app_id_t kNetflowApp = {{0x99, 0x10, 0xc1, 0x28, 0x39, 0x61, 0x47, 0xe6, 0xbe, 0x6c, 0x71,
                                   0x5a, 0x0f, 0x03, 0xad, 0xd6}};

struct Settings {
    std::string plugin;
    std::vector<std::pair<std::string, std::string>> options; // --option, in order
    std::string collector;                                    // host:port, or empty
    uint64_t events = 20000;
    uint32_t records = 60;
    uint32_t extended_every = 10;
    uint32_t extended_records = 240;
    uint32_t chunk_size = 1000;
    uint32_t chunks_per_page = 2;
    uint32_t events_per_page = 8;
    long pace_us = -1;
};

void usage(FILE *out) {
    fprintf(
        out,
        "usage: sentrel-demo [options]\n"
        "  --plugin PATH          the plug-in (default: ../lib/libsentrel.so beside this program)\n"
        "  --option KEY=VALUE     exporter option; an empty VALUE removes the key (repeatable)\n"
        "                         defaults: netflow-collector-addr=127.0.0.1, "
        "netflow-collector-port=<built-in\n"
        "                         collector>, netflow-max-packet-size=1400\n"
        "  --collector HOST:PORT  send to this collector instead of the built-in one (delivery "
        "is\n"
        "                         then not checked)\n"
        "  --events N             events to send (default 20000)\n"
        "  --records N            flow records per whole event (default 60)\n"
        "  --extended-every K     every K-th event is an extended event sent in chunks (default "
        "10, 0: none)\n"
        "  --extended-records N   flow records per extended event (default 240)\n"
        "  --chunk-size BYTES     payload bytes per chunk (default 1000)\n"
        "  --chunks-per-page N    chunks per data page (default 2)\n"
        "  --events-per-page N    whole events per data page, 1 to 255 (default 8)\n"
        "  --pace-us N            pause after each page (default 0; 100 with --collector)\n"
        "  -h, --help             print this help and exit\n"
        "  -V, --version          print the version and exit\n"
        "Options take their value as --opt VALUE or --opt=VALUE.\n");
}

bool parse_number(const char *text, uint64_t max, uint64_t &out) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (!*text || *end || errno || v > max || text[0] == '-')
        return false;
    out = v;
    return true;
}

enum Code : int {
    kPlugin = 1000,
    kOption,
    kCollector,
    kEvents,
    kRecords,
    kExtendedEvery,
    kExtendedRecords,
    kChunkSize,
    kChunksPerPage,
    kEventsPerPage,
    kPaceUs,
};

const option kLongs[] = {
    {"plugin", required_argument, nullptr, kPlugin},
    {"option", required_argument, nullptr, kOption},
    {"collector", required_argument, nullptr, kCollector},
    {"events", required_argument, nullptr, kEvents},
    {"records", required_argument, nullptr, kRecords},
    {"extended-every", required_argument, nullptr, kExtendedEvery},
    {"extended-records", required_argument, nullptr, kExtendedRecords},
    {"chunk-size", required_argument, nullptr, kChunkSize},
    {"chunks-per-page", required_argument, nullptr, kChunksPerPage},
    {"events-per-page", required_argument, nullptr, kEventsPerPage},
    {"pace-us", required_argument, nullptr, kPaceUs},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The option's name as given on the command line, for messages.
std::string option_name(int code) {
    for (const option *o = kLongs; o->name != nullptr; ++o)
        if (o->val == code)
            return std::string("--") + o->name;
    return "?";
}

// Parses the command line. Returns -1 to go on, else the exit status: 0 after --help or
// --version, 2 after a usage error (its one line printed).
int parse_args(int argc, char **argv, Settings &s) {
    std::string error;
    int code;
    while ((code = tools::next_option(argc, argv, ":hV", kLongs, &error)) != -1) {
        const char *v = optarg;
        uint64_t n = 0;
        auto number = [&](uint64_t max, auto &field) {
            if (!parse_number(v, max, n))
                return false;
            field = static_cast<std::remove_reference_t<decltype(field)>>(n);
            return true;
        };
        bool ok = true;
        switch (code) {
        case 0:
            fprintf(stderr, "sentrel-demo: %s (see --help)\n", error.c_str());
            return 2;
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            printf("sentrel-demo %s\n", VEM_VERSION);
            return 0;
        case kPlugin:
            s.plugin = v;
            break;
        case kOption: {
            const char *eq = strchr(v, '=');
            if (!eq || eq == v) {
                fprintf(stderr, "sentrel-demo: --option wants KEY=VALUE, not '%s'\n", v);
                return 2;
            }
            s.options.emplace_back(std::string(v, eq), std::string(eq + 1));
            break;
        }
        case kCollector:
            s.collector = v;
            break;
        case kEvents:
            ok = number(UINT32_MAX, s.events);
            break;
        case kRecords:
            ok = number(1000, s.records);
            break;
        case kExtendedEvery:
            ok = number(UINT32_MAX, s.extended_every);
            break;
        case kExtendedRecords:
            ok = number(60000, s.extended_records);
            break;
        case kChunkSize:
            ok = number(60000, s.chunk_size) && s.chunk_size > 0;
            break;
        case kChunksPerPage:
            ok = number(255, s.chunks_per_page) && s.chunks_per_page > 0;
            break;
        case kEventsPerPage:
            ok = number(255, s.events_per_page) && s.events_per_page > 0;
            break;
        case kPaceUs:
            ok = number(1000000, s.pace_us);
            break;
        }
        if (!ok) {
            fprintf(stderr, "sentrel-demo: bad value for %s: '%s'\n", option_name(code).c_str(), v);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "sentrel-demo: unexpected argument '%s' (see --help)\n", argv[optind]);
        return 2;
    }
    return -1;
}

void set_option(std::vector<std::pair<std::string, std::string>> &opts, const std::string &k,
                const std::string &v) {
    for (auto it = opts.begin(); it != opts.end(); ++it)
        if (it->first == k) {
            if (v.empty())
                opts.erase(it);
            else
                it->second = v;
            return;
        }
    if (!v.empty())
        opts.emplace_back(k, v);
}

const std::string *find_option(const std::vector<std::pair<std::string, std::string>> &opts,
                               const char *k) {
    for (auto &kv : opts)
        if (kv.first == k)
            return &kv.second;
    return nullptr;
}

// What goes into each data page, worked out from sizes alone: which events are drawn
// (whole ones go into the page at once, extended ones queue), and which pieces of the
// extended event in progress follow (its start record, then chunks). One extended event
// is in progress at a time, so it leaves, reassembled, after the whole events of the page
// that carries its last chunk. Being a plain value, a copy can be run ahead to find out
// when an event will leave.
class PagePlanner {
  public:
    struct Page {
        std::vector<std::pair<uint64_t, bool>> drawn;    // event number, extended; in order
        size_t whole = 0;                                // whole events among them
        std::vector<std::pair<uint64_t, size_t>> pieces; // extended event, chunk offset
                                                         // (SIZE_MAX: its start record)
        bool completes = false; // the extended event of the pieces is complete with them
    };

    PagePlanner(const Settings &s, size_t extended_payload)
        : s_(s), extended_payload_(extended_payload) {}

    bool done() const { return next_event_ >= s_.events && waiting_.empty(); }

    Page next() {
        Page page;
        while (next_event_ < s_.events && page.whole < s_.events_per_page && waiting_.size() < 4) {
            const bool extended =
                s_.extended_every && next_event_ % s_.extended_every == s_.extended_every - 1;
            page.drawn.emplace_back(next_event_, extended);
            if (extended)
                waiting_.push_back({next_event_, 0, false});
            else
                ++page.whole;
            ++next_event_;
        }
        if (waiting_.empty())
            return page;
        Pending &f = waiting_.front();
        if (!f.started) {
            page.pieces.emplace_back(f.event, SIZE_MAX);
            f.started = true;
        }
        for (size_t budget = s_.chunks_per_page; budget > 0 && f.sent < extended_payload_;
             --budget) {
            page.pieces.emplace_back(f.event, f.sent);
            f.sent += std::min<size_t>(s_.chunk_size, extended_payload_ - f.sent);
        }
        if (f.sent == extended_payload_) {
            page.completes = true;
            waiting_.pop_front();
        }
        return page;
    }

    // Whole events placed in the pages after the last one planned, up to and including the
    // page that completes the extended event in progress (which that page did not
    // complete): they leave before it.
    uint64_t whole_before_completion() const {
        if (waiting_.empty())
            return 0;
        PagePlanner ahead = *this;
        uint64_t whole = 0;
        for (;;) {
            Page page = ahead.next();
            whole += page.whole;
            if (page.completes)
                return whole;
        }
    }

  private:
    struct Pending {
        uint64_t event;
        size_t sent;
        bool started;
    };
    Settings s_;
    size_t extended_payload_;
    uint64_t next_event_ = 0;
    std::deque<Pending> waiting_;
};

// An extended event on its way: the start record has gone out, chunks follow.
struct InFlight {
    uint64_t number = 0; // the planner's event number
    FlowEvent event;
    uint32_t id = 0;
};

struct Totals {
    uint64_t pages = 0, refused_pages = 0;
    uint64_t whole = 0, extended = 0, chunks = 0;
    uint64_t records = 0, digest = 0, expected_packets = 0, payload_bytes = 0;
    uint64_t flow_packets = 0, flow_bytes = 0; // what the flow records count
};

} // namespace

int main(int argc, char **argv) {
    Settings s;
    if (int status = parse_args(argc, argv, s); status >= 0)
        return status;
    if (s.plugin.empty())
        s.plugin = demo::default_plugin_path();

    // The plug-in logs nothing unless asked; show its warnings and errors by default.
    setenv("VEM_API_LOG_LEVEL", "4", 0);
    demo::PluginHost host;
    std::string error;
    if (!host.load(s.plugin, error)) {
        fprintf(stderr, "sentrel-demo: cannot load %s: %s\n", s.plugin.c_str(), error.c_str());
        return 2;
    }
    demo::FlowSynth synth;
    if (!synth.init(host, error)) {
        fprintf(stderr, "sentrel-demo: %s\n", error.c_str());
        return 2;
    }

    // Options: defaults, then --collector, then every --option in order.
    std::vector<std::pair<std::string, std::string>> options = {
        {"netflow-collector-addr", "127.0.0.1"},
        {"netflow-collector-port", ""},
        {"netflow-max-packet-size", "1400"}};
    if (!s.collector.empty()) {
        size_t colon = s.collector.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == s.collector.size()) {
            fprintf(stderr, "sentrel-demo: --collector wants HOST:PORT\n");
            return 2;
        }
        std::string h = s.collector.substr(0, colon);
        if (h.size() > 2 && h.front() == '[' && h.back() == ']')
            h = h.substr(1, h.size() - 2);
        options[0].second = h;
        options[1].second = s.collector.substr(colon + 1);
    }
    bool builtin = s.collector.empty();
    for (auto &kv : s.options) {
        if (kv.first == "netflow-collector-addr" || kv.first == "netflow-collector-port")
            builtin = false;
        set_option(options, kv.first, kv.second);
    }
    if (s.pace_us < 0)
        s.pace_us = builtin ? 0 : 100;

    uint32_t max_packet = 0;
    if (const std::string *m = find_option(options, "netflow-max-packet-size"))
        max_packet = static_cast<uint32_t>(strtoul(m->c_str(), nullptr, 0));

    demo::LoopbackCollector collector;
    if (builtin) {
        if (!collector.start(max_packet, error)) {
            fprintf(stderr, "sentrel-demo: built-in collector: %s\n", error.c_str());
            return 2;
        }
        set_option(options, "netflow-collector-port", std::to_string(collector.port()));
    }
    std::vector<std::pair<std::string, std::string>> given;
    for (auto &kv : options)
        if (!kv.second.empty() || kv.first != "netflow-collector-port")
            given.push_back(kv);

    void *exporter = host.create_exporter(given);
    if (!exporter) {
        fprintf(stderr, "sentrel-demo: the plug-in created no exporter (see its log above; "
                        "VEM_API_LOG_LEVEL=7 shows all)\n");
        return 2;
    }
    std::string kept;
    for (auto &kv : host.exporter_options(exporter))
        kept += " " + kv.first + "=" + kv.second;

    demo::TypeRegistry types;
    const size_t whole_record =
        VEM_OPAQUE_EVENT_HEADER_SIZE + size_t{synth.payload_size(s.records)};
    const size_t chunk_record = VEM_OPAQUE_EVENT_HEADER_SIZE + std::max<size_t>(s.chunk_size, 64);
    const size_t sample_record = 48;
    types.define(demo::TypeRegistry::kWholeEvents, "opaque_event_netflow", whole_record);
    types.define(demo::TypeRegistry::kChunks, "opaque_event_netflow_ext", chunk_record);
    types.define(demo::TypeRegistry::kInterfaceSamples, "interface_counters", sample_record);
    vem_type_def_lookup_t lookup = types.lookup();

    demo::PageWriter page("sentrel-demo", "netflow");
    Totals t;
    PagePlanner planner(s, synth.payload_size(s.extended_records));
    std::deque<InFlight> waiting;
    // Export packets carry the number of packets that left before them, as a real host
    // numbers them: an extended event is numbered by when its last chunk goes out.
    uint32_t left = 0, next_id = 1;
    // Packets in flight before the host waits for the collector: what its queue holds.
    const uint64_t window = collector.queue_packets();
    auto started = Clock::now();
    auto last_progress = started;
    bool stalled = false;
    auto count_event = [&](const FlowEvent &e) {
        t.records += e.records;
        t.digest += e.digest;
        t.expected_packets += synth.packets_for(e.records, max_packet);
        t.payload_bytes += e.payload.size();
        t.flow_packets += e.flow_packets;
        t.flow_bytes += e.flow_bytes;
    };

    while (!planner.done() && !stalled) {
        const PagePlanner::Page plan = planner.next();
        page.begin();
        page.schemas(32);

        // Whole events, each one complete in one record and numbered as it leaves.
        std::vector<FlowEvent> whole;
        for (const auto &[number, extended] : plan.drawn) {
            if (extended) {
                InFlight f;
                f.number = number;
                f.event = synth.next(s.extended_records, 0);
                f.id = next_id++;
                waiting.push_back(std::move(f));
            } else {
                whole.push_back(synth.next(s.records, left++));
            }
        }
        if (!whole.empty()) {
            page.events_block(demo::TypeRegistry::kWholeEvents, static_cast<uint8_t>(whole.size()));
            for (auto &e : whole) {
                page.opaque(whole_record, VEM_OPAQUE_EVENT_WHOLE, 0, 0, kNetflowApp, e.value1,
                            e.payload.data(), static_cast<uint32_t>(e.payload.size()));
                t.whole++;
                count_event(e);
            }
        }

        // Host records that are not opaque events: the exporter skips the block.
        page.events_block(demo::TypeRegistry::kInterfaceSamples, 2);
        page.plain_record(sample_record, t.pages);
        page.plain_record(sample_record, t.pages + 1);

        // Extended events: a start record with meta pairs, then chunks over later pages.
        if (!plan.pieces.empty()) {
            InFlight &f = waiting.front(); // the planner works on the oldest one
            page.events_block(demo::TypeRegistry::kChunks,
                              static_cast<uint8_t>(plan.pieces.size()));
            for (const auto &[number, offset] : plan.pieces) {
                Bytes &payload = f.event.payload;
                if (offset == SIZE_MAX) {
                    // The whole events of the pages until its last chunk leave before it.
                    const uint64_t before = plan.completes ? 0 : planner.whole_before_completion();
                    demo::FlowSynth::set_sequence(f.event, left + static_cast<uint32_t>(before));
                    std::string meta = "producer=sentrel-demo";
                    meta.push_back('\0');
                    meta += "event=" + std::to_string(f.id);
                    meta.push_back('\0');
                    page.opaque(chunk_record, VEM_OPAQUE_EVENT_EXTENDED,
                                static_cast<uint32_t>(payload.size()), f.id, kNetflowApp,
                                f.event.value1, reinterpret_cast<const uint8_t *>(meta.data()),
                                static_cast<uint32_t>(meta.size()));
                    continue;
                }
                uint32_t n =
                    static_cast<uint32_t>(std::min<size_t>(s.chunk_size, payload.size() - offset));
                page.opaque(chunk_record, VEM_OPAQUE_EVENT_CHUNK, static_cast<uint32_t>(offset),
                            f.id, kNetflowApp, 0, payload.data() + offset, n);
                t.chunks++;
            }
            if (plan.completes) {
                t.extended++;
                ++left;
                count_event(f.event);
                waiting.pop_front();
            }
        }

        t.pages++;
        if (!host.api()->process_data_page(exporter, page.finish(), &lookup))
            t.refused_pages++;

        if (builtin) {
            // Loopback UDP drops what the receiver has no room for: stay a window ahead.
            auto waited = Clock::now();
            uint64_t seen = collector.packets();
            while (t.expected_packets > collector.packets() + window) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (collector.packets() != seen) {
                    seen = collector.packets();
                    waited = Clock::now();
                } else if (Clock::now() - waited > std::chrono::seconds(10)) {
                    stalled = true; // datagrams were lost; the verdict will say so
                    break;
                }
            }
        } else if (s.pace_us > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(s.pace_us));
        }
        auto now = Clock::now();
        if (now - last_progress > std::chrono::seconds(1)) {
            last_progress = now;
            printf("progress: %" PRIu64 " pages, %" PRIu64 " of %" PRIu64 " events, %" PRIu64
                   " records%s\n",
                   t.pages, t.whole + t.extended, s.events, t.records,
                   builtin
                       ? (", " + std::to_string(collector.packets()) + " packets received").c_str()
                       : "");
            fflush(stdout);
        }
    }
    double fed_seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // Let the collector drain its socket (watchdog only: it stops once nothing moves).
    if (builtin) {
        auto quiet_since = Clock::now();
        uint64_t seen = collector.records();
        while (collector.records() < t.records &&
               Clock::now() - quiet_since < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (collector.records() != seen) {
                seen = collector.records();
                quiet_since = Clock::now();
            }
        }
        collector.stop();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    host.api()->destroy(exporter);

    const demo::CollectorTally &c = collector.tally();
    uint64_t packets = builtin ? c.packets : t.expected_packets;
    printf("sentrel-demo summary\n");
    printf("  plug-in            %s (%s: %s)\n", s.plugin.c_str(), host.api()->name,
           host.api()->description);
    printf("  exporter options  %s\n", kept.c_str());
    printf("  pages              %" PRIu64 " (%" PRIu64 " refused)\n", t.pages, t.refused_pages);
    printf("  events             %" PRIu64 " (%" PRIu64 " whole, %" PRIu64 " extended in %" PRIu64
           " chunks)\n",
           t.whole + t.extended, t.whole, t.extended, t.chunks);
    printf("  packets            %" PRIu64 "%s (expected %" PRIu64 ")\n", packets,
           builtin ? " received" : " sent", t.expected_packets);
    printf("  records            %" PRIu64 "%s\n", builtin ? c.records : t.records,
           builtin ? (" received of " + std::to_string(t.records)).c_str() : "");
    printf("  bytes              %" PRIu64 "%s\n", builtin ? c.bytes : t.payload_bytes,
           builtin ? " received" : " of event payload");
    // What the flow records count, as a collector's statistics show them (nfdump -I).
    printf("  flow totals        %" PRIu64 " flows, %" PRIu64 " packets, %" PRIu64 " bytes\n",
           t.records, t.flow_packets, t.flow_bytes);
    printf("  time               %.3f s feeding, %.3f s in all\n", fed_seconds, seconds);
    printf("  packets/s          %.0f\n", seconds > 0 ? packets / seconds : 0.0);

    bool pages_ok = t.refused_pages == 0 && !stalled;
    if (!builtin) {
        printf("  collector verdict  delivery not checked (external collector %s; compare its "
               "flow totals); %s\n",
               (given[0].second + ":" + given[1].second).c_str(),
               pages_ok ? "every page accepted" : "pages refused");
        return pages_ok ? 0 : 1;
    }
    std::vector<std::string> wrong;
    if (!pages_ok)
        wrong.push_back(stalled ? "the collector stopped receiving" : "pages refused");
    if (c.records != t.records)
        wrong.push_back(std::to_string(c.records) + " of " + std::to_string(t.records) +
                        " records arrived");
    else if (c.digest != t.digest)
        wrong.push_back("record contents differ");
    if (c.packets != t.expected_packets)
        wrong.push_back(std::to_string(c.packets) + " packets instead of " +
                        std::to_string(t.expected_packets));
    if (c.malformed || c.count_mismatches || c.unknown_template)
        wrong.push_back("undecodable packets: " + c.first_problem);
    if (c.oversized || c.unaligned)
        wrong.push_back("packet sizes: " + c.first_problem);
    // Coverage and order apart: numbers that never came, and packets that came after a
    // later one.
    if (c.missing)
        wrong.push_back("gaps: " + std::to_string(c.missing) + " sequence numbers missing in " +
                        std::to_string(c.first_sequence) + ".." + std::to_string(c.last_sequence));
    if (c.reordered)
        wrong.push_back("reorderings: " + std::to_string(c.reordered) +
                        " packets after a later one (first: " + c.first_reordering + ")");
    if (c.duplicate_sequences)
        wrong.push_back(std::to_string(c.duplicate_sequences) + " sequence numbers repeated");
    if (c.packets && c.first_sequence != 0)
        wrong.push_back("sequence numbers start at " + std::to_string(c.first_sequence) +
                        ", not 0");
    if (wrong.empty() && c.packets == 0) {
        printf("  collector verdict  correct: nothing to send and nothing received\n");
        return 0;
    }
    if (wrong.empty()) {
        printf("  collector verdict  correct: every record once, Counts match, sequence %" PRIu32
               "..%" PRIu32 " in order without gaps\n",
               c.first_sequence, c.last_sequence);
        return 0;
    }
    printf("  collector verdict  WRONG:");
    for (auto &w : wrong)
        printf(" %s;", w.c_str());
    printf("\n");
    return 1;
}
