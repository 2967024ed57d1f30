/*
 * Runs the sink program as a child process joined by two pipes and talks to it one line at a time.
 * Each request is a command line written to the child's stdin, and each answer is read from its
 * stdout through `pending_`. The constructor reads the first answer line to learn the port. `at`
 * and `count` each make one `ask` (write, then read one line), while `marks` reads a count line
 * and then that many lines. The destructor closes the command pipe, resumes and terminates the
 * child, and reaps it before closing the answer pipe.
 */
#include "bench/engine/out_forward/sink_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace fwdbench {

namespace {

// `readlink` does not null-terminate, so the path is built from `n`. Only the directory part is
// kept, up to and including the last slash, so "/a/bin/bench" gives "/a/bin/forward_bench_sink".
// If `readlink` fails, the fallback "./x" gives "./forward_bench_sink".
std::string program_path() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    return dir.substr(0, dir.rfind('/') + 1) + "forward_bench_sink";
}

} // namespace

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are multiplied in 64 bits so the product cannot overflow; 3 s and 5 ns give
    // 3000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

SinkProcess::SinkProcess(const char *address, int netns_fd, const std::string &log) {
    int in[2], out[2];
    // On any early return `pid_` stays -1 and `port_` stays 0. O_CLOEXEC closes every other pipe
    // end in the child at `execv`, while `dup2` gives stdin and stdout copies without that flag.
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    // Everything the child needs is made before fork: after it, only system calls.
    std::string path = program_path(), log_path = log;
    char *argv[] = {path.data(), const_cast<char *>(address),
                    log_path.empty() ? nullptr : log_path.data(), nullptr};
    // The parent's pid is taken before `fork` so the child can notice a parent that died before
    // `prctl` ran, whose death signal would then never come.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0)
            _exit(127);
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0)
            _exit(127);
        // The lines below run only if `execv` fails; the parent's `read_line` then sees end of
        // file and the port stays 0.
        execv(argv[0], argv);
        _exit(127);
    }
    // The parent drops the child's pipe ends so that reads on `from_` end once the child exits.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::string line;
    // A line that does not match "port %d" leaves `port_` at 0.
    if (pid_ > 0 && read_line(&line))
        sscanf(line.c_str(), "port %d", &port_);
}

SinkProcess::~SinkProcess() {
    if (to_ >= 0)
        close(to_); // end of input ends the sink
    if (pid_ > 0) {
        int status;
        kill(pid_, SIGCONT); // a stopped sink would not act on SIGTERM
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
    }
    if (from_ >= 0)
        close(from_);
}

// Returns the next line without its newline and keeps any later bytes for the next call. Returns
// false on end of file or a read error.
bool SinkProcess::read_line(std::string *line) {
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        char buf[256];
        ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool SinkProcess::ask(const char *command, std::string *line) {
    size_t n = strlen(command);
    // A short write counts as no answer.
    return to_ >= 0 && write(to_, command, n) == static_cast<ssize_t>(n) && read_line(line);
}

SinkProcess::Mark SinkProcess::at(uint64_t records) {
    Mark mark;
    std::string command = "at " + std::to_string(records) + "\n";
    std::string line;
    if (!ask(command.c_str(), &line))
        return mark;
    unsigned long long r = 0, b = 0;
    long long t = 0;
    // All three fields must parse for ok; the values are copied either way.
    mark.ok = sscanf(line.c_str(), "%llu %llu %lld", &r, &b, &t) == 3;
    mark.records = r;
    mark.bytes = b;
    mark.t_ns = t;
    return mark;
}

SinkProcess::Count SinkProcess::count() {
    Count c;
    std::string line;
    unsigned long long r = 0, b = 0;
    c.ok = ask("count\n", &line) && sscanf(line.c_str(), "%llu %llu", &r, &b) == 2;
    c.records = r;
    c.bytes = b;
    return c;
}

bool SinkProcess::marks(std::vector<Mark> *out) {
    std::string line;
    unsigned long long n = 0;
    if (!ask("marks\n", &line) || sscanf(line.c_str(), "%llu", &n) != 1)
        return false;
    out->clear();
    for (unsigned long long i = 0; i < n; ++i) {
        unsigned long long r = 0, b = 0;
        long long t = 0;
        // A bad or missing line returns false with `out` partly filled.
        if (!read_line(&line) || sscanf(line.c_str(), "%llu %llu %lld", &r, &b, &t) != 3)
            return false;
        out->push_back(Mark{true, r, b, t});
    }
    return true;
}

bool SinkProcess::send_signal(int sig) {
    // The `pid_ > 0` check keeps `kill` away from pid 0 and -1, which would signal the process
    // group or every process.
    return pid_ > 0 && kill(pid_, sig) == 0;
}

} // namespace fwdbench
