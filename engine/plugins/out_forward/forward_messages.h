// The log texts of the "forward" output, in one place; each is written with plg_log
// ("output <name>: " in front). Callers and tests depend on these exact texts. They are
// macros so that the compiler checks each format against its arguments. The reasons that
// the connection, handshake and ack code put after "<step>: " stay beside that code.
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

// Reasons of refused property values and settings (forward_config.cpp).
#define FWD_MSG_BAD_PORT "a port is a number from 1 to 65535"
#define FWD_MSG_BAD_TIMEOUT "a timeout is a whole number of seconds above 0"
#define FWD_MSG_BAD_COMPRESS "the only compression is gzip"
#define FWD_MSG_CRT_WITHOUT_KEY "tls.crt_file and tls.key_file go together"
