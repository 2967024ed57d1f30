// Functions shared between libpostvane's sources; none of them is exported.
#pragma once

#include <sys/types.h>

#include "postvane.h"

namespace postvane {

// Longest socket path that fits the 108-byte path area of a Unix address with its terminator.
constexpr size_t kMaxSocketPath = 107;
// Longest identity that fits its 128-byte buffer with its terminator.
constexpr size_t kMaxIdentity = 127;

// The prefixes of the two socket paths, "<prefix>_<pid>_<identity>", and the folder
// they are in.
constexpr char kSocketFolder[] = "/tmp/";
constexpr char kClientPrefix[] = "/tmp/fb_sock_client";
constexpr char kServerPrefix[] = "/tmp/fb_sock_server";

// The pid at the start of "<pid>_<rest>", or 0 when name does not begin so.
pid_t leading_pid(const char *name);

// Removes the socket files in kSocketFolder that carry one of the two prefixes and the
// pid of a process that no longer exists: files a crashed process left behind. Never
// touches a file that is not a socket or that names a live process; silent.
void remove_stale_sockets();

// Allocates a zeroed context with the engine, the handles and the socket unset; NULL when
// out of memory.
raw_context_t *raw_context_new();
// Closes the client socket and removes its file, destroys the engine, frees the record.
// The server path is the input's and is left alone.
void raw_context_free(raw_context_t *context);

// Builds the context's identity and both socket paths (client first). False, with a
// critical line printed, when the identity or a path would be too long to be used whole.
bool build_socket_paths(raw_context_t *context, const char *output_plugin, const char *host,
                        const char *port, const char *label);

// A bound client socket at context->client_path, or -1 (printed).
int open_client_socket(raw_context_t *context);

// Connects the client socket to context->server_path, once the input has bound it: the
// kernel then refuses a datagram for the client socket from any socket but the input's,
// so no other process can answer in the input's name. False (printed) when it fails.
bool connect_client_socket(const raw_context_t *context);

// The process that created the context, read from its client path
// "<kClientPrefix>_<pid>_<identity>"; 0 for a path of another form.
pid_t context_creator(const raw_context_t *context);

// How add_data's exchange ended.
enum class Exchange {
    answered,   // the answer to this request is in `reply`
    failed,     // the request could not be sent, or the wait or the receive failed
    not_served, // no answer came, and the input no longer serves the server path
};

// add_data's exchange: sends the request for `size` bytes at `data` on the context's
// client socket, then waits for the answer that echoes `data`. Answers to other requests
// (stale ones, left by an exchange that gave up) are read and dropped. The wait goes in
// slices; between them the server path is checked, and a wait whose input has closed
// ends as not_served. A request held back by a full engine keeps waiting: the input is
// still open and will answer once there is room or when it stops.
Exchange doorbell_request(const raw_context_t *context, int size, void *data,
                          raw_msgpack_answer_t *reply);

// One doorbell exchange: sends the 16-byte request to context->server_path and receives
// the answer into `answer`. Returns the length the receive gave (a longer datagram is cut
// to 16), or -1 when the request could not be sent or the receive failed. An interrupted
// send or receive is retried, so that an answer still in flight is never left behind for
// the next exchange to take.
ssize_t doorbell_exchange(const raw_context_t *context, int socket, int size, void *data,
                          unsigned char (&answer)[16]);

// Prints to standard output and flushes at once, so that messages keep their order with
// the engine's own output on the same stream.
void print_out(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace postvane
