/*
 * Runs the engine behind the library calls. Inputs and outputs are added and set only while
 * Configuring; start() then opens the stores, starts the outputs, routes stored chunks of an
 * earlier run, and starts the inputs. One loop thread waits on each input's descriptor, on an
 * eventfd used for wake-ups and on a periodic timerfd. Chunks that a plugin's collect fills, or
 * that the timer seals, are routed by tag to every output whose routes match. stop() sets a flag,
 * wakes the loop, joins it, and then gives the outputs Grace seconds to finish.
 */
#include "engine/core/engine.h"

#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <new>

#include "engine/core/messages.h"
#include "engine/core/plugin_registry.h"
#include "engine/core/secret_keys.h"

namespace engine {

// epoll user data of the two descriptors that are not inputs.
static char wake_marker;
// Only the addresses of these two markers matter: they tell the wake and timer events apart from
// the InputEntry pointers that input events carry in data.ptr.
static char timer_marker;

// Before start an input has no buffer, so it is never over its limit.
bool input_over_limit(const InputInstance *ins) {
    return ins->buffer && ins->buffer->over_limit();
}

std::string &input_open_chunk(InputInstance *ins) {
    return ins->buffer->open(ins->tag);
}

void input_commit(InputInstance *ins, size_t size_before, size_t records) {
    // The byte count is how much the open chunk grew since size_before, taken before commit runs:
    // 100 bytes before and 160 now counts 60 bytes with the records.
    ins->engine->took(ins, records, ins->buffer->open(ins->tag).size() - size_before);
    ins->buffer->commit(ins->tag, records);
}

size_t input_chunk_room(InputInstance *ins) {
    return ins->buffer->room(ins->tag);
}

void input_undo(InputInstance *ins, size_t size_before) {
    ins->buffer->truncate(ins->tag, size_before);
}

// An input without a buffer yet has nothing to persist, which counts as success.
bool input_persist(InputInstance *ins) {
    return !ins->buffer || ins->buffer->persist();
}

// Service settings get their defaults here. Any descriptor that cannot be made stays at -1, and
// valid() then reports the engine unusable.
Engine::Engine() {
    PropertyTable service = {service_properties(), &service_};
    fill_defaults(&service, 1);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
}

// stop() joins the loop thread before any plugin's exit runs. The monitor goes next, because its
// snapshot callback reads the inputs and outputs that are cleared below. Every entry in inputs_
// passed init, so each one with an exit gets it, whether or not it was started.
Engine::~Engine() {
    stop();
    monitor_.reset();
    for (auto &in : inputs_)
        if (in->ins.plugin->exit)
            in->ins.plugin->exit(&in->ins);
    outputs_.clear();
    inputs_.clear();
    for (int fd : {wake_fd_, epoll_fd_, timer_fd_})
        if (fd >= 0)
            close(fd);
}

// After configuration, each setting is refused with a logged line naming the instance, the key and
// the value as shown_value gives it.
bool Engine::configurable(const char *what, const char *key, const char *value) const {
    if (state_ == State::Configuring)
        return true;
    log(LogLevel::Error, PV_MSG_SET_AFTER_START, what, key, shown_value(key, value));
    return false;
}

int Engine::service_set(const char *key, const char *value) {
    if (!configurable("service", key, value))
        return -1;
    PropertyTable service = {service_properties(), &service_};
    Refusal refusal;
    if (!set_property(&service, 1, key, value, &refusal)) {
        log(LogLevel::Error, PV_MSG_SERVICE_PROPERTY_REFUSED, refusal.why, key,
            shown_value(key, value), refusal.colon(), refusal.because());
        return -1;
    }
    return 0;
}

int Engine::input(const char *name, void *data) {
    if (state_ != State::Configuring) {
        log(LogLevel::Error, PV_MSG_INPUT_AFTER_START, name);
        return -1;
    }
    const InputPlugin *plugin = find_input_plugin(name);
    if (!plugin) {
        log(LogLevel::Error, PV_MSG_UNKNOWN_INPUT, name);
        return -1;
    }
    // The instance name is the plugin's name plus how many instances of that plugin exist already,
    // so the first two of plugin p are "p.0" and "p.1".
    int n = 0;
    for (auto &in : inputs_)
        n += in->ins.plugin == plugin;
    auto entry = std::make_unique<InputEntry>(
        plugin, std::string(plugin->name) + "." + std::to_string(n), this);
    // Room first: once init has made the plugin's context, only exit releases it.
    inputs_.reserve(inputs_.size() + 1);
    if (plugin->init && plugin->init(&entry->ins, data) != 0) {
        log(LogLevel::Error, PV_MSG_INPUT_NOT_CREATED, name);
        return -1;
    }
    inputs_.push_back(std::move(entry));
    // The handle is the index into inputs_. It stays valid because entries are only ever appended,
    // and each sits behind its own unique_ptr.
    return static_cast<int>(inputs_.size() - 1);
}

int Engine::input_set(int handle, const char *key, const char *value) {
    // A handle must be an index that input() returned; anything else is logged and refused.
    if (handle < 0 || static_cast<size_t>(handle) >= inputs_.size()) {
        log(LogLevel::Error, PV_MSG_NO_INPUT_HANDLE, handle, key, value);
        return -1;
    }
    InputInstance &ins = inputs_[handle]->ins;
    if (!configurable(ins.name.c_str(), key, value))
        return -1;
    return ins.set(key, value) ? 0 : -1;
}

int Engine::output(const char *name) {
    if (state_ != State::Configuring) {
        log(LogLevel::Error, PV_MSG_OUTPUT_AFTER_START, name);
        return -1;
    }
    const OutputPlugin *plugin = find_output_plugin(name);
    if (!plugin) {
        log(LogLevel::Error, PV_MSG_UNKNOWN_OUTPUT, name);
        return -1;
    }
    // Names outputs as input() names inputs: plugin name, a dot, and the count of earlier
    // instances of the same plugin.
    int n = 0;
    for (auto &out : outputs_)
        n += out->instance().plugin == plugin;
    outputs_.push_back(std::make_unique<OutputRunner>(plugin, std::string(plugin->name) + "." +
                                                                  std::to_string(n)));
    // The handle is the output's index in outputs_.
    return static_cast<int>(outputs_.size() - 1);
}

int Engine::output_set(int handle, const char *key, const char *value) {
    if (handle < 0 || static_cast<size_t>(handle) >= outputs_.size()) {
        log(LogLevel::Error, PV_MSG_NO_OUTPUT_HANDLE, handle, key, value);
        return -1;
    }
    OutputInstance &ins = outputs_[handle]->instance();
    if (!configurable(ins.name.c_str(), key, value))
        return -1;
    return ins.set(key, value) ? 0 : -1;
}

// Ends the first `started` outputs with a deadline of now, so there is no grace period. Every one
// gets begin_stop before any gets finish.
void Engine::stop_outputs(size_t started) {
    Clock::time_point now = Clock::now();
    for (size_t i = 0; i < started; ++i)
        outputs_[i]->begin_stop(now);
    for (size_t i = 0; i < started; ++i)
        outputs_[i]->finish(now);
}

// The flush interval is converted to a timerfd period. For example, 1.5 s gives tv_sec 1 and
// tv_nsec 500000000, and 0.0002 s is raised to 0.001 s, giving 0 s and 1000000 ns. The modulo
// keeps tv_nsec below one second.
void Engine::arm_flush_timer() {
    // A timer below a millisecond would only spin the loop.
    double s = std::max(service_.flush, 0.001);
    itimerspec period{};
    period.it_interval.tv_sec = static_cast<time_t>(s);
    period.it_interval.tv_nsec =
        static_cast<long>(std::llround((s - std::floor(s)) * 1e9)) % 1000000000L;
    // The first expiry comes one full period after arming, and the timer then repeats at that
    // period.
    period.it_value = period.it_interval;
    timerfd_settime(timer_fd_, 0, &period, nullptr);
}

// Start order matters. Stores open first, then outputs start so backlog chunks have somewhere to
// go, then inputs start, then the wake and timer descriptors are watched, then the monitor starts.
// The timer and the loop thread come last. outputs_started and started count how far it got, so
// undo stops exactly that much.
int Engine::start() {
    if (state_ != State::Configuring) {
        log(LogLevel::Error, PV_MSG_ALREADY_STARTED);
        return -1;
    }
    state_ = State::Stopped; // a failed start cannot be repeated
    size_t outputs_started = 0, started = 0;
    // A failed start, by result or by exception (a thread or a buffer that cannot be
    // made), stops what it started, so that -1 leaves no thread running.
    auto undo = [&] {
        monitor_.reset();
        for (size_t i = 0; i < started; ++i)
            if (inputs_[i]->started && inputs_[i]->ins.plugin->stop)
                inputs_[i]->ins.plugin->stop(&inputs_[i]->ins);
        stop_outputs(outputs_started);
    };
    try {
        // Nothing is running yet, so a store that cannot be opened needs no undo.
        if (!open_stores())
            return -1;
        for (; outputs_started < outputs_.size(); ++outputs_started)
            if (!outputs_[outputs_started]->start()) {
                undo();
                return -1;
            }
        // Chunks of an earlier run go to the outputs before anything new of their input.
        load_backlog();
        bool ok = true;
        while (ok && started < inputs_.size()) {
            InputEntry &in = *inputs_[started];
            // Each input's buffer gets the input's memory limit, the wake descriptor and the
            // store, which is null without filesystem storage.
            in.buffer =
                std::make_unique<InputBuffer>(in.ins.mem_buf_limit, wake_fd_, in.store.get());
            in.ins.buffer = in.buffer.get();
            // The plugin's start returns the descriptor to watch. A plugin with no start function
            // gets -1, and the start fails.
            in.fd = in.ins.plugin->start ? in.ins.plugin->start(&in.ins) : -1;
            in.started = in.fd >= 0;
            if (!in.started) {
                log(LogLevel::Error, PV_MSG_INPUT_NOT_STARTED, in.ins.name.c_str());
                ok = false;
                break;
            }
            // The count rises before the descriptor is watched, so undo also stops an input whose
            // epoll registration fails.
            ++started;
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The pointer stays valid because each InputEntry is heap-allocated and does not move
            // when inputs_ grows.
            ev.data.ptr = &in;
            in.watched = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, in.fd, &ev) == 0;
            ok = in.watched;
        }
        epoll_event wake{}, timer{};
        wake.events = timer.events = EPOLLIN;
        wake.data.ptr = &wake_marker;
        timer.data.ptr = &timer_marker;
        if (ok)
            ok = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) == 0 &&
                 epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &timer) == 0;
        // Last, so that every figure it reads exists; its failure fails the start.
        if (ok && service_.http_server) {
            monitor_ = MonitorServer::start(service_.http_listen, service_.http_port,
                                            [this] { return snapshot(); });
            ok = monitor_ != nullptr;
        }
        if (!ok) {
            undo();
            return -1;
        }
        // The timer is armed only once nothing can fail. If the thread cannot be made, the
        // exception reaches the catch below and undo stops everything.
        arm_flush_timer();
        loop_ = std::thread([this] { run_loop(); });
    } catch (...) {
        undo();
        throw;
    }
    // Running is set only after the loop thread exists; it is the one state in which stop() does
    // anything.
    state_ = State::Running;
    return 0;
}

