// Input "raw_msgpack": the server side of the doorbell. A caller in this same process
// sends a 16-byte request with the size and address of a MessagePack buffer; the input
// copies the buffer, validates it, copies its events into the engine's chunks and answers
// with a 16-byte raw_msgpack_answer_t. Because a request makes the engine read memory at
// the address it names, only requests whose kernel-reported sender is this very process
// are served; the socket file is also private to the user (mode 0600). Even so the
// address may be a stray pointer: the buffer is read with process_vm_readv on our own
// pid, which reports an unreadable range as EFAULT where a plain read would crash the
// host.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/include/raw_msgpack_wire.h"
#include "engine/input_api.h"
#include "engine/plugins/in_raw_msgpack/raw_msgpack_messages.h"
#include "engine/wire/buffer_handover.h"
#include "engine/wire/event_decoder.h"

namespace {

using namespace engine;

struct Sender {
    sockaddr_un addr;
    socklen_t len;
    void *request; // the request's address, echoed in the answer
};

struct FreeBytes {
    void operator()(uint8_t *p) const { free(p); }
};

// The request being served: the engine's copy of the caller's buffer and how far its
// events have gone into chunks. A buffer whose records need more than one chunk is taken
// a chunk at a time, and waits for room in between like a new request does.
struct Pending {
    bool active = false;
    int32_t size = 0;
    size_t next = 0; // offset of the first event not yet in a chunk
    size_t records = 0;
    EventTime arrival{};
    Sender from{};
};

struct RawInput {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t self = 0;
    uint64_t max_size = 0; // Buffer_Max_Size, at most INT32_MAX
    bool held = false;     // the pending request waits for room in the buffer
    Pending pending;
    std::unique_ptr<uint8_t, FreeBytes> copy; // the copy of the pending request's buffer
    size_t copy_capacity = 0;
    // Requests of other processes, dropped; warned about at most every ten seconds.
    size_t foreign_dropped = 0;
    timespec last_warning{};
    bool warned = false;
};

struct RawSettings {
    uint64_t buffer_max_size = 0;
};

constexpr PropertyDef properties[] = {
    {.name = "Buffer_Max_Size",
     .type = PropType::Size,
     .default_value = "16M",
     .description = "largest buffer one request may hand over",
     .field = PV_FIELD(RawSettings, buffer_max_size)},
    {},
};
static_assert(fields_match(properties));

RawInput *ctx(InputInstance *ins) {
    return static_cast<RawInput *>(ins->context);
}

int raw_init(InputInstance *ins, void *data) {
    const auto *arg = static_cast<const raw_input_data_t *>(data);
    const char *path = arg ? arg->server_path : nullptr;
    const char *problem =
        !arg     ? RAW_MSG_NO_DATA
        : !path  ? RAW_MSG_PATH_NULL
        : !*path ? RAW_MSG_PATH_EMPTY
        : strnlen(path, sizeof(sockaddr_un::sun_path)) >= sizeof(sockaddr_un::sun_path)
            ? RAW_MSG_PATH_TOO_LONG
            : nullptr;
    if (problem) {
        plg_log(ins, LogLevel::Error, RAW_MSG_BAD_DATA, problem);
        return -1;
    }
    std::unique_ptr<RawInput> raw(new (std::nothrow) RawInput);
    if (!raw)
        return -1;
    raw->path = path; // may throw; raw is released on the way out
    ins->context = raw.release();
    return 0;
}

int raw_start(InputInstance *ins) {
    RawInput *raw = ctx(ins);
    const char *path = raw->path.c_str();
    uint64_t max = ins->settings<RawSettings>().buffer_max_size;
    raw->max_size = max > INT32_MAX ? INT32_MAX : max;
    raw->self = getpid();

    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            plg_log(ins, LogLevel::Error, RAW_MSG_NOT_A_SOCKET, path);
            return -1;
        }
        unlink(path); // a socket file left by an earlier run
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        plg_log(ins, LogLevel::Error, RAW_MSG_NO_SOCKET, errno);
        return -1;
    }
    int on = 1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, raw->path.size() + 1);
    // Credentials are asked for before the bind, so that no request is ever taken
    // without them. The mode is narrowed right after the bind; a request sent in between
    // still fails the sender check.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        plg_log(ins, LogLevel::Error, RAW_MSG_NO_BIND, path, errno);
        close(fd);
        return -1;
    }
    if (chmod(path, 0600) != 0 || stat(path, &st) != 0) {
        plg_log(ins, LogLevel::Error, RAW_MSG_NOT_PRIVATE, path, errno);
        close(fd);
        unlink(path);
        return -1;
    }
    raw->dev = st.st_dev;
    raw->ino = st.st_ino;
    raw->fd = fd;
    return fd;
}

