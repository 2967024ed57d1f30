/*
 * Creates chunk ids and reads acks: new_chunk_id gives each message its fresh random id, and
 * read_ack takes the next reply from the ReplyReader and pulls out its "ack" value as bytes.
 */
#include "engine/plugins/out_forward/forward_ack.h"

#include "engine/plugins/out_forward/forward_crypto.h"
#include "engine/plugins/out_forward/forward_messages.h"

namespace fwd {

std::string new_chunk_id() {
    uint8_t raw[16];
    if (!random_bytes(raw, sizeof raw))
        return std::string();
    return base64(raw, sizeof raw);
}

Io read_ack(Connection &conn, ReplyReader &reader, Deadline deadline, std::string_view *id,
            std::string *error) {
    const msgpack_object *reply = nullptr;
    std::string why;
    Io io = reader.read(conn, deadline, &reply, &why);
    if (io != Io::Ok) {
        *error = FWD_MSG_NO_ACK + why;
        return io;
    }
    const msgpack_object *ack = map_find(*reply, "ack");
    // A reply without "ack", or with an "ack" that is not bytes, fails the same way. On success
    // *id points into the reply.
    if (!ack || !as_bytes(*ack, id)) {
        *error = FWD_MSG_NOT_ACK;
        return Io::Failed;
    }
    return Io::Ok;
}

} // namespace fwd
