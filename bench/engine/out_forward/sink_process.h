// The benchmarks' side of forward_bench_sink: starts the program (in a given network
// namespace, or this thread's), learns its port, and asks it when records arrived.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fwdbench {

class SinkProcess {
  public:
    struct Mark {
        bool ok = false;
        uint64_t records = 0, bytes = 0; // counted at the first message that reached the target
        int64_t t_ns = 0;                // CLOCK_MONOTONIC, comparable with this process's
    };

    // Runs build/bin/forward_bench_sink (beside this program) listening on `address`;
    // netns_fd >= 0: inside that network namespace; log: the sink's message log file
    // (none when empty). port() is 0 when it did not start.
    SinkProcess(const char *address, int netns_fd = -1, const std::string &log = "");
    ~SinkProcess();
    SinkProcess(const SinkProcess &) = delete;
    SinkProcess &operator=(const SinkProcess &) = delete;

    int port() const { return port_; }
    // When the sink had counted `records` records (waits for them up to 120 s).
    Mark at(uint64_t records);
    struct Count {
        bool ok = false;
        uint64_t records = 0, bytes = 0;
    };
    // The counts as they stand; ok false when the sink does not answer.
    Count count();
    // One mark per message, in order of arrival; false when the sink does not answer.
    bool marks(std::vector<Mark> *out);
    // Sends a signal to the sink (SIGKILL, SIGSTOP, SIGCONT); false when it is not running.
    bool send_signal(int sig);

  private:
    bool read_line(std::string *line);
    bool ask(const char *command, std::string *line);

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
    int port_ = 0;
};

// CLOCK_MONOTONIC in nanoseconds, the clock of the sink's marks.
int64_t monotonic_ns();

} // namespace fwdbench