// Calls in any state other than Running return 0 at once, so the destructor can call this after a
// failed start or a second time.
int Engine::stop() {
    if (state_ != State::Running)
        return 0;
    // The release store pairs with the loop's acquire load, so the loop sees the flag once the
    // wake-up below reaches it.
    stop_requested_.store(true, std::memory_order_release);
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // Only a full counter refuses the write, and then the loop is awake anyway.
    }
    loop_.join();
    // One deadline is shared by every output: each has begin_stop before any finish, so the
    // outputs use the same Grace window together rather than one after another.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(service_.grace);
    for (auto &out : outputs_)
        out->begin_stop(deadline);
    size_t dropped = 0, kept = 0;
    for (auto &out : outputs_) {
        size_t k = 0;
        // finish returns the records dropped and sets k to those kept; both totals are logged once
        // for all outputs.
        dropped += out->finish(deadline, &k);
        kept += k;
    }
    if (dropped > 0)
        log(LogLevel::Warn, PV_MSG_GRACE_DROPPED, dropped, service_.grace);
    if (kept > 0)
        log(LogLevel::Warn, PV_MSG_GRACE_KEPT, kept, service_.grace);
    // Serving until here shows the figures of Grace as they change.
    monitor_.reset();
    state_ = State::Stopped;
    return 0;
}

