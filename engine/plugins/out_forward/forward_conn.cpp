/*
 * Implements the connection to the receiver: resolving and connecting a non-blocking TCP socket,
 * an optional TLS handshake over a custom BIO that sends with MSG_NOSIGNAL, and bounded reads and
 * writes. Every wait goes through wait_fd, which polls the socket together with the abort
 * descriptor and gives up at the deadline. A TlsContext is initialised once and its SSL_CTX handed
 * to each Connection::open. The open must succeed before writes or reads touch the socket. close,
 * also run by the destructor, frees the SSL object before closing the descriptor.
 */
#include "engine/plugins/out_forward/forward_conn.h"
#include "engine/plugins/out_forward/forward_messages.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace fwd {

const char *io_text(Io io) {
    switch (io) {
    case Io::Ok:
        return FWD_MSG_IO_OK;
    case Io::Closed:
        return FWD_MSG_IO_CLOSED;
    case Io::Timeout:
        return FWD_MSG_IO_TIMEOUT;
    case Io::Aborted:
        return FWD_MSG_IO_ABORTED;
    case Io::Failed:
        return FWD_MSG_IO_FAILED;
    }
    // Reached only for a value outside the five named ones, which only a cast could produce.
    return FWD_MSG_IO_UNKNOWN;
}

