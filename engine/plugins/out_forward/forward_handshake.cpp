/*
 * Runs the client side of the shared-key handshake on an open connection: it reads HELO, sends
 * PING, then reads and checks PONG, all against one deadline. Views from the reader are copied
 * before the next read, because they point into its buffer. Failures are Refused when the receiver
 * says no, names our own host or cannot prove the key. They are Broken for I/O errors and
 * malformed messages.
 */
#include "engine/plugins/out_forward/forward_handshake.h"

#include "engine/plugins/out_forward/forward_crypto.h"
#include "engine/plugins/out_forward/forward_messages.h"
#include "engine/plugins/out_forward/msgpack_writer.h"

namespace fwd {

namespace {

// The message must be an array of exactly `size` elements whose first element is the name, as str
// or bin.
bool is_message(const msgpack_object &o, const char *name, uint32_t size) {
    return o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size == size &&
           key_is(o.via.array.ptr[0], name);
}

} // namespace

HandshakeResult shared_key_handshake(Connection &conn, ReplyReader &reader,
                                     const ForwardConfig &config, Deadline deadline,
                                     std::string *error) {
    const msgpack_object *helo = nullptr;
    std::string why;
    Io io = reader.read(conn, deadline, &helo, &why);
    if (io != Io::Ok) {
        *error = FWD_MSG_NO_HELO + why;
        return HandshakeResult::Broken;
    }
    std::string_view nonce, auth_salt;
    const msgpack_object *options =
        is_message(*helo, "HELO", 2) ? &helo->via.array.ptr[1] : nullptr;
    const msgpack_object *nonce_obj = options ? map_find(*options, "nonce") : nullptr;
    const msgpack_object *auth_obj = options ? map_find(*options, "auth") : nullptr;
    // The nonce is required. The auth salt is optional, but when present it must be str or bin;
    // when absent it stays empty.
    if (!nonce_obj || !as_bytes(*nonce_obj, &nonce) ||
        (auth_obj && !as_bytes(*auth_obj, &auth_salt))) {
        *error = FWD_MSG_NOT_HELO;
        return HandshakeResult::Broken;
    }
    // The HELO's views point into the reader; keep copies before the next read.
    std::string nonce_copy(nonce), auth_copy(auth_salt);

    // 16 random bytes give a 32-character hex salt.
    uint8_t salt_bytes[16];
    if (!random_bytes(salt_bytes, sizeof salt_bytes)) {
        *error = FWD_MSG_NO_SALT;
        return HandshakeResult::Broken;
    }
    // A hexadecimal salt travels as a plain string that every receiver reads unchanged.
    std::string salt = hex(salt_bytes, sizeof salt_bytes);
    std::string digest = sha512_hex({salt, config.self_hostname, nonce_copy, config.shared_key});
    std::string password_digest;
    // Without a username, both the username and the password digest go out as empty strings.
    if (!config.username.empty())
        password_digest = sha512_hex({auth_copy, config.username, config.password});

    MsgpackWriter ping;
    ping.array(6);
    ping.str("PING");
    ping.str(config.self_hostname);
    ping.str(salt);
    ping.str(digest);
    ping.str(config.username);
    ping.str(password_digest);
    Slice slice{ping.data().data(), ping.data().size()};
    // The write gets only what remains of the shared deadline, not a fresh timeout.
    io = conn.write_all(&slice, 1, deadline - Clock::now(), &why);
    if (io != Io::Ok) {
        *error = FWD_MSG_PING_FAILED + why;
        return HandshakeResult::Broken;
    }

    const msgpack_object *pong = nullptr;
    io = reader.read(conn, deadline, &pong, &why);
    if (io != Io::Ok) {
        *error = FWD_MSG_NO_PONG + why;
        return HandshakeResult::Broken;
    }
    // The type is checked first because f[1].via.boolean means something only for a boolean.
    if (!is_message(*pong, "PONG", 5) || pong->via.array.ptr[1].type != MSGPACK_OBJECT_BOOLEAN) {
        *error = FWD_MSG_NOT_PONG;
        return HandshakeResult::Broken;
    }
    const msgpack_object *f = pong->via.array.ptr;
    std::string_view reason, server_hostname, server_digest;
    // The reason may be of any type; a non-string leaves it empty.
    as_bytes(f[2], &reason);
    if (!f[1].via.boolean) {
        *error = FWD_MSG_AUTH_REFUSED + std::string(reason.substr(0, 200));
        return HandshakeResult::Refused;
    }
    if (!as_bytes(f[3], &server_hostname) || !as_bytes(f[4], &server_digest)) {
        *error = FWD_MSG_PONG_MALFORMED;
        return HandshakeResult::Broken;
    }
    if (server_hostname == config.self_hostname) {
        *error = engine::format_text(FWD_MSG_OWN_HOSTNAME, config.self_hostname.c_str());
        return HandshakeResult::Refused;
    }
    // The expected digest uses the receiver's host name in place of ours, with the same salt,
    // nonce and key.
    if (server_digest != sha512_hex({salt, server_hostname, nonce_copy, config.shared_key})) {
        *error = FWD_MSG_PONG_NO_PROOF;
        return HandshakeResult::Refused;
    }
    return HandshakeResult::Ok;
}

} // namespace fwd