// Finds the entry by the address of its instance and adds the records and bytes to that input's
// metrics.
void Engine::took(const InputInstance *ins, size_t records, size_t bytes) {
    for (auto &in : inputs_)
        if (&in->ins == ins)
            in->metrics.took(records, bytes);
}

bool Engine::output_counters(int handle, pv_output_counters_t *out) const {
    if (handle < 0 || static_cast<size_t>(handle) >= outputs_.size())
        return false;
    const OutputMetrics &m = outputs_[handle]->metrics();
    // A chunk routed or finished between two loads can make the figures disagree for a
    // moment; the buffered figure then stays at zero rather than wrapping.
    out->records_delivered = value(m.proc_records);
    out->records_dropped = value(m.dropped_records);
    out->records_accepted = value(m.accepted_records);
    uint64_t done = out->records_delivered + out->records_dropped;
    // Example: 10 accepted, 6 delivered and 5 dropped by the time of the loads gives done 11,
    // above 10, so 0 is reported as buffered.
    out->records_buffered = out->records_accepted > done ? out->records_accepted - done : 0;
    out->records_retried = value(m.retried_records);
    out->bytes_delivered = value(m.proc_bytes);
    out->errors = value(m.errors);
    out->retries = value(m.retries);
    out->retries_failed = value(m.retries_failed);
    return true;
}