namespace {

// Waits until `fd` has one of `events`, the deadline passes or abort_fd fires.
Io wait_fd(int fd, short events, Deadline deadline, int abort_fd) {
    for (;;) {
        // The time left is recomputed each round, so EINTR retries and long waits split into
        // pieces still end at the original deadline.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Io::Timeout;
        pollfd p[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
        // Without an abort descriptor only the socket is polled. Each poll is capped at 60 s and
        // the loop repeats. The extra millisecond stops an early wake: with 1.9 ms left the cast
        // gives 1 and poll waits 2 ms, so it does not wake just short of the deadline and loop
        // again for nothing.
        int n = poll(p, abort_fd >= 0 ? 2 : 1, left > 60000 ? 60000 : static_cast<int>(left) + 1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Io::Failed;
        }
        // Abort is checked before readiness, so an abort wins even when the socket became ready in
        // the same poll.
        if (abort_fd >= 0 && (p[1].revents & POLLIN))
            return Io::Aborted;
        // Any revents, POLLERR or POLLHUP included, counts as ready; the next I/O call reports the
        // actual error. A poll that timed out leaves revents zero, and the loop then returns
        // Timeout.
        if (p[0].revents)
            return Io::Ok;
    }
}

std::string ssl_error_text() {
    // Takes the oldest queued error and then empties the queue, so a later call does not report it
    // again. An empty queue gives a generic TLS error text.
    unsigned long e = ERR_get_error();
    if (e == 0)
        return FWD_MSG_TLS_ERROR;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// A socket BIO that sends with MSG_NOSIGNAL: a receiver that hangs up must give an
// error, not a SIGPIPE that ends the host process.
int nosig_write(BIO *b, const char *buf, int len) {
    // start_tls stores the descriptor in the BIO's data pointer as an integer cast to a pointer.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    ssize_t n = send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    // EAGAIN, EWOULDBLOCK and EINTR set the retry flag, which OpenSSL turns into
    // SSL_ERROR_WANT_WRITE for tls_wait; other errors pass through as -1.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int nosig_read(BIO *b, char *buf, int len) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    // Reads need no signal flag. Retries are handled as in nosig_write and yield
    // SSL_ERROR_WANT_READ, and a return of 0 is the peer's end of stream.
    ssize_t n = recv(fd, buf, static_cast<size_t>(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(b);
    return static_cast<int>(n);
}

long nosig_ctrl(BIO *, int cmd, long, void *) {
    // Flush succeeds at once because this layer buffers nothing; every other control returns 0,
    // which means unsupported.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int nosig_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD *nosig_method() {
    // Built once, on first use, and shared by every connection. It stays null if BIO_meth_new
    // failed, which TlsContext::init reports.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "forward socket");
        if (m) {
            BIO_meth_set_write(m, nosig_write);
            BIO_meth_set_read(m, nosig_read);
            BIO_meth_set_ctrl(m, nosig_ctrl);
            BIO_meth_set_create(m, nosig_create);
        }
        return m;
    }();
    return method;
}

bool is_ip_literal(const std::string &host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

} // namespace

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

bool TlsContext::init(const ForwardConfig &c, std::string *error) {
    // Leftover errors are cleared first, so ssl_error_text reports a failure from this call.
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        *error = FWD_MSG_TLS_CONTEXT + ssl_error_text();
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // Partial-write mode lets SSL_write return after taking part of a buffer, which write_tls
    // counts. The moving-buffer mode lets a retry pass the same bytes from a different address.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (c.tls_verify) {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        // Without tls.ca_file the system's default CA locations are used; with it, only that file.
        bool loaded =
            c.tls_ca_file.empty()
                ? SSL_CTX_set_default_verify_paths(ctx_) == 1
                : SSL_CTX_load_verify_locations(ctx_, c.tls_ca_file.c_str(), nullptr) == 1;
        if (!loaded) {
            *error = engine::format_text(FWD_MSG_CA_FILE, c.tls_ca_file.c_str(),
                                         ssl_error_text().c_str());
            return false;
        }
    } else {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    // load_forward_config has already refused a certificate without a key.
    // SSL_CTX_check_private_key confirms the key belongs to the certificate.
    if (!c.tls_crt_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx_, c.tls_crt_file.c_str()) != 1) {
            *error = engine::format_text(FWD_MSG_CRT_FILE, c.tls_crt_file.c_str(),
                                         ssl_error_text().c_str());
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx_, c.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx_) != 1) {
            *error = engine::format_text(FWD_MSG_KEY_FILE, c.tls_key_file.c_str(),
                                         ssl_error_text().c_str());
            return false;
        }
    }
    // The BIO method is created here so that its failure shows at init, not at the first
    // connection.
    if (!nosig_method()) {
        *error = FWD_MSG_TLS_SOCKET_LAYER;
        return false;
    }
    return true;
}

void Connection::close() {
    if (ssl_) {
        // No close_notify: the peer may be gone, and a blocking shutdown would wait.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool Connection::open(const ForwardConfig &config, SSL_CTX *tls, int abort_fd, Deadline deadline,
                      std::string *error) {
    // Any earlier connection is dropped first, so open also serves as a reconnect. The abort
    // descriptor and the refusal flag belong to this attempt.
    close();
    abort_fd_ = abort_fd;
    certificate_refused_ = false;
    if (!connect_tcp(config, deadline, error))
        return false;
    // A failed handshake closes the TCP socket too, so a false return leaves the connection
    // closed.
    if (tls && !start_tls(config, tls, deadline, error)) {
        close();
        return false;
    }
    return true;
}

bool Connection::connect_tcp(const ForwardConfig &config, Deadline deadline, std::string *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(config.host.c_str(), config.port.c_str(), &hints, &list);
    if (rc != 0) {
        *error = std::string(FWD_MSG_RESOLVE) + gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
    *error = FWD_MSG_NO_ADDRESS;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        int fd =
            socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            *error = std::string(FWD_MSG_SOCKET) + strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                Io w = wait_fd(fd, POLLOUT, deadline, abort_fd_);
                if (w != Io::Ok) {
                    ::close(fd);
                    *error = std::string(FWD_MSG_CONNECT_WAIT) + io_text(w);
                    // Timeout and abort end the whole attempt, since all addresses share one
                    // deadline; a poll failure moves on to the next address.
                    if (w == Io::Aborted || w == Io::Timeout)
                        return false;
                    continue;
                }
                socklen_t len = sizeof err;
                // After the wait, SO_ERROR holds connect's outcome, and 0 means connected.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
        if (err != 0) {
            ::close(fd);
            *error = std::string(FWD_MSG_CONNECT) + strerror(err);
            continue;
        }
        int one = 1;
        // Nagle's algorithm is turned off so each write leaves without waiting for earlier data to
        // be acknowledged. A failure to set the option is ignored.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        return true;
    }
    return false;
}

Io Connection::tls_wait(int ret, Deadline deadline, std::string *error) {
    int e = SSL_get_error(ssl_, ret);
    // WANT_READ and WANT_WRITE wait for the socket in the matching direction, and Ok tells the
    // caller to repeat the SSL call.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        Io w = wait_fd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, abort_fd_);
        if (w != Io::Ok)
            *error = io_text(w);
        return w;
    }
    // A close_notify, or an end of file with no queued error and ret 0, is the peer hanging up, so
    // it counts as Closed, not Failed.
    if (e == SSL_ERROR_ZERO_RETURN ||
        (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && ret == 0)) {
        *error = io_text(Io::Closed);
        return Io::Closed;
    }
    *error = e == SSL_ERROR_SYSCALL ? std::string(strerror(errno)) : ssl_error_text();
    return Io::Failed;
}

bool Connection::start_tls(const ForwardConfig &config, SSL_CTX *tls, Deadline deadline,
                           std::string *error) {
    ERR_clear_error();
    ssl_ = SSL_new(tls);
    // If SSL_new failed, no BIO is made. open then calls close, which frees whatever was created.
    BIO *bio = ssl_ ? BIO_new(nosig_method()) : nullptr;
    if (!bio) {
        *error = FWD_MSG_TLS + ssl_error_text();
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd_)));
    // One BIO serves both directions, and SSL_set_bio gives it to the SSL object, which frees it.
    SSL_set_bio(ssl_, bio, bio);
    const std::string &name = config.tls_vhost.empty() ? config.host : config.tls_vhost;
    // SNI carries only host names, so an IP literal sends none.
    if (!is_ip_literal(name))
        SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (config.tls_verify) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
        // With verification on, the certificate must match the name: an IP address is checked
        // against its IP entries, a host name against its DNS names.
        bool ok = is_ip_literal(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                      : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1;
        if (!ok) {
            *error = engine::format_text(FWD_MSG_TLS_NAME, name.c_str());
            return false;
        }
    }
    for (;;) {
        ERR_clear_error();
        int ret = SSL_connect(ssl_);
        if (ret == 1)
            return true;
        // A verification failure ends the loop at once and sets certificate_refused_. It is
        // reported with OpenSSL's text for the verify code, not as a handshake error.
        long verify = SSL_get_verify_result(ssl_);
        if (config.tls_verify && verify != X509_V_OK) {
            certificate_refused_ = true;
            *error = std::string(FWD_MSG_TLS_VERIFY) + X509_verify_cert_error_string(verify);
            return false;
        }
        std::string why;
        // Otherwise the loop waits for what the handshake needs next and tries again until the
        // deadline.
        Io w = tls_wait(ret, deadline, &why);
        if (w != Io::Ok) {
            *error = FWD_MSG_TLS_HANDSHAKE + why;
            return false;
        }
    }
}

