// forward_bench_sink ADDRESS [LOG]: a forward-protocol receiver that reads and discards,
// run by the benchmarks as a process of its own. It listens on ADDRESS (an IPv4 address of
// the namespace it runs in) at a free port and prints "port N". Every complete message
// [tag, entries, option] adds the "size" of its option to a record count, and a message
// whose option carries "chunk" is answered with {"ack": chunk} at once. The entries are
// never looked into, so a gzip-compressed message costs the same as a plain one.
//
// With LOG, every message also appends one line "t_ns seq records chunk" to that file,
// written before its ack, so that the file tells what arrived even after the process was
// killed. seq is the number of the first "seq=N" stamp near the head of the entries (-1
// without one), chunk the message's chunk id ("-" without one). A message that does not
// arrive in one read gets a line "t_ns seq 0 >" as soon as its stamp is in: the message
// that was arriving when the process died.
//
// Commands on standard input, one per line:
//   at R   waits (up to 120 s) until the messages counted hold R records, then prints
//          "records bytes t_ns" as they stood when the first message reaching R was
//          complete (t_ns: CLOCK_MONOTONIC), or "timeout records bytes"
//   count  prints "records bytes" as they stand
//   marks  prints the number of messages, then one line "records bytes t_ns" per message
//          as the counts stood when it was complete, in order
// End of input ends the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <msgpack.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/engine/out_forward/message_options.h"

namespace {

struct Mark {
    uint64_t records, bytes;
    int64_t t_ns;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Mark> g_timeline; // one mark per complete message, in order
uint64_t g_records = 0, g_bytes = 0;
int g_log = -1; // the LOG file, appended to

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void count_bytes(size_t n) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_bytes += n;
}

void count_message(uint64_t records) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_records += records;
    g_timeline.push_back(Mark{g_records, g_bytes, now_ns()});
    g_cv.notify_all();
}

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The number of the first "seq=" stamp in the first 256 bytes at p (its first 18 digits),
// or -1.
long long find_seq(const char *p, size_t n) {
    n = std::min<size_t>(n, 256);
    const char *at = p ? static_cast<const char *>(memmem(p, n, "seq=", 4)) : nullptr;
    if (!at)
        return -1;
    long long seq = 0;
    int digits = 0;
    for (at += 4; at < p + n && *at >= '0' && *at <= '9' && digits < 18; ++at, ++digits)
        seq = seq * 10 + (*at - '0');
    return digits > 0 ? seq : -1;
}

long long first_seq(const msgpack_object &entries) {
    if (entries.type == MSGPACK_OBJECT_BIN)
        return find_seq(entries.via.bin.ptr, entries.via.bin.size);
    if (entries.type == MSGPACK_OBJECT_STR)
        return find_seq(entries.via.str.ptr, entries.via.str.size);
    return -1;
}

void log_line(long long seq, uint64_t records, std::string_view chunk) {
    char line[256];
    int n = snprintf(line, sizeof line, "%lld %lld %llu %.*s\n", static_cast<long long>(now_ns()),
                     seq, static_cast<unsigned long long>(records),
                     static_cast<int>(std::min<size_t>(chunk.size(), 128)), chunk.data());
    // One write per line: O_APPEND keeps the lines of several connections whole.
    if (n > 0 && write(g_log, line, static_cast<size_t>(std::min<int>(n, sizeof line - 1))) < 0)
        fprintf(stderr, "forward_bench_sink: cannot write the log: %s\n", strerror(errno));
}

// Counts one message and answers its ack; false when it is not [tag, entries(, option)].
bool take_message(int fd, const msgpack_object &m) {
    if (m.type != MSGPACK_OBJECT_ARRAY || m.via.array.size < 2)
        return false;
    uint64_t records = 0;
    if (m.via.array.size >= 3 && m.via.array.ptr[2].type == MSGPACK_OBJECT_MAP) {
        fwdbench::MessageOptions options = fwdbench::read_options(m.via.array.ptr[2].via.map);
        records = options.records;
        if (g_log >= 0)
            log_line(first_seq(m.via.array.ptr[1]), records,
                     options.chunk.empty() ? std::string_view("-") : options.chunk);
        if (!options.chunk.empty()) {
            std::string ack = fwdbench::ack_message(options.chunk);
            if (!send_all(fd, ack.data(), ack.size()))
                return false;
        }
    }
    count_message(records);
    return true;
}

