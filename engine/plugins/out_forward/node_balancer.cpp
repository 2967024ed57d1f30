/*
 * Weights 2 and 1, both candidates, scores starting 0 and 0: the first pick raises them to 2 and
 * 1, takes node 0 and drops it to -1; the second gives 1 and 2, takes node 1 (now -1); the third
 * gives 3 and 0, takes node 0 and returns both to 0, so the order is 0, 1, 0. Ties go to the lower
 * index because the comparison is strict.
 */
#include "engine/plugins/out_forward/node_balancer.h"

namespace fwd {

NodeBalancer::NodeBalancer(std::vector<Node> nodes)
    : nodes_(std::move(nodes)), score_(nodes_.size(), 0) {}

bool NodeBalancer::main_up(const std::vector<bool> &up) const {
    for (size_t i = 0; i < nodes_.size() && i < up.size(); ++i)
        if (up[i] && !nodes_[i].standby)
            return true;
    return false;
}

// With a non-standby node up, only non-standby nodes qualify; with none up, only standby ones do.
// An index past the end of `up` never qualifies.
bool NodeBalancer::candidate(size_t i, const std::vector<bool> &up, bool main_up) const {
    return i < up.size() && up[i] && nodes_[i].standby != main_up;
}

bool NodeBalancer::any_up(const std::vector<bool> &up) const {
    for (size_t i = 0; i < nodes_.size() && i < up.size(); ++i)
        if (up[i])
            return true;
    return false;
}

int NodeBalancer::pick(const std::vector<bool> &up) {
    bool main = main_up(up);
    long long total = 0;
    int best = -1;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (!candidate(i, up, main))
            continue;
        score_[i] += nodes_[i].weight;
        total += nodes_[i].weight;
        if (best < 0 || score_[i] > score_[static_cast<size_t>(best)])
            best = static_cast<int>(i);
    }
    // Only the winner pays, and it pays the whole round's weight, so a node's lead shrinks until
    // the others overtake it.
    if (best >= 0)
        score_[static_cast<size_t>(best)] -= total;
    return best;
}

} // namespace fwd
