// What every plugin shares with the engine: the engine's log call and the per-instance one,
// the value parsers, property tables and the instance base that checks and stores
// property values. input_api.h and output_api.h build on it.
//
// A plugin describes its settings once, in its property table: each row names the key, its
// type, its default, a one-line description, where the value goes in the plugin's own
// settings record (PV_FIELD: an offset) or a setter, and an optional rule beyond the type.
// The instance creates the record, fills every default when the instance is created and
// each value as it is set, so the plugin finds its settings complete when it starts.
#pragma once

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/log_limit.h"

namespace engine {

enum class PropType {
    String, // any text: std::string
    Bool,   // on/off, true/false, yes/no, 1/0 (case-insensitive): bool
    Int,    // decimal integer: long long
    Double, // decimal number: double
    Size,   // bytes above 0 with optional k, M, G suffix: uint64_t
};

// Where a row's value goes in the settings record: its offset, and the type the member
// holds (checked against the row's type, see fields_match).
struct Field {
    static constexpr size_t kNone = SIZE_MAX;
    size_t offset = kNone;
    PropType holds = PropType::String;
};

template <typename R> constexpr Field field_of(std::string R::*, size_t at) {
    return {at, PropType::String};
}
template <typename R> constexpr Field field_of(bool R::*, size_t at) {
    return {at, PropType::Bool};
}
template <typename R> constexpr Field field_of(long long R::*, size_t at) {
    return {at, PropType::Int};
}
template <typename R> constexpr Field field_of(double R::*, size_t at) {
    return {at, PropType::Double};
}
template <typename R> constexpr Field field_of(uint64_t R::*, size_t at) {
    return {at, PropType::Size};
}

// The place of member in the settings record Record (a plain struct); a member of a type
// no property type holds does not compile.
#define PV_FIELD(Record, member) engine::field_of(&Record::member, offsetof(Record, member))

struct PropertyDef {
    const char *name = nullptr; // matched case-insensitively
    PropType type = PropType::String;
    const char *default_value = nullptr; // NULL: no default
    const char *description = nullptr;   // one line
    Field field = {};                    // where the value goes, or none
    // Instead of a field: stores the (already checked) value in the record.
    void (*set)(void *record, const char *value) = nullptr;
    // Rule beyond the type: NULL when value is acceptable, else the reason; an empty
    // reason refuses without one.
    const char *(*check)(const char *value) = nullptr;
    // An empty value stands for the default.
    bool empty_is_default = false;
};

// The rule of names and patterns: not empty.
inline const char *not_empty(const char *value) {
    return *value ? nullptr : "";
}

// True when every row with a field names the type its member holds; for static_assert
// beside a table.
constexpr bool fields_match(const PropertyDef *rows) {
    for (; rows->name; ++rows)
        if (rows->field.offset != Field::kNone && rows->field.holds != rows->type)
            return false;
    return true;
}

// How to make and free a plugin's settings record. settings_of<T>() for a plugin with
// one; a plugin without settings leaves it empty.
struct SettingsType {
    void *(*create)() = nullptr;
    void (*destroy)(void *) = nullptr;
};

template <typename T> constexpr SettingsType settings_of() {
    return {[]() -> void * { return new T(); }, [](void *p) { delete static_cast<T *>(p); }};
}

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4 };

// The engine's log threshold (Log_Level), set by the core.
inline std::atomic<int> &log_threshold() {
    static std::atomic<int> level{static_cast<int>(LogLevel::Info)};
    return level;
}

inline bool log_enabled(LogLevel level) {
    return static_cast<int>(level) <= log_threshold().load(std::memory_order_relaxed);
}

// "[engine] [level] <prefix>message" on standard error, filtered by Log_Level. Prefix and
// message together are cut at 2047 bytes.
inline void vlog(LogLevel level, const char *prefix, const char *format, va_list ap) {
    if (!log_enabled(level))
        return;
    static const char *const names[] = {"", "error", "warn", "info", "debug"};
    char message[2048];
    int n = snprintf(message, sizeof message, "%s", prefix);
    size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof message - 1);
    vsnprintf(message + used, sizeof message - used, format, ap);
    fprintf(stderr, "[engine] [%s] %s\n", names[static_cast<int>(level)], message);
}

