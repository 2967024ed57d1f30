/*
 * Declares the service's property table and the checks it uses. Each row gives a key, its type and
 * its default. It also gives either a ServiceSettings field to fill or a set function for values
 * that need their own mapping. Every check returns nullptr when the text is acceptable and a
 * non-null pointer otherwise. Log_Level is the one row that writes outside the settings record,
 * into the engine's log threshold.
 */
#include "engine/core/properties.h"

#include <strings.h>

#include <cmath>

namespace engine {

// The level number is the name's index, compared in any case: "WARN" gives 2 and "debug" gives 4.
// Anything else, including a name with spaces around it, gives -1.
int parse_log_level(const char *value) {
    static const char *const names[] = {"off", "error", "warn", "info", "debug"};
    for (int i = 0; i < 5; ++i)
        if (strcasecmp(value, names[i]) == 0)
            return i;
    return -1;
}

// Refuses text that does not parse, NaN, infinities, zero and negatives: "0.5" passes, "0" does
// not.
static const char *positive_finite(const char *value) {
    double d = 0;
    return parse_double(value, &d) && std::isfinite(d) && d > 0 ? nullptr : "";
}

// Accepts 0 to 86400 (a day in seconds) inclusive: "86400" passes, "86401" does not.
static const char *up_to_a_day(const char *value) {
    long long g = 0;
    return parse_int(value, &g) && g >= 0 && g <= 24 * 3600 ? nullptr : "";
}

// Accepts only "normal" or "full", in any case. The row's set function turns "full" into true and
// any other text into false.
static const char *sync_mode(const char *value) {
    return strcasecmp(value, "normal") == 0 || strcasecmp(value, "full") == 0 ? nullptr : "";
}

// 0 is let through; the HTTP server then takes any free port.
static const char *tcp_port(const char *value) {
    long long p = 0;
    return parse_int(value, &p) && p >= 0 && p <= 65535 ? nullptr : "";
}

static const char *log_level_name(const char *value) {
    return parse_log_level(value) >= 0 ? nullptr : "";
}

// A function-local constexpr array, so every call returns the same pointer. The empty row at its
// end ends the table.
const PropertyDef *service_properties() {
    static constexpr PropertyDef rows[] = {
        {.name = "Flush",
         .type = PropType::Double,
         .default_value = "1",
         .description = "seconds between flushes of the buffered chunks",
         .field = PV_FIELD(ServiceSettings, flush),
         .check = positive_finite},
        {.name = "Grace",
         .type = PropType::Int,
         .default_value = "5",
         .description = "seconds flb_stop keeps retrying before it drops",
         .field = PV_FIELD(ServiceSettings, grace),
         .check = up_to_a_day},
        {.name = "Log_Level",
         .default_value = "info",
         .description = "off, error, warn, info or debug",
         .set =
             [](void *, const char *v) {
                 // Relaxed store of the level number, e.g. 3 for "info". The settings record
                 // argument is ignored.
                 log_threshold().store(parse_log_level(v), std::memory_order_relaxed);
             },
         .check = log_level_name},
        {.name = "storage.path",
         .description = "folder of the chunk files of inputs with storage.type filesystem",
         .field = PV_FIELD(ServiceSettings, storage_path),
         .check = not_empty},
        {.name = "storage.sync",
         .default_value = "normal",
         .description = "normal: chunk files written before the answer; full: also synced",
         .set =
             [](void *r, const char *v) {
                 static_cast<ServiceSettings *>(r)->storage_sync_full = strcasecmp(v, "full") == 0;
             },
         .check = sync_mode},
        {.name = "storage.checksum",
         .type = PropType::Bool,
         .default_value = "off",
         .description = "verify the CRC-32 of sealed chunk files when they are loaded",
         .field = PV_FIELD(ServiceSettings, storage_checksum)},
        {.name = "storage.backlog.mem_limit",
         .type = PropType::Size,
         .default_value = "5M",
         .description = "bytes of chunks of an earlier run held in memory at once",
         .field = PV_FIELD(ServiceSettings, storage_backlog_mem_limit)},
        {.name = "HTTP_Server",
         .type = PropType::Bool,
         .default_value = "off",
         .description = "serve build information, health and counters over HTTP",
         .field = PV_FIELD(ServiceSettings, http_server)},
        {.name = "HTTP_Listen",
         .default_value = "127.0.0.1",
         .description = "address the HTTP server listens on",
         .field = PV_FIELD(ServiceSettings, http_listen),
         .check = not_empty},
        {.name = "HTTP_Port",
         .type = PropType::Int,
         .default_value = "2020",
         .description = "TCP port of the HTTP server; 0: any free one",
         .field = PV_FIELD(ServiceSettings, http_port),
         .check = tcp_port},
        {},
    };
    static_assert(fields_match(rows));
    return rows;
}

} // namespace engine
