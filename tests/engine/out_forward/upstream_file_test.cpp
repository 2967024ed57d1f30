// The Upstream file: what a good file yields, each fault with its line and reason, the
// bounds of reading it, and a node's settings over the output's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "engine/plugins/out_forward/forward_messages.h"
#include "engine/plugins/out_forward/upstream_file.h"
#include "tests/fixture/temp_path.h"

namespace {

using fwd::Upstream;

// "[UPSTREAM]" with a name, then the given text.
std::string with_upstream(const std::string &rest) {
    return "[UPSTREAM]\n    name tier\n" + rest;
}

// Always four lines: [NODE] plus name, host and port, with `extra` after them. The line arithmetic
// in the tests relies on this.
std::string node(const std::string &name, const std::string &extra = "") {
    return "[NODE]\n    name " + name + "\n    host 127.0.0.1\n    port 24224\n" + extra;
}

// A byte order mark, CRLF endings, tabs, any case in sections and keys, spaces inside brackets,
// and trailing spaces on values must all be accepted. Inner spaces in a value are kept.
TEST(UpstreamFile, ReadsEveryKeyInAnyCaseWithCommentsAndCrlf) {
    const std::string text = "\xEF\xBB\xBF# the aggregation tier, after a byte order mark\r\n"
                             "\r\n"
                             "[upstream]\r\n"
                             "\tName   tier-a\r\n"
                             "[NODE]\r\n"
                             "    NAME agg-1\r\n"
                             "    host   agg1.example   \r\n"
                             "    Port 24224\r\n"
                             "    weight 100\r\n"
                             "  # a comment inside a section\n"
                             "[ Node ]\n"
                             "    name agg 2\n"
                             "    host 10.0.0.2\n"
                             "    port 24225\n"
                             "    STANDBY On\n"
                             "    Shared_Key a secret with spaces\n"
                             "    self_hostname sender-1\n"
                             "    username u\n"
                             "    PASSWORD p\n"
                             "    TLS on\n"
                             "    tls.Verify off\n"
                             "    tls.ca_file /etc/ca.pem\n"
                             "    tls.crt_file /etc/crt.pem\n"
                             "    tls.key_file /etc/key.pem\n"
                             "    tls.vhost agg.example"; // no newline at the end
    Upstream up;
    std::string error;
    ASSERT_TRUE(fwd::parse_upstream(text, "up.conf", &up, &error)) << error;
    EXPECT_EQ(up.name, "tier-a");
    ASSERT_EQ(up.nodes.size(), 2u);

    const fwd::UpstreamNode &a = up.nodes[0];
    EXPECT_EQ(a.name, "agg-1");
    EXPECT_EQ(a.host, "agg1.example");
    EXPECT_EQ(a.port, "24224");
    EXPECT_EQ(a.weight, 100);
    EXPECT_FALSE(a.standby);
    EXPECT_TRUE(a.keys.empty());
    // The [NODE] line: comment 1, blank 2, [upstream] 3, Name 4, [NODE] 5.
    EXPECT_EQ(a.line, 5);

    const fwd::UpstreamNode &b = up.nodes[1];
    EXPECT_EQ(b.name, "agg 2");
    // Weight is 1 when not given.
    EXPECT_EQ(b.weight, 1);
    EXPECT_TRUE(b.standby);
    EXPECT_EQ(b.line, 11);
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"Shared_Key", "a secret with spaces"},
        {"self_hostname", "sender-1"},
        {"username", "u"},
        {"PASSWORD", "p"},
        {"TLS", "on"},
        {"tls.Verify", "off"},
        {"tls.ca_file", "/etc/ca.pem"},
        {"tls.crt_file", "/etc/crt.pem"},
        {"tls.key_file", "/etc/key.pem"},
        {"tls.vhost", "agg.example"},
    };
    // Keys other than name, host, port, weight and standby are kept as written, spelling and order
    // included, for node_config to apply.
    EXPECT_EQ(b.keys, keys);
}

struct FaultCase {
    const char *what;
    std::string text;
    const char *fault; // "line N: reason"
};

