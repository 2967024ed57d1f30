// Keys whose values are secrets: wherever a setting is echoed or named in a refusal, its
// value is shown as "****" (what is printed ends up in logs). Shared by the engine and
// libpostvane's parameter echo; header-only so that neither exports it.
#pragma once

#include <string.h>
#include <strings.h>

namespace engine {

// Shared_Key, Password, tls.key_passwd, or any key ending in "_key" or "password", in any case.
inline bool is_secret_key(const char *key) {
    static const char *const kNames[] = {"shared_key", "password", "tls.key_passwd"};
    static const char *const kEndings[] = {"_key", "password"};
    const size_t length = strlen(key);
    for (const char *name : kNames)
        if (strcasecmp(key, name) == 0)
            return true;
    for (const char *ending : kEndings) {
        const size_t n = strlen(ending);
        if (length >= n && strcasecmp(key + length - n, ending) == 0)
            return true;
    }
    return false;
}

// What to print for value of key.
inline const char *shown_value(const char *key, const char *value) {
    return is_secret_key(key) ? "****" : value;
}

} // namespace engine
