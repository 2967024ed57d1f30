// Upstream files for the forward output's tests, written from a list of nodes.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fwdtest {

struct UpstreamEntry {
    std::string name, host, port;
    int weight = 0; // 0: no weight line (the default, 1)
    bool standby = false;
    std::vector<std::pair<std::string, std::string>> keys; // further node keys, in order
};

// The file's text: one [UPSTREAM] named `name`, then a [NODE] per entry.
inline std::string upstream_text(const std::string &name, const std::vector<UpstreamEntry> &nodes) {
    std::string text = "[UPSTREAM]\n    name " + name + "\n";
    for (const UpstreamEntry &n : nodes) {
        text +=
            "\n[NODE]\n    name " + n.name + "\n    host " + n.host + "\n    port " + n.port + "\n";
        if (n.weight != 0)
            text += "    weight " + std::to_string(n.weight) + "\n";
        if (n.standby)
            text += "    standby on\n";
        for (const auto &kv : n.keys)
            text += "    " + kv.first + " " + kv.second + "\n";
    }
    return text;
}

inline bool write_text_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

} // namespace fwdtest
