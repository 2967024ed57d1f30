#include "bench/netns/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace netbench {

namespace {

int this_thread_namespace() {
    return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

} // namespace

NetNamespace::NetNamespace() {
    int home = this_thread_namespace();
    if (home < 0) {
        why_ = std::string("cannot open this thread's network namespace: ") + strerror(errno);
        return;
    }
    // unshare moves only the calling thread; it goes back to `home` at once.
    if (unshare(CLONE_NEWNET) != 0) {
        why_ = std::string("cannot create a network namespace (needs root): ") + strerror(errno);
        close(home);
        return;
    }
    fd_ = this_thread_namespace();
    if (fd_ < 0)
        why_ = std::string("cannot open the new network namespace: ") + strerror(errno);
    if (setns(home, CLONE_NEWNET) != 0)
        abort(); // a thread left in the wrong namespace would send elsewhere than it means
    close(home);
}

NetNamespace::~NetNamespace() {
    if (fd_ >= 0)
        close(fd_);
}

InNamespace::InNamespace(const NetNamespace &ns) {
    home_ = this_thread_namespace();
    entered_ = home_ >= 0 && ns.ok() && setns(ns.fd(), CLONE_NEWNET) == 0;
}

InNamespace::~InNamespace() {
    if (entered_ && setns(home_, CLONE_NEWNET) != 0)
        abort();
    if (home_ >= 0)
        close(home_);
}

} // namespace netbench
