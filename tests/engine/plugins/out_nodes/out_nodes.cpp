// Output "nodes", compiled only into the test build of the engine: registers the nodes of
// its Nodes list in init, as an output with an Upstream does, and hands the chunks to them
// in turn, in the order of the list (weights and standby are only reported). A chunk whose
// turn falls on a down node counts as failed over from it and goes to the next node that is
// up; with every node down it fails (retry). The node named by Down is down from the start,
// with one error, and stays down.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/output_api.h"

namespace {

using namespace engine;

struct NodesSettings {
    std::string nodes; // "NAME:WEIGHT[:standby],..."
    std::string down;
};

constexpr PropertyDef properties[] = {
    {.name = "Nodes",
     .description = "the nodes, NAME:WEIGHT[:standby] separated by commas",
     .field = PV_FIELD(NodesSettings, nodes)},
    {.name = "Down",
     .description = "the name of a node that is down from the start",
     .field = PV_FIELD(NodesSettings, down)},
    {},
};
static_assert(fields_match(properties));

struct NodesOutput {
    std::vector<NodeMetrics *> nodes;
    size_t turn = 0;
};

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

int nodes_init(OutputInstance *ins) {
    const NodesSettings &s = ins->settings<NodesSettings>();
    auto out = std::make_unique<NodesOutput>();
    for (const std::string &entry : split(s.nodes, ',')) {
        std::vector<std::string> f = split(entry, ':');
        long long weight = 0;
        bool standby = f.size() == 3 && f[2] == "standby";
        if (f.size() < 2 || (f.size() == 3 && !standby) || f.size() > 3 ||
            !parse_int(f[1].c_str(), &weight) || weight < 1 || weight > 100) {
            plg_log(ins, LogLevel::Error, "bad node '%s'", entry.c_str());
            return -1;
        }
        NodeMetrics &node =
            ins->add_node(f[0], "127.0.0.1:1", static_cast<unsigned>(weight), standby);
        if (node.name == s.down) {
            node.set_up(false);
            bump(node.errors);
        }
        out->nodes.push_back(&node);
    }
    if (out->nodes.empty()) {
        plg_log(ins, LogLevel::Error, "no nodes");
        return -1;
    }
    ins->context = out.release();
    return 0;
}

FlushResult nodes_flush(OutputInstance *ins, const Chunk &chunk) {
    auto *out = static_cast<NodesOutput *>(ins->context);
    size_t n = out->nodes.size();
    size_t first = out->turn++ % n;
    for (size_t k = 0; k < n; ++k) {
        NodeMetrics &node = *out->nodes[(first + k) % n];
        if (node.is_up()) {
            node.delivered(chunk.records, chunk.size);
            return FlushResult::Ok;
        }
        bump(node.failed_over);
    }
    return FlushResult::Retry;
}

void nodes_exit(OutputInstance *ins) {
    delete static_cast<NodesOutput *>(ins->context);
    ins->context = nullptr;
}

} // namespace

extern const engine::OutputPlugin out_nodes_plugin = {
    .name = "nodes",
    .description = "spreads chunks over listed nodes in turn (tests only)",
    .properties = properties,
    .settings = engine::settings_of<NodesSettings>(),
    .init = nodes_init,
    .flush = nodes_flush,
    .exit = nodes_exit,
};
