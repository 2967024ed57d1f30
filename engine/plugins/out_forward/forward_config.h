// The settings of one "forward" output: the record its property table fills, completed
// once at init.
#pragma once

#include <string>

#include "engine/output_api.h"

namespace fwd {

// The most chunks one output keeps written and awaiting their acks (Max_Chunks_In_Flight).
constexpr long long kMaxChunksInFlight = 64;

// Members start empty, zero or false; every default is in the property table
// (forward_config.cpp).
struct ForwardConfig {
    std::string host; // Host; never empty: an empty Host means the default
    std::string port; // Port: decimal 1..65535; an empty Port means the default
    std::string tag;  // empty: each chunk's own tag
    bool time_as_integer = false;
    bool send_options = false;
    bool require_ack = false;
    bool compress_gzip = false;
    long long compress_level = 0; // zlib level 1 (fastest) .. 9 (smallest)
    long long ack_timeout_s = 0;
    long long connect_timeout_s = 0;
    long long max_chunks_in_flight = 0; // with acks: chunks written before their acks arrive

    std::string shared_key; // empty: no handshake
    std::string self_hostname;
    std::string username;
    std::string password;

    bool tls = false;
    bool tls_verify = false;
    std::string tls_ca_file;
    std::string tls_crt_file;
    std::string tls_key_file;
    std::string tls_vhost; // name checked in the certificate and sent as SNI

    std::string upstream; // Upstream: path of the nodes' file; empty: Host and Port

    // "host:port" for log lines.
    std::string peer() const { return host + ":" + port; }
};

// The plugin's property table; its rows fill a ForwardConfig.
extern const engine::PropertyDef kForwardProperties[];

// The instance's settings, completed with what only init can know (this machine's name
// for an empty Self_Hostname). False, with `*error` set, when they do not fit together.
bool load_forward_config(const engine::OutputInstance &ins, ForwardConfig *out, std::string *error);

} // namespace fwd