// Copies at most cap nodes but returns the full count, so a caller can see that out was too small.
// With cap 0, out is never touched.
int Engine::node_counters(int handle, pv_node_counters_t *out, size_t cap) const {
    if (handle < 0 || static_cast<size_t>(handle) >= outputs_.size())
        return -1;
    // The plugin registers its nodes in init, before flb_start returns; the list is fixed
    // from then on.
    const std::deque<NodeMetrics> &nodes = outputs_[handle]->instance().nodes();
    for (size_t i = 0; i < nodes.size() && i < cap; ++i) {
        const NodeMetrics &node = nodes[i];
        pv_node_counters_t &c = out[i];
        c = pv_node_counters_t{};
        // Names longer than the field are cut, and snprintf always ends the copy with a NUL.
        snprintf(c.name, sizeof c.name, "%s", node.name.c_str());
        c.chunks_delivered = value(node.chunks);
        c.records_delivered = value(node.records);
        c.bytes_delivered = value(node.bytes);
        c.errors = value(node.errors);
        c.chunks_failed_over = value(node.failed_over);
        c.up = node.is_up() ? 1 : 0;
        c.weight = node.weight;
        c.standby = node.standby ? 1 : 0;
    }
    // The count is capped at INT_MAX so it fits the int result.
    return static_cast<int>(std::min<size_t>(nodes.size(), INT_MAX));
}