inline void log(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
inline void log(LogLevel level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog(level, "", format, ap);
    va_end(ap);
}

// printf into a std::string, for texts assembled from a message format.
inline std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string format_text(const char *format, ...) {
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

inline bool parse_bool(const char *v, bool *out) {
    static const char *const yes[] = {"on", "true", "yes", "1"};
    static const char *const no[] = {"off", "false", "no", "0"};
    for (auto *w : yes)
        if (strcasecmp(v, w) == 0)
            return *out = true, true;
    for (auto *w : no)
        if (strcasecmp(v, w) == 0)
            return *out = false, true;
    return false;
}

inline bool parse_int(const char *v, long long *out) {
    char *end = nullptr;
    errno = 0;
    long long x = strtoll(v, &end, 10);
    if (end == v || *end != '\0' || errno == ERANGE)
        return false;
    *out = x;
    return true;
}

inline bool parse_double(const char *v, double *out) {
    char *end = nullptr;
    double x = strtod(v, &end);
    if (end == v || *end != '\0')
        return false;
    *out = x;
    return true;
}

inline bool parse_size(const char *v, uint64_t *out) {
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(v, &end, 10);
    if (end == v || errno == ERANGE || *v == '-')
        return false;
    uint64_t mult = 1;
    if (*end) {
        switch (*end) {
        case 'k':
        case 'K':
            mult = 1024ull;
            break;
        case 'm':
        case 'M':
            mult = 1024ull * 1024;
            break;
        case 'g':
        case 'G':
            mult = 1024ull * 1024 * 1024;
            break;
        default:
            return false;
        }
        ++end;
        if (*end == 'b' || *end == 'B')
            ++end;
        if (*end)
            return false;
    }
    if (x > UINT64_MAX / mult)
        return false;
    *out = x * mult;
    return true;
}

inline const PropertyDef *find_property(const PropertyDef *table, const char *key) {
    for (; table && table->name; ++table)
        if (strcasecmp(table->name, key) == 0)
            return table;
    return nullptr;
}

// A property table and the record its rows write to.
struct PropertyTable {
    const PropertyDef *rows = nullptr;
    void *record = nullptr;
};

// Why a value was refused.
struct Refusal {
    const char *why = nullptr;    // "unknown property" or "invalid value"
    const char *reason = nullptr; // the row's rule's reason, or NULL

    // ": " and the reason when there is one, for the end of the refusal's log line.
    const char *colon() const { return reason ? ": " : ""; }
    const char *because() const { return reason ? reason : ""; }
};

// Finds key in the tables (the first that has it wins) and checks value against the row's
// type and rule. On success stores the value in the row's record and returns true.
bool set_property(const PropertyTable *tables, size_t count, const char *key, const char *value,
                  Refusal *refusal);
// Stores every row's default (the first table that has a key wins).
void fill_defaults(const PropertyTable *tables, size_t count);

// One configured plugin instance: its name, the values set, the plugin's settings record
// and context. Inputs and outputs derive from it and add their own common properties.
class PluginInstance {
  public:
    PluginInstance(const PluginInstance &) = delete;
    PluginInstance &operator=(const PluginInstance &) = delete;

    const char *kind;        // "input" or "output": the first word of the instance's log lines
    std::string name;        // "<plugin>.<n>", or the Alias
    void *context = nullptr; // the plugin's own state, set by init or start

    // The plugin's settings record, complete with defaults and the values set so far.
    template <typename T> const T &settings() const { return *static_cast<const T *>(settings_); }

    // The value set for key, else its default; NULL when there is neither.
    const char *get(const char *key) const;
    // Checks the value against the tables and stores it; false (logged) when refused.
    bool set(const char *key, const char *value);

  protected:
    // own: the plugin's table and settings; common: the rows every instance of the kind
    // accepts, stored by their setters in the derived instance.
    PluginInstance(const char *kind, std::string name, const PropertyDef *own,
                   const SettingsType &type, const PropertyDef *common);
    ~PluginInstance();
    // Called by the derived constructor, once its members exist.
    void fill_defaults_now() { fill_defaults(tables_, 2); }

  private:
    SettingsType type_;
    void *settings_ = nullptr;
    PropertyTable tables_[2];
    std::vector<std::pair<std::string, std::string>> properties_;
    // Repeated error and warning lines of this instance, counted instead of written.
    mutable RepeatLimit repeats_;
    friend void plg_log(const PluginInstance *ins, LogLevel level, const char *format, ...);
};

// The instance's log call: "[engine] [level] <kind> <name>: message".
void plg_log(const PluginInstance *ins, LogLevel level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace engine