Io Connection::write_all(const Slice *parts, size_t count, Clock::duration stall,
                         std::string *error) {
    if (fd_ < 0) {
        *error = FWD_MSG_NOT_CONNECTED;
        return Io::Failed;
    }
    if (ssl_)
        return write_tls(parts, count, stall, error);
    // One sendmsg over all slices: the message leaves in as few segments as it can.
    constexpr size_t kMaxParts = 8;
    // More than 8 slices are refused rather than split across several sendmsg calls.
    if (count > kMaxParts) {
        *error = FWD_MSG_TOO_MANY_PARTS;
        return Io::Failed;
    }
    iovec iov[kMaxParts];
    size_t n_iov = 0;
    for (size_t i = 0; i < count; ++i)
        if (parts[i].size)
            iov[n_iov++] = {const_cast<void *>(parts[i].data), parts[i].size};
    size_t first = 0;
    // The stall deadline restarts after every partial send, so a slow but moving receiver never
    // times out; only `stall` with no byte accepted does.
    Deadline deadline = Clock::now() + stall;
    while (first < n_iov) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = n_iov - first;
        ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                *error = strerror(errno);
                // EPIPE and ECONNRESET mean the receiver hung up and are reported as Closed; other
                // errors are reported as Failed.
                return errno == EPIPE || errno == ECONNRESET ? Io::Closed : Io::Failed;
            }
            Io w = wait_fd(fd_, POLLOUT, deadline, abort_fd_);
            if (w != Io::Ok) {
                *error = std::string(FWD_MSG_WRITE_WAIT) + io_text(w);
                return w;
            }
            continue;
        }
        size_t done = static_cast<size_t>(n);
        // Skips the fully sent vectors and trims the first partial one. With vectors of 10 and 100
        // bytes and n = 30, the first is dropped, done becomes 20, and the second shrinks to 80
        // bytes starting 20 bytes in.
        while (first < n_iov && done >= iov[first].iov_len)
            done -= iov[first++].iov_len;
        if (first < n_iov) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
        deadline = Clock::now() + stall;
    }
    return Io::Ok;
}

