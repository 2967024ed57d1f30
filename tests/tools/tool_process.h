// Runs one of the built tools as a user does: a command line, standard input from a file
// (or nothing), standard output and standard error each kept apart, and the exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/fixture/temp_path.h"
#include "tests/fixture/watchdog.h"

extern char **environ;

namespace tooltest {

class ToolRun {
  public:
    // Starts `program` with `args`; `input` is written to a file that becomes its
    // standard input.
    ToolRun(const std::string &program, const std::vector<std::string> &args,
            const std::string &input = "") {
        std::ofstream(dir_.file("in"), std::ios::binary) << input;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, dir_.file("in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, dir_.file("out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, dir_.file("err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, cargv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ToolRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ToolRun(const ToolRun &) = delete;
    ToolRun &operator=(const ToolRun &) = delete;

    // Waits for the exit and returns the exit status (-1: it did not start or did not
    // end normally).
    int wait() {
        reap(0);
        return status_;
    }

    // Waits until standard error so far holds `text`; false when the tool ended without
    // writing it.
    bool wait_for_err(const std::string &text) {
        bool ended = false;
        testhost::wait_until([&] {
            ended = !reap(WNOHANG);
            return err().find(text) != std::string::npos || ended;
        });
        return err().find(text) != std::string::npos;
    }

    std::string out() const { return testhost::read_file(dir_.file("out")); }
    std::string err() const { return testhost::read_file(dir_.file("err")); }

  private:
    // Collects the exit status; false once the tool has ended (also before).
    bool reap(int flags) {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, flags) == 0)
            return true; // still running
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }

    testhost::TempDir dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace tooltest