TEST(UpstreamFile, RefusesEachFaultNamingItsLine) {
    const std::string n1 = node("a");
    const FaultCase cases[] = {
        {"empty file", "", "line 0: no [UPSTREAM] section"},
        {"only comments", "# nothing\n\n", "line 0: no [UPSTREAM] section"},
        {"nodes without [UPSTREAM]", n1, "line 0: no [UPSTREAM] section"},
        {"no node", with_upstream(""), "line 0: no [NODE] section"},
        {"[UPSTREAM] without name", "[UPSTREAM]\n" + n1, "line 1: [UPSTREAM] has no name"},
        {"second [UPSTREAM]", with_upstream(n1 + "[UPSTREAM]\nname b\n"),
         "line 7: a second [UPSTREAM] section"},
        {"unknown section", with_upstream("[SERVER]\n"), "line 3: unknown section '[SERVER]'"},
        {"unclosed section", with_upstream("[NODE\n"),
         "line 3: a section line is [UPSTREAM] or [NODE]"},
        {"key before a section", "name x\n[UPSTREAM]\n", "line 1: key 'name' before any section"},
        {"key without value", with_upstream("[NODE]\n  name a\n  host \t\n"),
         "line 5: key 'host' has no value"},
        {"key repeated in any case", with_upstream(n1 + "  Port 24225\n"),
         "line 7: key 'Port' given twice in one section"},
        {"unknown key in [UPSTREAM]", "[UPSTREAM]\nname t\nbalance rr\n",
         "line 3: unknown key 'balance'"},
        {"output-only key in a node", with_upstream(node("a", "  Require_ack_response on\n")),
         "line 7: unknown key 'Require_ack_response'"},
        {"Upstream inside a node", with_upstream(node("a", "  upstream other.conf\n")),
         "line 7: unknown key 'upstream'"},
        {"node without name", with_upstream("[NODE]\nhost h\nport 1\n" + n1),
         "line 3: node has no name"},
        {"node without host", with_upstream("[NODE]\nname a\nport 1\n"),
         "line 3: node has no host"},
        {"last node without port", with_upstream(n1 + "[NODE]\nname b\nhost h\n"),
         "line 7: node has no port"},
        {"port 0", with_upstream("[NODE]\nname a\nhost h\nport 0\n"),
         "line 6: invalid value 'port' = '0': " FWD_MSG_BAD_PORT},
        {"port 65536", with_upstream("[NODE]\nname a\nhost h\nport 65536\n"),
         "line 6: invalid value 'port' = '65536': " FWD_MSG_BAD_PORT},
        {"port with a comment after it", with_upstream("[NODE]\nname a\nhost h\nport 1 # x\n"),
         "line 6: invalid value 'port' = '1 # x': " FWD_MSG_BAD_PORT},
        {"tls maybe", with_upstream(node("a", "  tls maybe\n")),
         "line 7: invalid value 'tls' = 'maybe'"},
        {"weight 0", with_upstream(node("a", "  weight 0\n")),
         "line 7: weight is a whole number from 1 to 100"},
        {"weight 101", with_upstream(node("a", "  weight 101\n")),
         "line 7: weight is a whole number from 1 to 100"},
        {"weight +5", with_upstream(node("a", "  weight +5\n")),
         "line 7: weight is a whole number from 1 to 100"},
        {"weight 1.5", with_upstream(node("a", "  weight 1.5\n")),
         "line 7: weight is a whole number from 1 to 100"},
        {"standby maybe", with_upstream(node("a", "  standby maybe\n")),
         "line 7: standby is on or off"},
        {"two nodes with one name", with_upstream(n1 + node("b") + node("a")),
         "line 11: two nodes named 'a' (the first at line 3)"},
        {"NUL byte", with_upstream(std::string("[NODE]\nname a\0b\n", 16)),
         "line 4: a NUL byte in the line"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.what);
        Upstream up;
        std::string error;
        EXPECT_FALSE(fwd::parse_upstream(c.text, "/etc/up.conf", &up, &error));
        EXPECT_EQ(error, std::string("upstream file '/etc/up.conf' ") + c.fault);
    }
}

// 64 nodes load. A 65th is refused at its own [NODE] line.
TEST(UpstreamFile, HoldsAtMostSixtyFourNodes) {
    std::string text = with_upstream("");
    for (size_t i = 0; i < fwd::kMaxUpstreamNodes; ++i)
        text += node("n" + std::to_string(i));
    Upstream up;
    std::string error;
    ASSERT_TRUE(fwd::parse_upstream(text, "u", &up, &error)) << error;
    EXPECT_EQ(up.nodes.size(), fwd::kMaxUpstreamNodes);

    // Two upstream lines and 64 nodes of four lines each put the extra node at 3 + 4 * 64 = 259.
    const int next_line = 3 + 4 * static_cast<int>(fwd::kMaxUpstreamNodes);
    EXPECT_FALSE(fwd::parse_upstream(text + node("one-more"), "u", &up, &error));
    EXPECT_EQ(error,
              "upstream file 'u' line " + std::to_string(next_line) + ": more than 64 nodes");
}

