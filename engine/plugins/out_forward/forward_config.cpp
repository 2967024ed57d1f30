/*
 * Validates and loads the settings of one forward output. Each row of kForwardProperties names a
 * property, its default and the ForwardConfig member it fills, with an optional check function
 * that returns null for an acceptable value or a message text for a bad one. load_forward_config
 * then takes the filled record from the instance. It supplies this machine's host name when none
 * was set, and it refuses a client certificate given without its key, or a key without its
 * certificate.
 */
#include "engine/plugins/out_forward/forward_config.h"

#include <strings.h>
#include <unistd.h>

#include <climits>

#include "engine/plugins/out_forward/forward_messages.h"

namespace fwd {

using engine::PropType;

// Port: a decimal number 1..65535, nothing else (an empty one is the default by then).
static const char *port_ok(const char *value) {
    long long n = 0;
    // Only digits pass this scan, so "+80", " 80" or "80s" are refused whatever parse_int would
    // accept; the range check then rejects values such as "0" and "65536".
    for (const char *p = value; *p; ++p)
        if (*p < '0' || *p > '9')
            return FWD_MSG_BAD_PORT;
    return engine::parse_int(value, &n) && n >= 1 && n <= 65535 ? nullptr : FWD_MSG_BAD_PORT;
}

static const char *positive_seconds(const char *value) {
    long long n = 0;
    // Timeouts may be 1 to 86400 seconds (24 * 3600, one day); "0" and negative values fail.
    return engine::parse_int(value, &n) && n > 0 && n <= 24 * 3600 ? nullptr : FWD_MSG_BAD_TIMEOUT;
}

static const char *gzip_or_none(const char *value) {
    // Only an empty value or "gzip" in any letter case passes. The Compress row's setter then
    // stores true for any non-empty value, so "GZIP" also turns compression on.
    return *value == '\0' || strcasecmp(value, "gzip") == 0 ? nullptr : FWD_MSG_BAD_COMPRESS;
}

static const char *gzip_level(const char *value) {
    long long n = 0;
    return engine::parse_int(value, &n) && n >= 1 && n <= 9 ? nullptr : FWD_MSG_BAD_COMPRESS_LEVEL;
}

static const char *chunks_in_flight(const char *value) {
    // The upper bound is kMaxChunksInFlight (64), so a configured value never exceeds the most
    // chunks an output keeps awaiting acks.
    long long n = 0;
    return engine::parse_int(value, &n) && n >= 1 && n <= kMaxChunksInFlight
               ? nullptr
               : FWD_MSG_BAD_IN_FLIGHT;
}

// Rows marked empty_is_default treat an empty value as unset, so Host and Port are never left
// empty. Rows without a default keep the member's empty, zero or false start. The all-empty row
// closes the table.
constexpr engine::PropertyDef kForwardProperties[] = {
    {.name = "Host",
     .default_value = "127.0.0.1",
     .description = "network host of the receiver",
     .field = PV_FIELD(ForwardConfig, host),
     .empty_is_default = true},
    {.name = "Port",
     .default_value = "24224",
     .description = "network port of the receiver",
     .field = PV_FIELD(ForwardConfig, port),
     .check = port_ok,
     .empty_is_default = true},
    {.name = "Tag",
     .description = "tag sent instead of each chunk's own",
     .field = PV_FIELD(ForwardConfig, tag),
     .check = engine::not_empty},
    {.name = "Time_as_Integer",
     .type = PropType::Bool,
     .default_value = "off",
     .description = "send event times as whole seconds, not EventTime",
     .field = PV_FIELD(ForwardConfig, time_as_integer)},
    {.name = "Send_options",
     .type = PropType::Bool,
     .default_value = "off",
     .description = "send the option map with the record count",
     .field = PV_FIELD(ForwardConfig, send_options)},
    {.name = "Require_ack_response",
     .type = PropType::Bool,
     .default_value = "off",
     .description = "wait for the receiver's ack of every chunk",
     .field = PV_FIELD(ForwardConfig, require_ack)},
    {.name = "Ack_Timeout",
     .type = PropType::Int,
     .default_value = "30",
     .description = "seconds to wait for an ack (also for a stalled write)",
     .field = PV_FIELD(ForwardConfig, ack_timeout_s),
     .check = positive_seconds},
    {.name = "Connect_Timeout",
     .type = PropType::Int,
     .default_value = "10",
     .description = "seconds for connect, TLS and shared-key handshake",
     .field = PV_FIELD(ForwardConfig, connect_timeout_s),
     .check = positive_seconds},
    {.name = "Compress",
     .description = "gzip: send CompressedPackedForward",
     .set = [](void *r, const char *v) { static_cast<ForwardConfig *>(r)->compress_gzip = *v; },
     .check = gzip_or_none},
    {.name = "Compress_Level",
     .type = PropType::Int,
     .default_value = "6",
     .description = "gzip level: 1 fastest .. 9 smallest",
     .field = PV_FIELD(ForwardConfig, compress_level),
     .check = gzip_level},
    {.name = "Max_Chunks_In_Flight",
     .type = PropType::Int,
     .default_value = "4",
     .description = "with acks: chunks written before their acks arrive",
     .field = PV_FIELD(ForwardConfig, max_chunks_in_flight),
     .check = chunks_in_flight},
    {.name = "Shared_Key",
     .description = "shared key of the HELO/PING/PONG handshake",
     .field = PV_FIELD(ForwardConfig, shared_key)},
    {.name = "Self_Hostname",
     .description = "host name sent in PING; default: this machine's",
     .field = PV_FIELD(ForwardConfig, self_hostname)},
    {.name = "Username",
     .description = "user name for the receiver's user authentication",
     .field = PV_FIELD(ForwardConfig, username)},
    {.name = "Password",
     .description = "password for the receiver's user authentication",
     .field = PV_FIELD(ForwardConfig, password)},
    {.name = "tls",
     .type = PropType::Bool,
     .default_value = "off",
     .description = "connect with TLS",
     .field = PV_FIELD(ForwardConfig, tls)},
    {.name = "tls.verify",
     .type = PropType::Bool,
     .default_value = "on",
     .description = "verify the receiver's certificate and name",
     .field = PV_FIELD(ForwardConfig, tls_verify)},
    {.name = "tls.ca_file",
     .description = "CA certificates (PEM); default: the system's",
     .field = PV_FIELD(ForwardConfig, tls_ca_file)},
    {.name = "tls.crt_file",
     .description = "client certificate chain (PEM)",
     .field = PV_FIELD(ForwardConfig, tls_crt_file)},
    {.name = "tls.key_file",
     .description = "client private key (PEM)",
     .field = PV_FIELD(ForwardConfig, tls_key_file)},
    {.name = "tls.vhost",
     .description = "server name for SNI and verification; default: Host",
     .field = PV_FIELD(ForwardConfig, tls_vhost)},
    {.name = "Upstream",
     .description = "file of several receivers to spread chunks over; Host and Port unused",
     .field = PV_FIELD(ForwardConfig, upstream)},
    {},
};
// A static_assert: if engine::fields_match rejects the table, the build stops instead of the
// mismatch surfacing at run time.
static_assert(engine::fields_match(kForwardProperties));

bool load_forward_config(const engine::OutputInstance &ins, ForwardConfig *out,
                         std::string *error) {
    // The record is completed in a local copy and moved into *out only on success, so a refused
    // configuration leaves *out untouched.
    ForwardConfig c = ins.settings<ForwardConfig>();
    if (c.self_hostname.empty()) {
        char name[HOST_NAME_MAX + 1] = {};
        // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
        // terminated even if truncated. A failed call or an empty name falls back to "localhost".
        if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
            snprintf(name, sizeof name, "localhost");
        c.self_hostname = name;
    }
    // A certificate and a key must come together: setting exactly one of them is refused, while
    // both or neither pass.
    if (c.tls_crt_file.empty() != c.tls_key_file.empty()) {
        *error = FWD_MSG_CRT_WITHOUT_KEY;
        return false;
    }
    *out = std::move(c);
    return true;
}

} // namespace fwd
