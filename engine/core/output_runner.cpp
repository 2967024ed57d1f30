#include "engine/core/output_runner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "engine/core/messages.h"
#include "engine/core/tag_match.h"

namespace engine {

namespace {

// How long an output waits after a flush_window call ran out of memory.
constexpr std::chrono::milliseconds kOutOfMemoryPause{200};

} // namespace

Clock::duration retry_backoff(int retry) {
    int shift = std::clamp(retry - 1, 0, 5);
    return std::min<Clock::duration>(std::chrono::seconds(1LL << shift), std::chrono::seconds(30));
}

OutputRunner::OutputRunner(const OutputPlugin *plugin, std::string name)
    : ins_(plugin, std::move(name)) {}

OutputRunner::~OutputRunner() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stopping_ = aborted_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    if (ins_.abort_fd >= 0)
        close(ins_.abort_fd);
}

bool OutputRunner::routes(const std::string &tag) const {
    return ins_.match.empty() || tag_matches(ins_.match, tag);
}

bool OutputRunner::start() {
    ins_.abort_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ins_.abort_fd < 0) {
        plg_log(&ins_, LogLevel::Error, PV_MSG_NO_ABORT_FD);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return init_done_; });
    if (!init_ok_) {
        lk.unlock();
        thread_.join();
        plg_log(&ins_, LogLevel::Error, PV_MSG_INIT_FAILED);
        return false;
    }
    return true;
}

void OutputRunner::enqueue(ChunkRef chunk) {
    std::lock_guard<std::mutex> lk(mu_);
    metrics_.accepted(*chunk);
    try {
        queues_[chunk->tag()].push_back(Pending{chunk, 0, {}, false});
    } catch (const std::bad_alloc &) {
        // An empty queue this may leave behind is swept with the others.
        metrics_.dropped(*chunk);
        plg_log(&ins_, LogLevel::Error, PV_MSG_CHUNK_DROPPED, chunk->tag().c_str(),
                chunk->records(), PV_MSG_DROP_NO_MEMORY);
        chunk->output_done();
        return;
    }
    ++queued_;
    cv_.notify_all();
}

void OutputRunner::begin_stop(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    deadline_ = deadline;
    for (auto &entry : queues_)
        for (Pending &p : entry.second)
            p.not_before = Clock::time_point{};
    cv_.notify_all();
}

size_t OutputRunner::finish(Clock::time_point deadline, size_t *kept) {
    if (!thread_.joinable())
        return 0;
    {
        std::unique_lock<std::mutex> lk(mu_);
        if (!cv_.wait_until(lk, deadline, [this] { return exited_; })) {
            aborted_ = true;
            uint64_t one = 1;
            if (write(ins_.abort_fd, &one, sizeof one) < 0) {
                // An eventfd write fails only when its counter is full: already signalled.
            }
            cv_.notify_all();
        }
    }
    thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    if (kept)
        *kept = kept_;
    return dropped_;
}

void OutputRunner::drop(const Pending &p, const char *why) {
    plg_log(&ins_, LogLevel::Error, PV_MSG_CHUNK_DROPPED, p.chunk->tag().c_str(),
            p.chunk->records(), why);
}

// Per tag the candidate is the first chunk not out, unless a chunk before it waits for a
// retry or is out for a retry: a later chunk never overtakes one of its tag that failed,
// unless they were out together. A retried chunk goes only when none of its tag is out.
// Among the tags the chunk sealed first goes first.
OutputRunner::Pending *OutputRunner::ready(Clock::time_point now, Clock::time_point *earliest) {
    Pending *best = nullptr;
    for (auto &entry : queues_) {
        bool any_out = false;
        for (Pending &p : entry.second) {
            if (p.out) {
                if (p.retries > 0)
                    break;
                any_out = true;
                continue;
            }
            if (p.not_before > now) {
                *earliest = std::min(*earliest, p.not_before);
                break;
            }
            if (p.retries > 0 && any_out)
                break;
            if (!best || p.chunk->id() < best->chunk->id())
                best = &p;
            break;
        }
    }
    return best;
}

void OutputRunner::settle(Pending *p, FlushResult result) {
    p->out = false;
    if (result == FlushResult::Ok) {
        metrics_.delivered(*p->chunk);
    } else if (result == FlushResult::Error) {
        metrics_.refused(*p->chunk);
        drop(*p, PV_MSG_DROP_REFUSED);
    } else if (result == FlushResult::Retry) {
        ++p->retries;
        if (ins_.retry_limit >= 0 && p->retries > ins_.retry_limit) {
            char why[64];
            snprintf(why, sizeof why, PV_MSG_DROP_RETRIES, ins_.retry_limit);
            metrics_.gave_up(*p->chunk);
            drop(*p, why);
        } else {
            p->not_before = Clock::now() + retry_backoff(p->retries);
            metrics_.retried(*p->chunk);
            plg_log(&ins_, LogLevel::Warn, PV_MSG_RETRY, p->chunk->tag().c_str(), p->retries,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(retry_backoff(p->retries))
                            .count()));
            return;
        }
    }
    // Delivered or dropped: the chunk leaves its queue, the queue when it is empty.
    p->chunk->output_done();
    auto it = queues_.find(p->chunk->tag());
    Queue &queue = it->second;
    for (auto q = queue.begin(); q != queue.end(); ++q)
        if (&*q == p) {
            queue.erase(q);
            break;
        }
    --queued_;
    if (queue.empty())
        queues_.erase(it);
}