Snapshot Engine::snapshot() const {
    Snapshot s;
    for (const auto &in : inputs_) {
        InputFigures f;
        f.name = in->ins.name;
        f.records = value(in->metrics.records);
        f.bytes = value(in->metrics.bytes);
        // Inputs not yet started have no buffer and report 0 buffered bytes.
        f.buffered_bytes = in->buffer ? in->buffer->buffered() : 0;
        s.inputs.push_back(std::move(f));
    }
    for (const auto &out : outputs_) {
        const OutputMetrics &m = out->metrics();
        OutputFigures f;
        f.name = out->instance().name;
        f.proc_records = value(m.proc_records);
        f.proc_bytes = value(m.proc_bytes);
        f.errors = value(m.errors);
        f.retries = value(m.retries);
        f.retries_failed = value(m.retries_failed);
        f.dropped_records = value(m.dropped_records);
        f.retried_records = value(m.retried_records);
        f.buffered_bytes = value(m.buffered_bytes);
        f.buffered_chunks = value(m.buffered_chunks);
        f.failing = m.failing.load(std::memory_order_relaxed);
        for (const NodeMetrics &node : out->instance().nodes())
            f.nodes.push_back({node.name, value(node.chunks), value(node.records),
                               value(node.bytes), value(node.errors), value(node.failed_over),
                               node.is_up(), node.weight, node.standby});
        s.outputs.push_back(std::move(f));
    }
    return s;
}

// Does nothing for an input without a descriptor or already in the wanted state. Unwatching uses
// EPOLL_CTL_MOD with no events, so the descriptor stays registered and can be watched again with
// one call. The flag changes only if epoll_ctl succeeds.
void Engine::set_watch(InputEntry &in, bool on) {
    if (in.fd < 0 || in.watched == on)
        return;
    epoll_event ev{};
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    ev.data.ptr = &in;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, in.fd, &ev) == 0)
        in.watched = on;
}

// Runs after a wake-up. It skips inputs still over their memory limit, unpauses the rest, routes
// the full chunks they held and watches them again. The watch is restored only if resume or
// routing did not pause the input again.
void Engine::resume_paused() {
    for (auto &in : inputs_) {
        if (!in->started || !in->ins.paused || in->buffer->over_limit())
            continue;
        in->ins.paused = false;
        if (in->ins.plugin->resume)
            in->ins.plugin->resume(&in->ins);
        route_input(*in, in->buffer->take_full());
        if (!in->ins.paused)
            set_watch(*in, true);
    }
}

// Tells the chunk how many outputs route its tag before any output gets it. A chunk no output
// routes is only noted in the debug log.
void Engine::route(const ChunkRef &chunk) {
    int routed = 0;
    for (auto &out : outputs_)
        routed += out->routes(chunk->tag());
    chunk->routed(routed);
    for (auto &out : outputs_)
        if (out->routes(chunk->tag()))
            out->enqueue(chunk);
    if (routed == 0)
        log(LogLevel::Debug, PV_MSG_NO_ROUTE, chunk->tag().c_str(), chunk->records());
}

// While older chunk files of an input wait to be loaded, its new sealed chunks wait
// behind them on disk: a tag's chunks reach the outputs in the order they were sealed.
void Engine::route_input(InputEntry &in, std::vector<ChunkRef> chunks) {
    // Whether the input is behind is decided once for the whole batch. Only chunks already stored
    // are parked behind the backlog; chunks without a file are routed at once.
    const bool behind = in.store && in.store->has_backlog();
    for (ChunkRef &chunk : chunks)
        if (behind && chunk->stored())
            in.store->park(chunk->file());
        else
            route(chunk);
}

// Opens one store per input with filesystem storage, and a backlog buffer whose limit is
// storage.backlog.mem_limit. Any store that cannot be opened fails the whole start.
bool Engine::open_stores() {
    for (auto &in : inputs_) {
        if (!in->ins.storage_filesystem)
            continue;
        storage::StorageSettings settings;
        settings.path = service_.storage_path;
        settings.sync_full = service_.storage_sync_full;
        settings.checksum = service_.storage_checksum;
        settings.backlog_mem_limit = service_.storage_backlog_mem_limit;
        in->store = storage::ChunkStore::open(settings, &in->ins);
        if (!in->store)
            return false;
        in->backlog = std::make_unique<InputBuffer>(settings.backlog_mem_limit, wake_fd_);
    }
    return true;
}