Io Connection::write_tls(const Slice *parts, size_t count, Clock::duration stall,
                         std::string *error) {
    for (size_t i = 0; i < count; ++i) {
        const char *p = static_cast<const char *>(parts[i].data);
        size_t left = parts[i].size;
        Deadline deadline = Clock::now() + stall;
        while (left > 0) {
            ERR_clear_error();
            // SSL_write takes an int, so a slice above 1 GiB goes out in pieces of at most 2^30
            // bytes.
            int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
            int ret = SSL_write(ssl_, p, chunk);
            if (ret <= 0) {
                Io w = tls_wait(ret, deadline, error);
                if (w != Io::Ok) {
                    // A timeout here is a stall, so it gets its own message in place of the
                    // generic one.
                    if (w == Io::Timeout)
                        *error = FWD_MSG_WRITE_TIMEOUT;
                    return w;
                }
                continue;
            }
            p += ret;
            left -= static_cast<size_t>(ret);
            deadline = Clock::now() + stall;
        }
    }
    return Io::Ok;
}

Io Connection::read_some(uint8_t *buf, size_t cap, size_t *got, Deadline deadline,
                         std::string *error) {
    *got = 0;
    if (fd_ < 0) {
        *error = FWD_MSG_NOT_CONNECTED;
        return Io::Failed;
    }
    for (;;) {
        // Acknowledge what arrives at once. A receiver that writes its acks with Nagle's
        // algorithm holds each ack until the previous one was acknowledged, and a delayed
        // acknowledgement from here (up to 40 ms) would then stall every chunk in flight.
        int one = 1;
        // TCP_QUICKACK is not permanent in the kernel, so it is set again before every read; the
        // result is ignored.
        setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        if (ssl_) {
            ERR_clear_error();
            int ret = SSL_read(ssl_, buf, cap > (1u << 30) ? (1 << 30) : static_cast<int>(cap));
            if (ret > 0) {
                *got = static_cast<size_t>(ret);
                return Io::Ok;
            }
            Io w = tls_wait(ret, deadline, error);
            if (w != Io::Ok)
                return w;
            continue;
        }
        ssize_t n = recv(fd_, buf, cap, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return Io::Ok;
        }
        if (n == 0) {
            *error = io_text(Io::Closed);
            return Io::Closed;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = strerror(errno);
            // A connection reset counts as Closed, like an orderly end of stream.
            return errno == ECONNRESET ? Io::Closed : Io::Failed;
        }
        Io w = wait_fd(fd_, POLLIN, deadline, abort_fd_);
        if (w != Io::Ok) {
            *error = io_text(w);
            return w;
        }
    }
}

Io Connection::read_ready(uint8_t *buf, size_t cap, size_t *got, std::string *error) {
    // A deadline already passed makes read_some take what is there and not wait.
    Io io = read_some(buf, cap, got, Clock::now(), error);
    // Here Timeout only means nothing was ready, so it becomes Ok with no bytes; Closed and Failed
    // pass through.
    if (io == Io::Timeout) {
        *got = 0;
        return Io::Ok;
    }
    return io;
}

size_t Connection::pending() const {
    // Plain TCP keeps no bytes above the kernel, so the answer is 0.
    if (!ssl_)
        return 0;
    int n = SSL_pending(ssl_);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t Connection::send_buffer_size() const {
    int size = 0;
    socklen_t len = sizeof size;
    if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 || size < 0)
        return 0;
    return static_cast<size_t>(size);
}

bool Connection::peer_gone() {
    if (fd_ < 0)
        return true;
    // POLLRDHUP shows a half-closed peer even when no data is queued. The zero timeout makes this
    // a check, not a wait.
    pollfd p = {fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    // With nothing ready and no hang-up, or when poll itself fails, the receiver counts as still
    // there.
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL))
        return true;
    if (ssl_) {
        // TLS 1.3 servers send session tickets after the handshake; reading consumes
        // them and shows whether anything else (data, an alert, the end) came.
        uint8_t byte;
        ERR_clear_error();
        int ret = SSL_read(ssl_, &byte, 1);
        // A byte of application data is unasked-for data, so the connection counts as gone; the
        // byte that was read is discarded.
        if (ret > 0)
            return true;
        int e = SSL_get_error(ssl_, ret);
        ERR_clear_error();
        // WANT_READ after only handshake records, such as session tickets, means nothing else came
        // and the peer is still there. Any other result, a close_notify included, counts as gone.
        return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
    }
    return true; // data nobody asked for, or the end of the stream
}

} // namespace fwd
