#include "engine/core/output_runner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/core/messages.h"
#include "engine/core/tag_match.h"

namespace engine {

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
    std::string tag = chunk->tag();
    metrics_.accepted(*chunk);
    queues_[tag].push_back(Pending{std::move(chunk), 0, {}});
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

size_t OutputRunner::finish(Clock::time_point deadline) {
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
    return dropped_;
}

void OutputRunner::drop(const Pending &p, const char *why) {
    plg_log(&ins_, LogLevel::Error, PV_MSG_CHUNK_DROPPED, p.chunk->tag().c_str(),
            p.chunk->records(), why);
}

void OutputRunner::run() {
    int rc = ins_.plugin->init ? ins_.plugin->init(&ins_) : 0;
    std::unique_lock<std::mutex> lk(mu_);
    init_done_ = true;
    init_ok_ = rc == 0;
    cv_.notify_all();
    if (!init_ok_)
        return;

    size_t limit = ins_.plugin->flush_many ? std::max<size_t>(ins_.max_in_flight, 1) : 1;
    std::vector<Pending *> batch;
    std::vector<Chunk> views;
    std::vector<FlushResult> results;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (aborted_ || (stopping_ && (queued_ == 0 || now >= deadline_)))
            break;
        // Each tag's ready chunks from the front of its queue, up to the first that waits
        // for its retry: a later chunk never overtakes one of its tag that failed earlier
        // unless they were handed over together.
        batch.clear();
        Clock::time_point earliest = Clock::time_point::max();
        for (auto &entry : queues_) {
            for (Pending &p : entry.second) {
                if (batch.size() == limit)
                    break;
                if (p.not_before > now) {
                    earliest = std::min(earliest, p.not_before);
                    break;
                }
                batch.push_back(&p);
                // A retried chunk goes without later chunks of its tag, so that a chunk
                // overtakes it only while they were in flight together.
                if (p.retries > 0)
                    break;
            }
        }
        if (batch.empty()) {
            if (stopping_)
                earliest = std::min(earliest, deadline_);
            if (earliest == Clock::time_point::max())
                cv_.wait(lk);
            else
                cv_.wait_until(lk, earliest);
            continue;
        }

        // The queues only grow at their backs meanwhile, which moves no element of a deque.
        views.clear();
        for (Pending *p : batch)
            views.push_back(p->chunk->view());
        results.assign(batch.size(), FlushResult::Retry);
        busy_ = true;
        lk.unlock();
        if (limit > 1)
            ins_.plugin->flush_many(&ins_, views.data(), views.size(), results.data());
        else
            results[0] = ins_.plugin->flush(&ins_, views[0]);
        lk.lock();
        busy_ = false;

        for (size_t i = 0; i < batch.size(); ++i) {
            Pending &p = *batch[i];
            if (results[i] == FlushResult::Ok) {
                metrics_.delivered(*p.chunk);
            } else if (results[i] == FlushResult::Error) {
                metrics_.refused(*p.chunk);
                drop(p, PV_MSG_DROP_REFUSED);
            } else if (results[i] == FlushResult::Retry) {
                ++p.retries;
                if (ins_.retry_limit >= 0 && p.retries > ins_.retry_limit) {
                    char why[64];
                    snprintf(why, sizeof why, PV_MSG_DROP_RETRIES, ins_.retry_limit);
                    metrics_.gave_up(*p.chunk);
                    drop(p, why);
                } else {
                    p.not_before = Clock::now() + retry_backoff(p.retries);
                    metrics_.retried(*p.chunk);
                    plg_log(&ins_, LogLevel::Warn, PV_MSG_RETRY, p.chunk->tag().c_str(), p.retries,
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                       retry_backoff(p.retries))
                                                       .count()));
                    continue;
                }
            }
            p.done = true;
        }
        for (auto it = queues_.begin(); it != queues_.end();) {
            auto &queue = it->second;
            size_t before = queue.size();
            queue.erase(
                std::remove_if(queue.begin(), queue.end(), [](const Pending &p) { return p.done; }),
                queue.end());
            queued_ -= before - queue.size();
            it = queue.empty() ? queues_.erase(it) : std::next(it);
        }
    }

    for (auto &entry : queues_)
        for (auto &p : entry.second) {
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