void serve(int fd) {
    std::vector<char> buf(4 << 20);
    size_t start = 0, end = 0;
    msgpack_unpacked message;
    msgpack_unpacked_init(&message);
    bool marked = false; // the message under way has its start line in the log
    for (;;) {
        // Room for the next read: move the unread tail to the front when the space after it
        // runs short, and grow only when one message needs more than the whole buffer.
        if (buf.size() - end < (1 << 20)) {
            if (start > 0) {
                memmove(buf.data(), buf.data() + start, end - start);
                end -= start;
                start = 0;
            }
            if (buf.size() - end < (1 << 20))
                buf.resize(buf.size() * 2);
        }
        ssize_t n = recv(fd, buf.data() + end, buf.size() - end, 0);
        if (n <= 0)
            break;
        count_bytes(static_cast<size_t>(n));
        end += static_cast<size_t>(n);
        // The entries are a bin or str object: the parser only checks that they are all
        // there and points at them, so a partial message costs one header check per read.
        bool failed = false;
        while (start < end && !failed) {
            size_t off = 0;
            msgpack_unpack_return r =
                msgpack_unpack_next(&message, buf.data() + start, end - start, &off);
            if (r == MSGPACK_UNPACK_CONTINUE)
                break;
            failed = r != MSGPACK_UNPACK_SUCCESS || !take_message(fd, message.data);
            start += off;
            marked = false;
        }
        if (g_log >= 0 && !marked && start < end) {
            long long seq = find_seq(buf.data() + start, end - start);
            if (seq >= 0) {
                log_line(seq, 0, ">");
                marked = true;
            }
        }
        if (failed) {
            fprintf(stderr,
                    "forward_bench_sink: not a forward message, or its ack could not be sent: "
                    "connection closed\n");
            break;
        }
        if (start == end)
            start = end = 0;
    }
    msgpack_unpacked_destroy(&message);
    close(fd);
}

void answer_at(uint64_t records) {
    std::unique_lock<std::mutex> lk(g_mu);
    bool reached =
        g_cv.wait_for(lk, std::chrono::seconds(120), [&] { return g_records >= records; });
    if (!reached) {
        printf("timeout %llu %llu\n", static_cast<unsigned long long>(g_records),
               static_cast<unsigned long long>(g_bytes));
        return;
    }
    if (records == 0) {
        printf("0 0 %lld\n", static_cast<long long>(now_ns()));
        return;
    }
    auto m = std::lower_bound(g_timeline.begin(), g_timeline.end(), records,
                              [](const Mark &mark, uint64_t r) { return mark.records < r; });
    printf("%llu %llu %lld\n", static_cast<unsigned long long>(m->records),
           static_cast<unsigned long long>(m->bytes), static_cast<long long>(m->t_ns));
}

void answer_marks() {
    std::lock_guard<std::mutex> lk(g_mu);
    printf("%zu\n", g_timeline.size());
    for (const Mark &m : g_timeline)
        printf("%llu %llu %lld\n", static_cast<unsigned long long>(m.records),
               static_cast<unsigned long long>(m.bytes), static_cast<long long>(m.t_ns));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: forward_bench_sink ADDRESS [LOG]\n");
        return 2;
    }
    if (argc == 3) {
        g_log = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (g_log < 0) {
            fprintf(stderr, "forward_bench_sink: cannot open %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (listener < 0 || inet_pton(AF_INET, argv[1], &a.sin_addr) != 1 ||
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        fprintf(stderr, "forward_bench_sink: cannot listen on %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    printf("port %d\n", ntohs(a.sin_port));
    fflush(stdout);
    // Connections are served until the process ends; the benchmark ends it.
    std::thread([listener] {
        for (;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread(serve, fd).detach();
        }
    }).detach();
    std::string line;
    while (std::getline(std::cin, line)) {
        unsigned long long records = 0;
        if (sscanf(line.c_str(), "at %llu", &records) == 1) {
            answer_at(records);
        } else if (line == "count") {
            std::lock_guard<std::mutex> lk(g_mu);
            printf("%llu %llu\n", static_cast<unsigned long long>(g_records),
                   static_cast<unsigned long long>(g_bytes));
        } else if (line == "marks") {
            answer_marks();
        } else {
            printf("unknown command\n");
        }
        fflush(stdout);
    }
    return 0;
}
