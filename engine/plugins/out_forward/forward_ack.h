// Acknowledgements: with "Require_ack_response" every message carries the option
// "chunk", a fresh id, and counts as delivered only once the receiver answers
// {"ack": id}.
#pragma once

#include <string>
#include <string_view>

#include "engine/plugins/out_forward/forward_conn.h"
#include "engine/plugins/out_forward/forward_reply.h"

namespace fwd {

// Base64 of 16 random bytes; empty when the generator has no entropy.
std::string new_chunk_id();

// Reads the next reply before `deadline`, which must be an ack: on Ok, *id is the chunk id
// it acknowledges, valid until the next read. A reply that is not an ack or a malformed
// one fails with *error set, as does no reply ("no ack: " and why).
Io read_ack(Connection &conn, ReplyReader &reader, Deadline deadline, std::string_view *id,
            std::string *error);

} // namespace fwd