// Chunks a plugin left out without an answer (it gave up on running out of memory) are
// tried again later. Called with mu_ held.
void OutputRunner::retry_all_out() {
    for (bool found = true; found;) {
        found = false;
        for (auto &entry : queues_) {
            for (Pending &p : entry.second)
                if (p.out) {
                    // settle may remove p, its queue too: look again from the start.
                    settle(&p, FlushResult::Retry);
                    found = true;
                    break;
                }
            if (found)
                break;
        }
    }
}

// The runner's side of flush_window, on the output's thread while the plugin runs.
class OutputRunner::Feed final : public FlushFeed {
  public:
    explicit Feed(OutputRunner *runner) : r_(runner) {}
    bool next(Chunk *chunk, void **token) override {
        std::lock_guard<std::mutex> lk(r_->mu_);
        Clock::time_point now = Clock::now(), earliest = Clock::time_point::max();
        if (r_->aborted_ || (r_->stopping_ && now >= r_->deadline_))
            return false;
        Pending *p = r_->ready(now, &earliest);
        if (!p)
            return false;
        p->out = true;
        *chunk = p->chunk->view();
        *token = p;
        return true;
    }
    void done(void *token, FlushResult result) override {
        std::lock_guard<std::mutex> lk(r_->mu_);
        r_->settle(static_cast<Pending *>(token), result);
        r_->cv_.notify_all();
    }

  private:
    OutputRunner *r_;
};

// Drops the oldest stored chunks not handed over, whatever their tag, until those queued
// here fit in storage.total_limit_size. Called with mu_ held.
void OutputRunner::enforce_total_limit() {
    uint64_t limit = ins_.storage_total_limit;
    if (limit == 0)
        return;
    uint64_t total = 0;
    for (auto &entry : queues_)
        for (Pending &p : entry.second)
            if (p.chunk->stored() && !p.out)
                total += p.chunk->size();
    while (total > limit) {
        Queue *queue = nullptr;
        Queue::iterator oldest;
        for (auto &entry : queues_)
            for (auto it = entry.second.begin(); it != entry.second.end(); ++it)
                if (it->chunk->stored() && !it->out &&
                    (!queue || it->chunk->id() < oldest->chunk->id())) {
                    queue = &entry.second;
                    oldest = it;
                }
        if (!queue)
            break;
        char why[96];
        snprintf(why, sizeof why, PV_MSG_DROP_TOTAL_LIMIT, static_cast<unsigned long long>(limit));
        metrics_.dropped(*oldest->chunk);
        drop(*oldest, why);
        total -= oldest->chunk->size();
        oldest->chunk->output_done();
        queue->erase(oldest);
        --queued_;
    }
    for (auto it = queues_.begin(); it != queues_.end();)
        it = it->second.empty() ? queues_.erase(it) : std::next(it);
}

void OutputRunner::run() {
    int rc = -1;
    try {
        rc = ins_.plugin->init ? ins_.plugin->init(&ins_) : 0;
    } catch (const std::bad_alloc &) {
        plg_log(&ins_, LogLevel::Error, PV_MSG_INIT_OUT_OF_MEMORY);
    }
    std::unique_lock<std::mutex> lk(mu_);
    init_done_ = true;
    init_ok_ = rc == 0;
    cv_.notify_all();
    if (!init_ok_)
        return;

    bool window = ins_.plugin->flush_window && ins_.max_in_flight > 1;
    Feed feed(this);
    for (;;) {
        Clock::time_point now = Clock::now();
        if (aborted_ || (stopping_ && (queued_ == 0 || now >= deadline_)))
            break;
        enforce_total_limit();
        Clock::time_point earliest = Clock::time_point::max();
        Pending *p = ready(now, &earliest);
        if (!p) {
            if (stopping_)
                earliest = std::min(earliest, deadline_);
            if (earliest == Clock::time_point::max())
                cv_.wait(lk);
            else
                cv_.wait_until(lk, earliest);
            continue;
        }
        lk.unlock();
        if (window) {
            // The plugin takes p and whatever else is ready through the feed.
            try {
                ins_.plugin->flush_window(&ins_, feed);
                lk.lock();
            } catch (const std::bad_alloc &) {
                lk.lock();
                plg_log(&ins_, LogLevel::Error, PV_MSG_FLUSH_OUT_OF_MEMORY);
                retry_all_out();
                // The chunk may not have been taken, so it has no retry time of its own:
                // give memory a moment before the next try.
                cv_.wait_for(lk, kOutOfMemoryPause, [this] { return aborted_; });
            }
            continue;
        }
        // Only this thread takes chunks out of the queues, so p stays while unlocked.
        Chunk view = p->chunk->view();
        FlushResult result = FlushResult::Retry;
        try {
            result = ins_.plugin->flush(&ins_, view);
        } catch (const std::bad_alloc &) {
            plg_log(&ins_, LogLevel::Error, PV_MSG_FLUSH_OUT_OF_MEMORY);
        }
        lk.lock();
        settle(p, result);
    }

    for (auto &entry : queues_)
        for (auto &p : entry.second) {
            // A chunk in a file stays there for the next run: this output is not done
            // with it, so the file is not removed.
            if (p.chunk->stored()) {
                kept_ += p.chunk->records();
                metrics_.kept(*p.chunk);
                continue;
            }
            dropped_ += p.chunk->records();
            metrics_.dropped(*p.chunk);
        }
    queues_.clear();
    queued_ = 0;
    lk.unlock();
    if (ins_.plugin->exit)
        ins_.plugin->exit(&ins_);
    lk.lock();
    exited_ = true;
    cv_.notify_all();
}

} // namespace engine
