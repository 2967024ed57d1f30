// The library's side of the doorbell: its client socket and the 16-byte exchange.
//
// Only the buffer's size and address cross the socket; the input reads the bytes in
// place (same process) and answers once it has copied them. Every address record is the
// whole 110-byte sockaddr_un, zeroed, and that full length is passed to the kernel.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/wire/buffer_handover.h"
#include "forwarder_messages.h"
#include "postvane_internal.h"

namespace postvane {
namespace {

static_assert(sizeof(sockaddr_un) == 110, "Unix address record");

// The caller guarantees a terminated path of at most kMaxSocketPath characters.
sockaddr_un unix_address(const char *path) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strnlen(path, kMaxSocketPath));
    return address;
}

// How long one slice of add_data's wait lasts before the input is checked again.
constexpr int kWaitSliceMs = 200;

// Whether a socket is bound and open at the server path: a datagram socket's connect
// reaches the bound socket without sending anything, and fails when the file is gone
// (ENOENT) or its socket is closed (ECONNREFUSED). When the probe cannot tell (no
// descriptor to spare, another error), the file alone decides: the input removes it once
// its socket is closed.
bool input_serves(const raw_context_t *context) {
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        sockaddr_un server = unix_address(context->server_path);
        int connected = connect(probe, reinterpret_cast<const sockaddr *>(&server), sizeof server);
        int error = errno;
        close(probe);
        if (connected == 0)
            return true;
        if (error == ENOENT || error == ECONNREFUSED)
            return false;
    }
    struct stat status;
    return lstat(context->server_path, &status) == 0 || errno != ENOENT;
}

// Sends the 16-byte request to the server path; false unless it went out whole.
bool send_request(const raw_context_t *context, int socket, int size, void *data) {
    // A path that does not fit an address whole would name some other socket.
    if (strnlen(context->server_path, sizeof context->server_path) > kMaxSocketPath)
        return false;
    doorbell_msg_t request;
    memset(&request, 0, sizeof request);
    request.size = size;
    request.data = data;
    sockaddr_un server = unix_address(context->server_path);

    pv_handover::release(data);
    ssize_t sent;
    do {
        sent = sendto(socket, &request, sizeof request, 0,
                      reinterpret_cast<const sockaddr *>(&server), sizeof server);
    } while (sent < 0 && errno == EINTR);
    // Nothing bound there, a send error or a short send: no answer can come, so do not wait.
    return sent == static_cast<ssize_t>(sizeof request);
}

} // namespace

int open_client_socket(raw_context_t *context) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        print_out(msg::kCannotCreateClientSocket);
        return -1;
    }
    sockaddr_un address = unix_address(context->client_path);
    // A file left at this path by an earlier run must not make the bind fail.
    unlink(context->client_path);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        print_out(msg::kCannotBindClientSocket);
        return -1;
    }
    // An answer tells the caller that its buffer is free again, so only this user may
    // send one (whatever the umask made of the new file).
    chmod(context->client_path, S_IRUSR | S_IWUSR);
    return fd;
}

bool connect_client_socket(const raw_context_t *context) {
    sockaddr_un server = unix_address(context->server_path);
    if (connect(context->client_socket, reinterpret_cast<const sockaddr *>(&server),
                sizeof server) != 0) {
        print_out(msg::kCannotConnectClientSocket);
        return false;
    }
    return true;
}

ssize_t doorbell_exchange(const raw_context_t *context, int socket, int size, void *data,
                          unsigned char (&answer)[16]) {
    if (!send_request(context, socket, size, data))
        return -1;
    ssize_t received;
    do {
        sockaddr_un from;
        socklen_t from_length = sizeof from;
        // A datagram longer than 16 bytes is cut to 16; the sender is not compared.
        received = recvfrom(socket, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&from),
                            &from_length);
    } while (received < 0 && errno == EINTR);
    if (received >= 0)
        pv_handover::acquire(data);
    return received;
}

Exchange doorbell_request(const raw_context_t *context, int size, void *data,
                          raw_msgpack_answer_t *reply) {
    const int socket = context->client_socket;
    // An answer that an earlier exchange gave up on and that came since is dropped
    // before the request goes out, so that only this request's answer can be waiting.
    unsigned char stale[sizeof *reply];
    while (recv(socket, stale, sizeof stale, MSG_DONTWAIT) >= 0) {
    }
    if (!send_request(context, socket, size, data))
        return Exchange::failed;
    for (;;) {
        pollfd ready = {socket, POLLIN, 0};
        int events = poll(&ready, 1, kWaitSliceMs);
        if (events < 0 && errno != EINTR)
            return Exchange::failed;
        if (events == 0 && !input_serves(context))
            return Exchange::not_served;
        if (events <= 0)
            continue;
        unsigned char answer[sizeof *reply];
        // A datagram longer than 16 bytes is cut to 16.
        ssize_t received = recvfrom(socket, answer, sizeof answer, MSG_DONTWAIT, nullptr, nullptr);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (received != static_cast<ssize_t>(sizeof answer))
            return Exchange::failed;
        memcpy(reply, answer, sizeof answer);
        // Bytes 8 to 15 echo the request's address: an answer to any other request is
        // one that an earlier exchange gave up on, and is dropped.
        if (reply->data != data)
            continue;
        pv_handover::acquire(data);
        return Exchange::answered;
    }
}

} // namespace postvane

extern "C" int ring_doorbell(raw_context_t *context, int socket, int size, void *data) {
    if (context == nullptr)
        return 0;
    unsigned char answer[16];
    return postvane::doorbell_exchange(context, socket, size, data, answer) == 16 ? 1 : 0;
}
