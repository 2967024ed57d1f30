/*
 * Runs the probe thread that start creates together with two eventfds. run holds mu_ while it
 * scans slots_, but releases it while open_ tries the first due node, then relocks to keep the
 * link or push the next try later. watch and take run on the window's thread and share slots_
 * through mu_; watch writes wake_fd_ so that a sleeping poll works out its timeout again. stop
 * signals stop_fd_, joins the thread, closes both fds and drops links nobody took.
 */
#include "engine/plugins/out_forward/node_prober.h"
#include "engine/plugins/out_forward/forward_messages.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace fwd {

// 0 gives 1 s, then 1, 2, 4, 8, 16, and 30 from there on: 16 doubles to 32, which is capped at 30.
std::chrono::seconds next_probe_delay(std::chrono::seconds previous) {
    constexpr std::chrono::seconds first{1}, most{30};
    if (previous < first)
        return first;
    return std::min(previous * 2, most);
}

NodeProber::NodeProber(size_t nodes, Opener open, Failed failed, int abort_fd)
    : open_(std::move(open)), failed_(std::move(failed)), abort_fd_(abort_fd), slots_(nodes) {}

bool NodeProber::start(std::string *error) {
    // Both fds must exist before the thread, because run polls them. Non-blocking means a read of
    // a drained counter fails instead of blocking. If only one is created, stop closes it later.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0 || stop_fd_ < 0) {
        *error = std::string(FWD_MSG_PROBER_EVENTFD) + strerror(errno);
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        *error = std::string(FWD_MSG_PROBER_THREAD) + e.what();
        return false;
    }
    return true;
}

// Each write adds 1 to the counter, and the fd stays readable until a read clears it. Nothing
// reads stop_fd_, so once stop writes it, every later poll in run sees it at once.
void NodeProber::wake(int fd) {
    uint64_t one = 1;
    // An eventfd write fails only when its counter would overflow: it is readable then.
    if (write(fd, &one, sizeof one) < 0) {
    }
}

void NodeProber::stop() {
    // The thread is joinable only after start succeeded. A second stop finds it joined and both
    // fds at -1, so it only clears the slots.
    if (thread_.joinable()) {
        wake(stop_fd_);
        thread_.join();
    }
    for (int *fd : {&wake_fd_, &stop_fd_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    // After the join nothing else touches slots_; dropping ready closes the links no take
    // collected.
    std::lock_guard<std::mutex> lk(mu_);
    for (Slot &s : slots_)
        s.ready.reset();
}

void NodeProber::watch(size_t node) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        Slot &s = slots_.at(node);
        s.watched = true;
        // The delay restarts at 1 s. A link still ready from an earlier probe is dropped, because
        // the node failed after that probe.
        s.delay = next_probe_delay(std::chrono::seconds(0));
        s.due = Clock::now() + s.delay;
        s.ready.reset();
    }
    wake(wake_fd_);
}

std::unique_ptr<Link> NodeProber::take(size_t node) {
    std::lock_guard<std::mutex> lk(mu_);
    // Moving out leaves ready null, so a second take returns null until another probe succeeds.
    return std::move(slots_.at(node).ready);
}

void NodeProber::run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        Clock::time_point now = Clock::now(), next = Clock::time_point::max();
        size_t due = slots_.size();
        for (size_t i = 0; i < slots_.size(); ++i) {
            const Slot &s = slots_[i];
            if (!s.watched)
                continue;
            // When several nodes are due, the lowest index is probed first. next only matters when
            // nothing is due, and then the scan covered every slot.
            if (s.due <= now) {
                due = i;
                break;
            }
            next = std::min(next, s.due);
        }
        if (due < slots_.size()) {
            // open_ may take long; with the lock released, watch and take do not wait for it, and
            // stop_fd_ lets stop cut it short.
            lk.unlock();
            LinkFault fault;
            std::unique_ptr<Link> link;
            try {
                link = open_(due, stop_fd_, &fault);
            } catch (const std::bad_alloc &) {
                fault = LinkFault{};
                fault.error = "out of memory"; // short enough to need no allocation
            }
            // A probe cut short by stop is no failure of the node.
            pollfd stopped = {stop_fd_, POLLIN, 0};
            // The zero timeout checks without waiting. On stop, failed_ is skipped and the new
            // link is destroyed on return.
            if (poll(&stopped, 1, 0) == 1)
                return;
            if (!link)
                failed_(due, fault);
            lk.lock();
            Slot &s = slots_[due];
            // Watched anew while the probe ran: the node failed again, start over.
            if (!s.watched || s.due > now)
                continue;
            if (link) {
                s.watched = false;
                s.ready = std::move(link);
            } else {
                s.delay = next_probe_delay(s.delay);
                // The wait is counted from the end of the probe, so a slow connect does not eat
                // into the delay.
                s.due = Clock::now() + s.delay;
            }
            continue;
        }
        lk.unlock();
        int timeout = -1;
        if (next != Clock::time_point::max())
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        pollfd p[3] = {{stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {abort_fd_, POLLIN, 0}};
        // abort_fd_ is polled only when it is at least 0; with a count of 2, p[2] is left out.
        int n = poll(p, abort_fd_ >= 0 ? 3 : 2, timeout);
        if (n > 0 && ((p[0].revents | (abort_fd_ >= 0 ? p[2].revents : 0)) & POLLIN))
            return;
        if (n > 0 && (p[1].revents & POLLIN)) {
            // Reading clears the counter so the next poll waits again. A failed read (already
            // drained) changes nothing.
            uint64_t v;
            if (read(wake_fd_, &v, sizeof v) < 0) {
            }
        }
        // A timeout, EINTR or a wake all end up here and rescan the slots.
        lk.lock();
    }
}

} // namespace fwd
