// Which node takes the next chunk: smooth weighted round-robin. Each pick adds every
// candidate's weight to its running score, takes the candidate with the highest score and
// takes the candidates' total weight off that one's score. Over any run of picks each
// candidate gets its weight's share, and a heavy node's turns are spread between the
// others' instead of coming in a row.
//
// The candidates are the nodes that are up and not standby; when none of those is up, the
// standby nodes that are up.
#pragma once

#include <cstddef>
#include <vector>

namespace fwd {

class NodeBalancer {
  public:
    struct Node {
        unsigned weight; // at least 1
        bool standby;
    };

    NodeBalancer() = default;
    explicit NodeBalancer(std::vector<Node> nodes);

    // The index of the node for the next chunk given which nodes are up (one flag per
    // node), or -1 when no node is a candidate.
    int pick(const std::vector<bool> &up);
    // Whether any node is a candidate.
    bool any_up(const std::vector<bool> &up) const;

  private:
    // Whether node i is a candidate, given whether any non-standby node is up.
    bool candidate(size_t i, const std::vector<bool> &up, bool main_up) const;
    bool main_up(const std::vector<bool> &up) const;

    std::vector<Node> nodes_;
    std::vector<long long> score_;
};

} // namespace fwd
