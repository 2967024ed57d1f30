// The Upstream file: the receivers (nodes) one forward output spreads its chunks over, in
// the engine's classic configuration format:
//
//   [UPSTREAM]
//       name  aggregators
//   [NODE]
//       name   agg-1
//       host   10.0.0.1
//       port   24224
//       weight 2
//   [NODE]
//       name       agg-2
//       host       10.0.0.2
//       port       24224
//       standby    on
//       shared_key other-secret
//
// Sections and keys are case-insensitive; a line is "key value" (the value runs to the
// end of the line), '#' starts a comment line. A node has name, host and port, optionally
// weight (1-100, default 1), standby (on/off) and the output's own connection keys
// (shared_key, tls, tls.verify, ...), which override the output's values for that node.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/plugins/out_forward/forward_config.h"

namespace fwd {

// Bounds of the file: its size, its nodes, a node's weight.
constexpr size_t kMaxUpstreamFileBytes = 1024 * 1024;
constexpr size_t kMaxUpstreamNodes = 64;
constexpr long long kMaxNodeWeight = 100;

struct UpstreamNode {
    std::string name;
    std::string host;
    std::string port;
    long long weight = 1;
    bool standby = false;
    // The node's own values of the output's keys, in file order, each already checked
    // against the output's property table.
    std::vector<std::pair<std::string, std::string>> keys;
    int line = 0; // the line of its [NODE]
};

struct Upstream {
    std::string name; // the [UPSTREAM] section's name
    std::vector<UpstreamNode> nodes;
};

// Parses the file's text. False with *error "upstream file 'PATH' line N: reason" (N 0
// when the fault is of the file as a whole, such as no node at all).
bool parse_upstream(std::string_view text, const std::string &path, Upstream *out,
                    std::string *error);
// Reads the file (at most kMaxUpstreamFileBytes) and parses it; an unreadable or larger
// file fails alike, with line 0.
bool load_upstream(const std::string &path, Upstream *out, std::string *error);
// One node's settings: base (the output's, complete) with the node's host, port and keys,
// checked as load_forward_config checks the output's. The error names base.upstream and
// the node's line.
bool node_config(const ForwardConfig &base, const UpstreamNode &node, ForwardConfig *out,
                 std::string *error);

} // namespace fwd