// Reads chunk files of an earlier run (and parked ones) while the backlog's budget has
// room; each one read goes to the outputs at once.
void Engine::load_backlog() {
    for (auto &in : inputs_) {
        // Stops for an input when its backlog is empty or the backlog buffer is over its limit.
        // Chunks routed from it give their memory back, and the wake-up that follows lets the loop
        // load more.
        while (in->store && in->store->has_backlog() && !in->backlog->over_limit()) {
            storage::LoadedChunk loaded;
            // A chunk that cannot be loaded is skipped, and the loop condition is checked again.
            if (!in->store->load_next(&loaded))
                continue;
            // The chunk's memory is charged as its data's capacity, which can exceed its size, and
            // the charge is taken before the chunk is routed.
            size_t held = loaded.data.capacity();
            auto chunk = std::make_shared<const SealedChunk>(
                in->backlog.get(), std::move(loaded.tag), std::move(loaded.data), loaded.records,
                held, std::move(loaded.file));
            in->backlog->hold(held); // given back when the chunk goes
            route(chunk);
        }
    }
}

// Routes the chunks sealed since the last pass; it runs on each timer tick and once more after the
// loop ends.
void Engine::dispatch_sealed() {
    for (auto &in : inputs_)
        if (in->buffer)
            route_input(*in, in->buffer->take_sealed());
}

// Unwatches, stops and marks each started input, so handle() and resume_paused() skip it from then
// on.
void Engine::stop_inputs() {
    for (auto &in : inputs_)
        if (in->started) {
            set_watch(*in, false);
            if (in->ins.plugin->stop)
                in->ins.plugin->stop(&in->ins);
            in->started = false;
            in->fd = -1;
        }
}

void Engine::handle(void *ptr) {
    // A read that fails or reads nothing means there was no expiry to handle, so the timer's work
    // is skipped.
    if (ptr == &timer_marker) {
        uint64_t count;
        if (read(timer_fd_, &count, sizeof count) > 0) {
            load_backlog();
            dispatch_sealed();
        }
        return;
    }
    auto *in = static_cast<InputEntry *>(ptr);
    // An event from the same epoll_wait batch can still arrive for an input that was stopped or
    // paused.
    if (!in->started || in->ins.paused)
        return;
    in->ins.plugin->collect(&in->ins);
    // A full chunk leaves at once; the flush timer only seals partly filled ones.
    route_input(*in, in->buffer->take_full());
    // A paused input stops being watched until resume_paused finds it back under its limit.
    if (in->ins.paused)
        set_watch(*in, false);
}

// Running out of memory ends this turn's work on an event, never the loop: what stayed
// in the buffers goes out on a later turn.
template <typename Work> void Engine::out_of_memory_guard(Work work) {
    try {
        work();
    } catch (const std::bad_alloc &) {
        log(LogLevel::Error, PV_MSG_LOOP_OUT_OF_MEMORY);
    }
}

// Each pass handles up to 16 events, then checks the stop flag, then does the wake-up work. On
// leaving, the inputs stop first and the chunks they sealed last are routed, so they reach the
// outputs before stop() starts the Grace window.
void Engine::run_loop() {
    epoll_event events[16];
    for (;;) {
        // A timeout of -1 blocks until a descriptor is ready, so the loop uses no CPU while idle.
        int n = epoll_wait(epoll_fd_, events, 16, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log(LogLevel::Error, PV_MSG_EPOLL_FAILED, errno);
            break;
        }
        bool woken = false;
        for (int i = 0; i < n; ++i)
            if (events[i].data.ptr == &wake_marker) {
                uint64_t count;
                if (read(wake_fd_, &count, sizeof count) < 0) {
                    // Nothing to read: another wake-up consumed the counter.
                }
                woken = true;
            } else {
                out_of_memory_guard([&] { handle(events[i].data.ptr); });
            }
        // Checked after the whole batch, so events already returned are still handled before the
        // loop ends.
        if (stop_requested_.load(std::memory_order_acquire))
            break;
        if (woken)
            out_of_memory_guard([&] {
                load_backlog();
                resume_paused();
            });
    }
    stop_inputs();
    out_of_memory_guard([&] { dispatch_sealed(); });
}

} // namespace engine