void answer(InputInstance *ins, const Sender &to, int32_t status, uint32_t records) {
    // Taken records are in their chunk files (as storage.sync asks) before the caller
    // learns they were taken.
    if (status == RAW_MSGPACK_ACCEPTED && !input_persist(ins))
        status = RAW_MSGPACK_REFUSED;
    raw_msgpack_answer_t a{};
    a.status = status;
    a.records = records;
    a.data = to.request;
    if (to.len <= sizeof(sa_family_t))
        return; // an unbound sender has no address to answer to
    if (sendto(ctx(ins)->fd, &a, sizeof a, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&to.addr),
               to.len) != static_cast<ssize_t>(sizeof a))
        plg_log(ins, LogLevel::Warn, RAW_MSG_NO_ANSWER, errno);
}

void note_foreign(InputInstance *ins, pid_t pid) {
    RawInput *raw = ctx(ins);
    ++raw->foreign_dropped;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (raw->warned && now.tv_sec - raw->last_warning.tv_sec < 10)
        return;
    plg_log(ins, LogLevel::Warn, RAW_MSG_FOREIGN, raw->foreign_dropped, static_cast<int>(pid));
    raw->foreign_dropped = 0;
    raw->last_warning = now;
    raw->warned = true;
}

enum class Got { Request, Invalid, Nothing };

// Takes one datagram off the socket. Request: a 16-byte request of this process in
// *req. Invalid: one of this process that is not 16 bytes, answered with "refused".
// Nothing: the socket is empty or failed; foreign datagrams are dropped and skipped.
Got receive(InputInstance *ins, doorbell_msg_t *req, Sender *from) {
    RawInput *raw = ctx(ins);
    for (;;) {
        alignas(8) unsigned char buf[sizeof(doorbell_msg_t)];
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        *from = Sender{};
        msg.msg_name = &from->addr;
        msg.msg_namelen = sizeof from->addr;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(raw->fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                plg_log(ins, LogLevel::Error, RAW_MSG_RECEIVE_FAILED, errno);
            return Got::Nothing;
        }
        from->len = msg.msg_namelen;
        ucred cred{};
        bool have_cred = false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
                have_cred = true;
            }
        if (!have_cred || cred.pid != raw->self) {
            note_foreign(ins, have_cred ? cred.pid : 0);
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof(doorbell_msg_t))) {
            plg_log(ins, LogLevel::Error, RAW_MSG_BAD_REQUEST_SIZE, n);
            answer(ins, *from, RAW_MSGPACK_REFUSED, 0);
            return Got::Invalid;
        }
        // Size at offset 0 and address at offset 8; bytes 4 to 7 are padding, unread.
        memcpy(&req->size, buf + offsetof(doorbell_msg_t, size), sizeof req->size);
        memcpy(&req->data, buf + offsetof(doorbell_msg_t, data), sizeof req->data);
        from->request = req->data;
        return Got::Request;
    }
}

