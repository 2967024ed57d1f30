/*
 * Makes a temporary directory, starts `count` sinks each logging into it, and writes an Upstream
 * file with one node per sink and its learned port. `ok_` becomes true only if every sink started
 * and the file was fully written.
 */
#include "bench/engine/out_forward/sink_tier.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fwdbench {

SinkTier::SinkTier(int count, const char *address, int netns_fd, bool logs) : logs_(logs) {
    char dir[] = "/tmp/fwd_tier_XXXXXX";
    // `mkdtemp` fills in the X's in place. On failure `dir_` stays empty, so the destructor
    // removes nothing.
    if (!mkdtemp(dir))
        return;
    dir_ = dir;
    upstream_ = dir_ + "/upstream.conf";
    std::string text = "[UPSTREAM]\n    name bench-tier\n";
    for (int i = 0; i < count; ++i) {
        sinks_.push_back(
            std::make_unique<SinkProcess>(address, netns_fd, logs ? log_path(i) : std::string()));
        // The loop stops at the first sink without a port, leaving `ok_` false; the sinks already
        // started are ended by the destructor.
        if (sinks_.back()->port() == 0)
            return;
        text += "[NODE]\n    name node-" + std::to_string(i + 1) + "\n    host " + address +
                "\n    port " + std::to_string(sinks_.back()->port()) + "\n";
    }
    FILE *f = fopen(upstream_.c_str(), "w");
    if (!f)
        return;
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok_ = fclose(f) == 0 && written && count > 0;
}

SinkTier::~SinkTier() {
    const int count = size();
    // Clearing runs each `SinkProcess` destructor, which waits for its child to exit. `count` is
    // taken first so that only the logs of started sinks are unlinked.
    sinks_.clear(); // the sinks end before their logs go
    if (dir_.empty())
        return;
    unlink(upstream_.c_str());
    for (int i = 0; logs_ && i < count; ++i)
        unlink(log_path(i).c_str());
    rmdir(dir_.c_str());
}

std::string SinkTier::log_path(int i) const {
    return dir_ + "/node-" + std::to_string(i + 1) + ".log";
}

} // namespace fwdbench
