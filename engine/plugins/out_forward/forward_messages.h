// Every log text of the "forward" output, in one place: the lines it writes with plg_log
// ("output <name>: " in front), and the reasons that end up in them. Callers and tests
// depend on these exact texts. They are macros so that the compiler checks each format
// against its arguments.
#pragma once

// Instance life (out_forward.cpp).
#define FWD_MSG_INIT_FAILED "%s"
#define FWD_MSG_FORWARDING "forwarding to %s%s%s%s%s"
#define FWD_MSG_CANNOT_CONNECT "cannot connect to %s: %s"
#define FWD_MSG_HANDSHAKE_FAILED "handshake with %s failed: %s"
#define FWD_MSG_CONNECTED "connected to %s"
#define FWD_MSG_NO_CHUNK_ID "no random bytes for a chunk id"
#define FWD_MSG_CANNOT_SEND "chunk of tag '%.*s' cannot be sent: %s"
#define FWD_MSG_HUNG_UP "%s hung up; connecting again"
#define FWD_MSG_USED_CONN_FAILED "a used connection failed (%s); trying a new one"
#define FWD_MSG_NOT_DELIVERED "chunk of tag '%.*s' (%zu records) not delivered to %s: %s"
#define FWD_MSG_MAYBE_LOST "chunk %s (%zu records) written to %s without acks may be lost: %s"

// Reasons of refused property values and settings (forward_config.cpp).
#define FWD_MSG_BAD_PORT "a port is a number from 1 to 65535"
#define FWD_MSG_BAD_TIMEOUT "a timeout is a whole number of seconds above 0"
#define FWD_MSG_BAD_COMPRESS "the only compression is gzip"
#define FWD_MSG_BAD_COMPRESS_LEVEL "a gzip level is a whole number from 1 to 9"
#define FWD_MSG_BAD_IN_FLIGHT "chunks in flight are a whole number from 1 to 64"
#define FWD_MSG_CRT_WITHOUT_KEY "tls.crt_file and tls.key_file go together"

// Reasons the connection, handshake and ack code give (forward_conn.cpp,
// forward_handshake.cpp, forward_ack.cpp); the lines above show them after their step.
#define FWD_MSG_IO_OK "ok"
#define FWD_MSG_IO_CLOSED "connection closed by the receiver"
#define FWD_MSG_IO_TIMEOUT "timed out"
#define FWD_MSG_IO_ABORTED "aborted by the engine's stop"
#define FWD_MSG_IO_FAILED "I/O error"
#define FWD_MSG_IO_UNKNOWN "?"
#define FWD_MSG_TLS_ERROR "TLS error"
#define FWD_MSG_TLS_CONTEXT "cannot create the TLS context: "
#define FWD_MSG_TLS_SOCKET_LAYER "cannot create the TLS socket layer"
#define FWD_MSG_RESOLVE "cannot resolve: "
#define FWD_MSG_NO_ADDRESS "no address"
#define FWD_MSG_SOCKET "socket: "
#define FWD_MSG_CONNECT_WAIT "connect "
#define FWD_MSG_CONNECT "connect: "
#define FWD_MSG_TLS "TLS: "
#define FWD_MSG_TLS_VERIFY "TLS handshake failed: certificate verify failed: "
#define FWD_MSG_TLS_HANDSHAKE "TLS handshake failed: "
#define FWD_MSG_NOT_CONNECTED "not connected"
#define FWD_MSG_TOO_MANY_PARTS "too many parts in one write"
#define FWD_MSG_WRITE_WAIT "write "
#define FWD_MSG_WRITE_TIMEOUT "write timed out"
#define FWD_MSG_WRITE "write: "
#define FWD_MSG_NO_HELO "no HELO: "
#define FWD_MSG_NOT_HELO "the receiver's first message is not a HELO"
#define FWD_MSG_NO_SALT "no random bytes for the PING salt"
#define FWD_MSG_PING_FAILED "cannot send PING: "
#define FWD_MSG_NO_PONG "no PONG: "
#define FWD_MSG_NOT_PONG "the receiver's answer to PING is not a PONG"
#define FWD_MSG_AUTH_REFUSED "authentication refused by the receiver: "
#define FWD_MSG_PONG_MALFORMED "the receiver's PONG is malformed"
#define FWD_MSG_PONG_NO_PROOF "the receiver's PONG does not prove the shared key"
#define FWD_MSG_NO_ACK "no ack: "
#define FWD_MSG_NOT_ACK "the receiver's reply is not an ack"
#define FWD_MSG_OTHER_ACK "the receiver acknowledged another chunk"
// Formats for engine::format_text.
#define FWD_MSG_CA_FILE "cannot load the CA certificates '%s': %s"
#define FWD_MSG_CRT_FILE "cannot load tls.crt_file '%s': %s"
#define FWD_MSG_KEY_FILE "cannot use tls.key_file '%s': %s"
#define FWD_MSG_TLS_NAME "TLS: cannot check the name '%s'"
#define FWD_MSG_OWN_HOSTNAME "the receiver has our own host name '%s'"