// Copies size bytes at the caller's address into the input's copy buffer: the range
// is read by the kernel, which answers EFAULT for any part that is not mapped readable
// instead of faulting. Returns 0, or the errno that refused the range.
int copy_request(RawInput *raw, const void *address, size_t size) {
    if (size > raw->copy_capacity) {
        raw->copy.reset();
        raw->copy_capacity = 0;
        auto *bytes = static_cast<uint8_t *>(malloc(size));
        if (!bytes)
            return ENOMEM;
        raw->copy.reset(bytes);
        raw->copy_capacity = size;
    }
    size_t done = 0;
    while (done < size) {
        iovec local{raw->copy.get() + done, size - done};
        iovec remote{static_cast<char *>(const_cast<void *>(address)) + done, size - done};
        ssize_t n = process_vm_readv(raw->self, &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EFAULT; // a partial read stopped at the unreadable part
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Moves events of the pending request into chunks, a chunk at a time, until all are in
// (then answers) or the buffer is above Mem_Buf_Limit (then holds the request).
void pump_events(InputInstance *ins) {
    RawInput *raw = ctx(ins);
    Pending &p = raw->pending;
    const uint8_t *data = raw->copy.get();
    const size_t size = static_cast<size_t>(p.size);
    while (p.next < size) {
        if (input_over_limit(ins)) {
            // Back-pressure: the caller waits for its answer until there is room.
            raw->held = true;
            ins->paused = true;
            plg_log(ins, LogLevel::Debug, RAW_MSG_HELD);
            return;
        }
        DecodeOutcome r;
        std::string *chunk = nullptr;
        size_t before = 0;
        try {
            chunk = &input_open_chunk(ins);
            before = chunk->size();
            // The first call validates the whole buffer; the later ones continue where
            // it stopped.
            r = decode_events_from(data, size, p.next, p.arrival, *chunk, input_chunk_room(ins),
                                   p.next > 0);
        } catch (const std::bad_alloc &) {
            r = DecodeOutcome{};
            snprintf(r.reason, sizeof r.reason, RAW_MSG_OUT_OF_MEMORY);
        }
        if (!r.ok) {
            if (chunk)
                input_undo(ins, before);
            plg_log(ins, LogLevel::Error, RAW_MSG_REJECTED, p.size, r.error_at, r.reason);
            // Events already taken stay taken; a fault is only ever found by the first
            // call, and running out of memory later is answered like a fault.
            p.active = false;
            answer(ins, p.from, RAW_MSGPACK_REJECTED, static_cast<uint32_t>(p.records));
            return;
        }
        input_commit(ins, before, r.records);
        p.records += r.records;
        p.next = r.next;
    }
    p.active = false;
    answer(ins, p.from, RAW_MSGPACK_ACCEPTED, static_cast<uint32_t>(p.records));
}

// pump_events, with the answer it owes the caller given even when memory runs out past
// the decoder (in the chunk's bookkeeping or its file): records already taken stay taken
// and are counted in it.
void pump(InputInstance *ins) {
    try {
        pump_events(ins);
    } catch (const std::bad_alloc &) {
        Pending &p = ctx(ins)->pending;
        plg_log(ins, LogLevel::Error, RAW_MSG_REJECTED, p.size, p.next, RAW_MSG_OUT_OF_MEMORY);
        p.active = false;
        answer(ins, p.from, RAW_MSGPACK_REJECTED, static_cast<uint32_t>(p.records));
    }
}

void serve(InputInstance *ins, const doorbell_msg_t &req, const Sender &from) {
    RawInput *raw = ctx(ins);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The copy is the input's only read of the caller's buffer. The kernel makes it, so a
    // ThreadSanitizer build learns of the hand-over only from the annotations, which are
    // left out for a range that is not ours to name.
    int failed = copy_request(raw, req.data, static_cast<size_t>(req.size));
    if (failed == 0) {
        pv_handover::acquire(req.data);
        pv_handover::release(req.data);
    }
    if (failed == ENOMEM) {
        plg_log(ins, LogLevel::Error, RAW_MSG_REJECTED, req.size, size_t{0}, RAW_MSG_OUT_OF_MEMORY);
        answer(ins, from, RAW_MSGPACK_REJECTED, 0);
        return;
    }
    if (failed != 0) {
        plg_log(ins, LogLevel::Error, RAW_MSG_UNREADABLE, req.size, req.data, failed);
        answer(ins, from, RAW_MSGPACK_REFUSED, 0);
        return;
    }
    Pending &p = raw->pending;
    p = Pending{};
    p.active = true;
    p.size = req.size;
    p.arrival = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
    p.from = from;
    pump(ins);
}

void raw_collect(InputInstance *ins) {
    RawInput *raw = ctx(ins);
    doorbell_msg_t req;
    Sender from;
    while (!raw->held) {
        Got got = receive(ins, &req, &from);
        if (got == Got::Nothing)
            return;
        if (got == Got::Invalid)
            continue;
        if (req.size <= 0 || static_cast<uint64_t>(req.size) > raw->max_size) {
            plg_log(ins, LogLevel::Error, RAW_MSG_SIZE_OUTSIDE, req.size,
                    static_cast<unsigned long long>(raw->max_size));
            answer(ins, from, RAW_MSGPACK_REFUSED, 0);
            continue;
        }
        serve(ins, req, from);
    }
}

void raw_resume(InputInstance *ins) {
    RawInput *raw = ctx(ins);
    if (!raw->held)
        return;
    raw->held = false;
    pump(ins);
}

void raw_stop(InputInstance *ins) {
    RawInput *raw = ctx(ins);
    if (raw->fd < 0)
        return;
    if (raw->pending.active) {
        // A held request is refused; the records of a buffer taken in part stay taken
        // and are counted in the answer.
        raw->held = false;
        raw->pending.active = false;
        answer(ins, raw->pending.from, RAW_MSGPACK_REFUSED,
               static_cast<uint32_t>(raw->pending.records));
    }
    // Requests still queued are refused, so that no caller waits for an answer forever.
    doorbell_msg_t req;
    Sender from;
    for (Got got; (got = receive(ins, &req, &from)) != Got::Nothing;)
        if (got == Got::Request)
            answer(ins, from, RAW_MSGPACK_REFUSED, 0);
    close(raw->fd);
    raw->fd = -1;
    struct stat st;
    if (lstat(raw->path.c_str(), &st) == 0 && st.st_dev == raw->dev && st.st_ino == raw->ino)
        unlink(raw->path.c_str());
}

void raw_exit(InputInstance *ins) {
    RawInput *raw = ctx(ins);
    if (!raw)
        return;
    raw_stop(ins);
    delete raw;
    ins->context = nullptr;
}

} // namespace

extern const engine::InputPlugin in_raw_msgpack_plugin = {
    .name = "raw_msgpack",
    .description = "MessagePack buffers handed over by address through a Unix datagram doorbell",
    .properties = properties,
    .settings = engine::settings_of<RawSettings>(),
    .init = raw_init,
    .start = raw_start,
    .collect = raw_collect,
    .resume = raw_resume,
    .stop = raw_stop,
    .exit = raw_exit,
};
