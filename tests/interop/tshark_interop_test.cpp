// tshark's NetFlow dissector reads the exporter's packets off the loopback interface:
// no malformed packet, no expert warning (it also checks sequence numbers per
// observation domain), and every flow with its field values.
#include <map>
#include <set>
#include <sstream>

#include "interop_traffic.h"
#include "process.h"

namespace {

using interop::Child;

// std::getline drops a final empty field, so one is added back. "a|" gives {"a", ""}, while an
// empty string gives no fields. This keeps the column count right when the last columns are empty.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::stringstream in(s);
    while (std::getline(in, item, sep))
        out.push_back(item);
    if (!s.empty() && s.back() == sep)
        out.push_back("");
    return out;
}

// Two lowercase hex digits per byte, high nibble first. For example, 'A' (0x41) gives "41". This
// is the form the test compares against the udp.payload column.
std::string hex(const std::string &s) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Sent to loopback at the sink's port, the marker both passes the capture filter on lo and is
// taken by the sink.
void send_marker(uint16_t port, const std::string &text) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
}

// The order matches the -e field order given to tshark, and kColumns (11) is the column count
// every output line must have.
enum Column {
    kFrame,
    kCount,
    kSequence,
    kSourceId,
    kSrcAddr,
    kOctets,
    kPackets,
    kSrcPort,
    kMalformed,
    kExpert,
    kPayload,
    kColumns
};

TEST(TsharkInterop, DissectorDecodesEveryPacketCleanly) {
    std::string tshark = interop::find_program("tshark");
    ASSERT_FALSE(tshark.empty()) << "tshark missing: tools/install-deps.sh installs it";
    nftest::Plugin plugin;
    ASSERT_NE(plugin.api(), nullptr);

    nftest::Collector sink; // takes the datagrams, so the port is never unreachable
    std::string port = sink.port_text();
    interop::TempDir dir;
    std::string log = dir.path() + "/tshark.log";
    Child capture;
    // The tshark options work as follows. -l flushes each line, -n skips name resolution, -f
    // limits the capture to datagrams for the sink port, and -d decodes that port as cflow. The
    // final true pipes standard output to read_line, while standard error goes to the log.
    ASSERT_TRUE(capture.start({tshark,
                               "-i",
                               "lo",
                               "-l",
                               "-n",
                               "-f",
                               "udp dst port " + port,
                               "-d",
                               "udp.port==" + port + ",cflow",
                               "-T",
                               "fields",
                               "-E",
                               "separator=|",
                               "-e",
                               "frame.number",
                               "-e",
                               "cflow.count",
                               "-e",
                               "cflow.sequence",
                               "-e",
                               "cflow.source_id",
                               "-e",
                               "cflow.srcaddr",
                               "-e",
                               "cflow.octets",
                               "-e",
                               "cflow.packets",
                               "-e",
                               "cflow.srcport",
                               "-e",
                               "_ws.malformed",
                               "-e",
                               "_ws.expert.message",
                               "-e",
                               "udp.payload"},
                              log, true));

    // The capture runs once a probe shows up in its output.
    const std::string probe = hex("sentrel-probe"), end = hex("sentrel-end");
    std::string line;
    bool capturing = false;
    // Capturing starts some time after spawning. Each round sends a probe and reads lines until a
    // read waits 100 ms, so up to 300 probes are sent before giving up.
    for (int i = 0; i < 300 && !capturing; ++i) {
        send_marker(sink.port(), "sentrel-probe");
        while (!capturing && capture.read_line(line, 100))
            capturing = line.find(probe) != std::string::npos;
    }
    ASSERT_TRUE(capturing) << interop::read_file(log);

    ASSERT_TRUE(interop::send_traffic(plugin, sink.port()));
    send_marker(sink.port(), "sentrel-end");

    std::vector<std::vector<std::string>> packets;
    bool ended = false;
    // read_line returns false at end of output or after the hang limit, which leaves ended false.
    while (!ended && capture.read_line(line, testhost::hang_limit_ms())) {
        auto cols = split(line, '|');
        ASSERT_EQ(cols.size(), static_cast<size_t>(kColumns)) << line;
        // Probes sent during the startup loop can still arrive after capturing was seen, so they
        // are skipped rather than counted as packets.
        if (cols[kPayload] == probe)
            continue;
        if (cols[kPayload] == end) {
            ended = true;
            continue;
        }
        packets.push_back(cols);
    }
    ASSERT_TRUE(ended) << "the end marker never showed up";
    capture.signal(SIGTERM);
    capture.wait();

    std::map<std::string, uint32_t> by_source;
    for (uint32_t i = 0; i < 2000; ++i)
        if (interop::is_sent_flow(i))
            by_source[interop::flow(i).src_text()] = i;
    std::set<std::string> seen;
    // Each key is a source id column value, holding that domain's sequence numbers in capture
    // order.
    std::map<std::string, std::vector<uint32_t>> sequences; // per source id
    EXPECT_EQ(packets.size(), interop::total_packets());
    for (auto &p : packets) {
        SCOPED_TRACE("frame " + p[kFrame]);
        EXPECT_EQ(p[kMalformed], "");
        EXPECT_EQ(p[kExpert], "");
        // Multi-valued fields list one value per record, separated by commas. Index k therefore
        // lines up the fields of one record.
        auto sources = split(p[kSrcAddr], ','), octets = split(p[kOctets], ','),
             pkts = split(p[kPackets], ','), ports = split(p[kSrcPort], ',');
        // The packet's count must be one more than its decoded source addresses. For example,
        // count 5 goes with 4 addresses.
        ASSERT_EQ(std::stoul(p[kCount]), sources.size() + 1);
        ASSERT_EQ(octets.size(), sources.size());
        ASSERT_EQ(pkts.size(), sources.size());
        ASSERT_EQ(ports.size(), sources.size());
        for (size_t k = 0; k < sources.size(); ++k) {
            ASSERT_TRUE(by_source.count(sources[k])) << sources[k];
            // insert reports false when the address was already seen, i.e. the flow appeared in
            // two packets.
            EXPECT_TRUE(seen.insert(sources[k]).second) << sources[k] << " twice";
            interop::Flow f = interop::flow(by_source[sources[k]]);
            EXPECT_EQ(std::stoul(octets[k]), f.bytes);
            EXPECT_EQ(std::stoul(pkts[k]), f.packets);
            EXPECT_EQ(std::stoul(ports[k]), f.src_port);
        }
        sequences[p[kSourceId]].push_back(static_cast<uint32_t>(std::stoul(p[kSequence])));
    }
    EXPECT_EQ(seen.size(), interop::total_flows());
    // Exactly two source ids must appear.
    ASSERT_EQ(sequences.size(), 2u);
    // Within each domain, the k-th captured packet must carry sequence k, counting from 0 with no
    // gaps or reordering.
    for (auto &[domain, seqs] : sequences)
        for (size_t k = 0; k < seqs.size(); ++k)
            EXPECT_EQ(seqs[k], k) << "domain " << domain;
}

} // namespace
