// Every log text of the "raw_msgpack" input, in one place; each is written with plg_log
// ("input <name>: " in front). Callers and tests depend on these exact texts. They are
// macros so that the compiler checks each format against its arguments.
#pragma once

// flb_input's data argument (init).
#define RAW_MSG_BAD_DATA "%s"
#define RAW_MSG_NO_DATA "no data argument (raw_input_data_t) given"
#define RAW_MSG_PATH_NULL "the server path is NULL"
#define RAW_MSG_PATH_EMPTY "the server path is empty"
#define RAW_MSG_PATH_TOO_LONG "the server path is too long for a Unix socket"

// The socket (start).
#define RAW_MSG_NOT_A_SOCKET "'%s' exists and is not a socket; not replacing it"
#define RAW_MSG_NO_SOCKET "cannot create the socket (errno %d)"
#define RAW_MSG_NO_BIND "cannot bind '%s' (errno %d)"
#define RAW_MSG_NOT_PRIVATE "cannot make '%s' private (errno %d)"

// Requests (collect, resume, stop).
#define RAW_MSG_NO_ANSWER "cannot answer a request (errno %d)"
#define RAW_MSG_FOREIGN "%zu request(s) not from this process dropped unread (last from pid %d)"
#define RAW_MSG_RECEIVE_FAILED "receive failed (errno %d)"
#define RAW_MSG_BAD_REQUEST_SIZE "request of %zd bytes refused: a request is 16 bytes"
#define RAW_MSG_REJECTED "buffer of %d bytes rejected at byte %zu: %s"
#define RAW_MSG_OUT_OF_MEMORY "out of memory"
#define RAW_MSG_UNREADABLE "buffer of %d bytes at %p refused: the range is not readable (errno %d)"
#define RAW_MSG_SIZE_OUTSIDE "request refused: size %d is outside 1 to %llu"
#define RAW_MSG_HELD "buffer above Mem_Buf_Limit, request held"
