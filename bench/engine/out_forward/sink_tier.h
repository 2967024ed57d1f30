// Several forward_bench_sink processes as the nodes of one Upstream file: the tier the
// forward output spreads its chunks over. Files (the Upstream file, the sinks' message
// logs) live in a temporary folder removed with the tier.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/engine/out_forward/sink_process.h"

namespace fwdbench {

class SinkTier {
  public:
    // `count` sinks listening on `address` (in netns_fd's namespace when >= 0), named
    // node-1 .. node-N in the Upstream file, each of weight 1; logs: each sink keeps a
    // message log (log_path).
    SinkTier(int count, const char *address, int netns_fd = -1, bool logs = false);
    ~SinkTier();
    SinkTier(const SinkTier &) = delete;
    SinkTier &operator=(const SinkTier &) = delete;

    bool ok() const { return ok_; }
    int size() const { return static_cast<int>(sinks_.size()); }
    SinkProcess &sink(int i) { return *sinks_[static_cast<size_t>(i)]; }
    const std::string &upstream_path() const { return upstream_; }
    std::string log_path(int i) const;

  private:
    std::string dir_, upstream_;
    std::vector<std::unique_ptr<SinkProcess>> sinks_;
    bool logs_ = false, ok_ = false;
};

} // namespace fwdbench