// Binary mode writes the bytes unchanged, so the size bound is exact.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(UpstreamFile, LoadsAFileWithinItsBoundsOnly) {
    testhost::TempDir dir;
    const std::string good = dir.file("good.conf");
    const std::string text = with_upstream(node("a") + node("b", "  weight 3\n"));
    write_file(good, text);
    Upstream up;
    std::string error;
    ASSERT_TRUE(fwd::load_upstream(good, &up, &error)) << error;
    ASSERT_EQ(up.nodes.size(), 2u);
    EXPECT_EQ(up.nodes[1].weight, 3);

    // Padded with comment lines to the bound exactly, it still loads; one byte more does not.
    const std::string full = dir.file("full.conf");
    // The '#' starts a line because the text ends in a newline. The padding is therefore one
    // comment line, filled with 'x' to exactly kMaxUpstreamFileBytes.
    std::string padded = text + "#";
    padded += std::string(fwd::kMaxUpstreamFileBytes - padded.size(), 'x');
    write_file(full, padded);
    EXPECT_TRUE(fwd::load_upstream(full, &up, &error)) << error;
    write_file(full, padded + "x");
    EXPECT_FALSE(fwd::load_upstream(full, &up, &error));
    EXPECT_EQ(error, "upstream file '" + full + "' line 0: the file is larger than 1 MiB");

    struct Unreadable {
        const char *what;
        std::string path;
        const char *reason;
    };
    const std::string fifo = dir.file("fifo");
    // A FIFO has no writer, so reading it would block. It must be refused as not a regular file
    // before any read.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Unreadable cases[] = {
        {"missing", dir.file("missing.conf"), "cannot read the file: No such file or directory"},
        {"a directory", dir.path(), "cannot read the file: not a regular file"},
        {"a FIFO, without waiting for a writer", fifo, "cannot read the file: not a regular file"},
    };
    for (const Unreadable &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(fwd::load_upstream(c.path, &up, &error));
        EXPECT_EQ(error, "upstream file '" + c.path + "' line 0: " + c.reason);
    }
}

// A node's keys replace the output's values for that node alone, and keys are matched whatever
// their case.
TEST(UpstreamFile, NodeSettingsOverrideTheOutputsForThatNodeOnly) {
    fwd::ForwardConfig base;
    base.host = "127.0.0.1";
    base.port = "24224";
    base.tag = "app";
    base.require_ack = true;
    base.shared_key = "output-key";
    base.self_hostname = "sender";
    base.tls_verify = true;
    base.upstream = "/etc/up.conf";

    Upstream up;
    std::string error;
    ASSERT_TRUE(fwd::parse_upstream(with_upstream("[NODE]\nname a\nhost 10.0.0.9\nport 5170\n"
                                                  "SHARED_KEY node-key\ntls ON\ntls.verify off\n" +
                                                  node("b")),
                                    base.upstream, &up, &error))
        << error;

    fwd::ForwardConfig a;
    ASSERT_TRUE(fwd::node_config(base, up.nodes[0], &a, &error)) << error;
    // peer() joins the node's host and port with a colon.
    EXPECT_EQ(a.peer(), "10.0.0.9:5170");
    EXPECT_EQ(a.shared_key, "node-key");
    EXPECT_TRUE(a.tls);
    EXPECT_FALSE(a.tls_verify);
    // What the node does not set stays the output's.
    EXPECT_EQ(a.tag, "app");
    EXPECT_TRUE(a.require_ack);
    EXPECT_EQ(a.self_hostname, "sender");

    // Node b sets nothing, so it keeps the output's key and TLS settings.
    fwd::ForwardConfig b;
    ASSERT_TRUE(fwd::node_config(base, up.nodes[1], &b, &error)) << error;
    EXPECT_EQ(b.shared_key, "output-key");
    EXPECT_FALSE(b.tls);
    EXPECT_TRUE(b.tls_verify);
}

// The error names the output's upstream path and the node's [NODE] line, not the name passed to
// parse_upstream.
TEST(UpstreamFile, NodeCertificateNeedsItsKeyFromTheNodeOrTheOutput) {
    Upstream up;
    std::string error;
    ASSERT_TRUE(
        fwd::parse_upstream(with_upstream(node("a", "  tls.crt_file /c.pem\n")), "u", &up, &error))
        << error;
    fwd::ForwardConfig base;
    base.upstream = "/etc/up.conf";
    fwd::ForwardConfig out;
    EXPECT_FALSE(fwd::node_config(base, up.nodes[0], &out, &error));
    EXPECT_EQ(error, "upstream file '/etc/up.conf' line 3: " FWD_MSG_CRT_WITHOUT_KEY);

    // A key set on the output completes the node's certificate, and the node's own file is kept.
    base.tls_key_file = "/k.pem";
    ASSERT_TRUE(fwd::node_config(base, up.nodes[0], &out, &error)) << error;
    EXPECT_EQ(out.tls_crt_file, "/c.pem");
    EXPECT_EQ(out.tls_key_file, "/k.pem");
}

} // namespace
