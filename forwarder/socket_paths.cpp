// The identity of a context and the names of its two doorbell socket files.
//
// The identity joins the label, output plugin, host, port (each replaced by a stand-in
// when empty) and the context's address; the process id is added in the paths. Paths are
// therefore distinct per live context and per process, as long as nothing is cut short:
// a too long identity or path is refused rather than truncated, since two truncated paths
// could collide.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "forwarder_messages.h"
#include "postvane_internal.h"

namespace postvane {
namespace {

const char *given_or(const char *value, const char *stand_in) {
    return value[0] != '\0' ? value : stand_in;
}

} // namespace

bool build_socket_paths(raw_context_t *context, const char *output_plugin, const char *host,
                        const char *port, const char *label) {
    char identity[kMaxIdentity + 1] = {};
    int length = snprintf(identity, sizeof identity, "%s_%s_%s_%s_%p", given_or(label, "-"),
                          given_or(output_plugin, "defPlugin"), given_or(host, "defHost"),
                          given_or(port, "defPort"), static_cast<void *>(context));
    if (length < 0 || static_cast<size_t>(length) > kMaxIdentity) {
        print_out(msg::kIdentityTooLong, length, kMaxIdentity);
        return false;
    }
    // Prefix, pid and the bounded identity always fit the 256-byte fields; what must be
    // checked is the room in a socket address.
    get_socket_path(kClientPrefix, identity, context->client_path);
    get_socket_path(kServerPrefix, identity, context->server_path);
    size_t longest = strlen(context->client_path);
    if (strlen(context->server_path) > longest)
        longest = strlen(context->server_path);
    if (longest > kMaxSocketPath) {
        print_out(msg::kSocketPathTooLong, longest, kMaxSocketPath);
        return false;
    }
    return true;
}

pid_t leading_pid(const char *name) {
    long pid = 0;
    const char *p = name;
    for (; *p >= '0' && *p <= '9' && pid <= INT32_MAX; ++p)
        pid = pid * 10 + (*p - '0');
    return *p == '_' && p != name && pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

pid_t context_creator(const raw_context_t *context) {
    const char *path = context->client_path;
    size_t prefix = strlen(kClientPrefix);
    if (strncmp(path, kClientPrefix, prefix) != 0 || path[prefix] != '_')
        return 0;
    return leading_pid(path + prefix + 1);
}

} // namespace postvane

extern "C" void get_socket_path(const char *prefix, const char *identity, char *out) {
    sprintf(out, "%s_%d_%s", prefix, static_cast<int>(getpid()), identity);
}
