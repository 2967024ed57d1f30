// The service's properties (flb_service_set): their table and the settings it fills.
#pragma once

#include <string>

#include "engine/plugin_api.h"

namespace engine {

struct ServiceSettings {
    double flush = 0;                       // Flush: seconds between flushes
    long long grace = 0;                    // Grace: seconds flb_stop keeps retrying
    std::string storage_path;               // storage.path: folder of the chunk files
    bool storage_sync_full = false;         // storage.sync: normal (false) or full
    bool storage_checksum = false;          // storage.checksum
    uint64_t storage_backlog_mem_limit = 0; // storage.backlog.mem_limit

    // Monitoring over HTTP.
    bool http_server = false; // HTTP_Server: monitoring over HTTP
    std::string http_listen;  // HTTP_Listen: address it listens on
    long long http_port = 0;  // HTTP_Port: its TCP port (0: any free one)
};

// Rows of the service. Log_Level goes straight to the engine's log threshold.
const PropertyDef *service_properties();

// Log_Level names: "off" 0, "error" 1, "warn" 2, "info" 3, "debug" 4; -1 for others.
int parse_log_level(const char *value);

} // namespace engine
