// The instance base: property tables checked and stored, the rows common to every input
// and every output, and the per-instance log call.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "engine/core/messages.h"
#include "engine/core/secret_keys.h"
#include "engine/input_api.h"
#include "engine/output_api.h"

namespace engine {

// One line with the instance's prefix. Nothing here allocates: a line that says memory ran
// out must not need any.
static void vlog_as(const PluginInstance *ins, LogLevel level, const char *format, va_list ap) {
    // Prefix written as "<kind> <name>: "; snprintf cuts a longer name to fit 256 bytes rather
    // than allocating.
    char prefix[256];
    snprintf(prefix, sizeof prefix, "%s %s: ", ins->kind, ins->name.c_str());
    vlog(level, prefix, format, ap);
}

// One line with the instance's prefix, the message already formatted.
static void write_line(const PluginInstance *ins, LogLevel level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Passing the text through "%s" keeps a '%' in an already formatted message from being read as a
// conversion.
static void write_line(const PluginInstance *ins, LogLevel level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog_as(ins, level, format, ap);
    va_end(ap);
}

// A held line is kept with its level in front, as one character.
static void write_summaries(const PluginInstance *ins, const std::vector<RepeatLimit::Held> &held) {
    // The held line's first character is '0' plus the level, so subtracting '0' gives the level
    // back, and the text starts one character later.
    for (const RepeatLimit::Held &h : held)
        write_line(ins, static_cast<LogLevel>(h.line[0] - '0'), PV_MSG_MORE_LIKE_THIS, h.count,
                   kRepeatPeriodSeconds, h.line.c_str() + 1);
}

// The type's own rules; a size is never 0.
static bool value_fits(PropType type, const char *v) {
    // The parsed values are thrown away: only whether parsing succeeds matters here.
    bool b;
    long long i;
    double d;
    uint64_t s = 0;
    switch (type) {
    case PropType::String:
        return true;
    case PropType::Bool:
        return parse_bool(v, &b);
    case PropType::Int:
        return parse_int(v, &i);
    case PropType::Double:
        return parse_double(v, &d);
    case PropType::Size:
        // "0" parses as a size but is refused, so a Size row can never hold 0.
        return parse_size(v, &s) && s > 0;
    }
    // Reached only when type holds a value outside the cases above.
    return false;
}

// Stores a checked value where the row says. A field is written as the type its member
// holds, whatever the row says (fields_match checks they agree).
static void store(const PropertyDef &row, void *record, const char *v) {
    // A row's setter takes precedence over its field description.
    if (row.set) {
        row.set(record, v);
        return;
    }
    // A row with neither setter nor field, or a table without a record (settings_ is null when the
    // type has no create), stores nothing, yet the value still counts as accepted.
    if (row.field.offset == Field::kNone || !record)
        return;
    char *at = static_cast<char *>(record) + row.field.offset;
    // Parse results are ignored because value_fits has already checked the text against row.type.
    switch (row.field.holds) {
    case PropType::String:
        *reinterpret_cast<std::string *>(at) = v;
        break;
    case PropType::Bool:
        parse_bool(v, reinterpret_cast<bool *>(at));
        break;
    case PropType::Int:
        parse_int(v, reinterpret_cast<long long *>(at));
        break;
    case PropType::Double:
        parse_double(v, reinterpret_cast<double *>(at));
        break;
    case PropType::Size:
        parse_size(v, reinterpret_cast<uint64_t *>(at));
        break;
    }
}

// The first table holding key wins, so a plugin's own row shadows a common row of the same name;
// *record is written only on a match.
static const PropertyDef *lookup(const PropertyTable *tables, size_t count, const char *key,
                                 void **record) {
    for (size_t i = 0; i < count; ++i)
        if (const PropertyDef *row = find_property(tables[i].rows, key)) {
            *record = tables[i].record;
            return row;
        }
    return nullptr;
}

bool set_property(const PropertyTable *tables, size_t count, const char *key, const char *value,
                  Refusal *refusal) {
    void *record = nullptr;
    const PropertyDef *row = lookup(tables, count, key, &record);
    if (!row) {
        *refusal = {PV_MSG_WHY_UNKNOWN, nullptr};
        return false;
    }
    // Only rows that opt in turn an empty value into their default; the default is then what gets
    // checked and stored.
    if (*value == '\0' && row->empty_is_default && row->default_value)
        value = row->default_value;
    // An empty reason means invalid with no explanation; the row's own check runs only once the
    // type accepts the value.
    const char *reason = value_fits(row->type, value) ? nullptr : "";
    if (!reason && row->check)
        reason = row->check(value);
    if (reason) {
        *refusal = {PV_MSG_WHY_INVALID, *reason ? reason : nullptr};
        return false;
    }
    store(*row, record, value);
    return true;
}

void fill_defaults(const PropertyTable *tables, size_t count) {
    for (size_t i = 0; i < count; ++i)
        for (const PropertyDef *row = tables[i].rows; row && row->name; ++row) {
            void *record = nullptr;
            // The lookup must return this very row, so a common default such as Retry_Limit "5" is
            // not stored when the plugin's table shadows that name.
            if (row->default_value && lookup(tables, count, row->name, &record) == row)
                store(*row, record, row->default_value);
        }
}

PluginInstance::PluginInstance(const char *kind, std::string name, const PropertyDef *own,
                               const SettingsType &type, const PropertyDef *common)
    : kind(kind), name(std::move(name)), type_(type) {
    // Without create, settings_ stays null and the plugin's field rows store nothing.
    settings_ = type_.create ? type_.create() : nullptr;
    tables_[0] = {own, settings_};
    // The common table's record is the instance itself, which as<> casts back in the common
    // setters.
    tables_[1] = {common, static_cast<PluginInstance *>(this)};
}

PluginInstance::~PluginInstance() {
    // Counts still held by the repeat limiter are written before the instance goes.
    write_summaries(this, repeats_.drain());
    if (settings_)
        type_.destroy(settings_);
}

// An explicitly set value wins, compared case-insensitively; otherwise the row's default, or null
// for an unknown key.
const char *PluginInstance::get(const char *key) const {
    for (auto &p : properties_)
        if (strcasecmp(p.first.c_str(), key) == 0)
            return p.second.c_str();
    void *record;
    const PropertyDef *row = lookup(tables_, 2, key, &record);
    return row ? row->default_value : nullptr;
}

// On refusal nothing is recorded; on success one entry per key is kept, and a later set replaces
// the value but keeps the first spelling of the key.
bool PluginInstance::set(const char *key, const char *value) {
    Refusal refusal;
    if (!set_property(tables_, 2, key, value, &refusal)) {
        plg_log(this, LogLevel::Error, PV_MSG_PROPERTY_REFUSED, refusal.why, key,
                shown_value(key, value), refusal.colon(), refusal.because());
        return false;
    }
    for (auto &p : properties_)
        if (strcasecmp(p.first.c_str(), key) == 0) {
            // This is the text the caller passed, even when set_property stored the default for an
            // empty value, so get then returns the empty text.
            p.second = value;
            return true;
        }
    properties_.emplace_back(key, value);
    return true;
}

void plg_log(const PluginInstance *ins, LogLevel level, const char *format, ...) {
    // A disabled level returns before any formatting work.
    if (!log_enabled(level))
        return;
    va_list ap;
    va_start(ap, format);
    // Levels above Warn skip the repeat limiter and are written at once.
    if (level > LogLevel::Warn) {
        vlog_as(ins, level, format, ap);
        va_end(ap);
        return;
    }
    // The level digit goes first so identical texts at different levels are counted apart; longer
    // texts are cut to the buffer.
    char message[2048];
    message[0] = static_cast<char>('0' + static_cast<int>(level));
    vsnprintf(message + 1, sizeof message - 1, format, ap);
    va_end(ap);
    bool write = true;
    try {
        std::vector<RepeatLimit::Held> summaries;
        // admit decides whether this line is written and hands back summaries of held lines that
        // are due.
        write = ins->repeats_.admit(message, RepeatLimit::Clock::now(), &summaries);
        write_summaries(ins, summaries);
    } catch (const std::bad_alloc &) {
        // Out of memory the line goes out unlimited rather than not at all.
    }
    // Skips the level digit.
    if (write)
        write_line(ins, level, "%s", message + 1);
}

// Rows every input and every output accepts. Their setters store into the instance, which
// the base hands them as the common table's record.
template <typename T> static T *as(void *record) {
    return static_cast<T *>(static_cast<PluginInstance *>(record));
}

// Retry_Limit: a count from 0, or no_limits / false for none.
static bool unlimited(const char *v) {
    return strcasecmp(v, "no_limits") == 0 || strcasecmp(v, "false") == 0;
}

static const char *retry_limit_ok(const char *v) {
    long long n = 0;
    // Negative counts and other text are refused with no reason.
    return unlimited(v) || (parse_int(v, &n) && n >= 0) ? nullptr : "";
}

// -1 stands for unlimited, which settle treats as no limit because it only tests limits of 0 and
// above; a large count is clamped, so "10000000000" becomes 1073741824.
static int parse_retry_limit(const char *v) {
    long long n = 0;
    if (unlimited(v))
        return -1;
    parse_int(v, &n);
    return static_cast<int>(std::clamp<long long>(n, 0, 1 << 30));
}

static const char *storage_type(const char *v) {
    // Any other value is refused with no reason.
    return strcasecmp(v, "memory") == 0 || strcasecmp(v, "filesystem") == 0 ? nullptr : "";
}

const PropertyDef *common_input_properties() {
    static const PropertyDef rows[] = {
        {.name = "Alias",
         .description = "name of the instance in log lines",
         .set = [](void *r, const char *v) { as<InputInstance>(r)->name = v; },
         .check = not_empty},
        {.name = "Tag",
         .description = "tag of the records; default <plugin>.<n>",
         .set = [](void *r, const char *v) { as<InputInstance>(r)->tag = v; },
         .check = not_empty},
        {.name = "Mem_Buf_Limit",
         .type = PropType::Size,
         .default_value = "32M",
         .description = "buffered bytes above which the input pauses",
         .set = [](void *r,
                   const char *v) { parse_size(v, &as<InputInstance>(r)->mem_buf_limit); }},
        {.name = "storage.type",
         .default_value = "memory",
         .description = "memory, or filesystem: chunks also in files under storage.path",
         .set =
             [](void *r, const char *v) {
                 // The check admits only two values, so anything but "filesystem" means memory.
                 as<InputInstance>(r)->storage_filesystem = strcasecmp(v, "filesystem") == 0;
             },
         .check = storage_type},
        {},
    };
    return rows;
}

const PropertyDef *common_output_properties() {
    // storage.total_limit_size has no default, and because its type is Size, an explicit 0 is
    // refused.
    static const PropertyDef rows[] = {
        {.name = "Alias",
         .description = "name of the instance in log lines",
         .set = [](void *r, const char *v) { as<OutputInstance>(r)->name = v; },
         .check = not_empty},
        {.name = "Match",
         .description = "tag pattern with * wildcards; none: every tag",
         .set = [](void *r, const char *v) { as<OutputInstance>(r)->match = v; },
         .check = not_empty},
        {.name = "Retry_Limit",
         .default_value = "5",
         .description = "retries per chunk; no_limits or false: unlimited",
         .set = [](void *r,
                   const char *v) { as<OutputInstance>(r)->retry_limit = parse_retry_limit(v); },
         .check = retry_limit_ok},
        {.name = "storage.total_limit_size",
         .type = PropType::Size,
         .description = "bytes of stored chunks queued here above which the oldest are dropped",
         .set = [](void *r,
                   const char *v) { parse_size(v, &as<OutputInstance>(r)->storage_total_limit); }},
        {.name = "Host", .description = "network host of the destination"},
        {.name = "Port", .description = "network port of the destination"},
        {},
    };
    return rows;
}

// The name is copied rather than moved because it is also the initial tag; Alias can change the
// name later without changing the tag.
InputInstance::InputInstance(const InputPlugin *plugin, std::string name, Engine *engine)
    : PluginInstance("input", name, plugin->properties, plugin->settings,
                     common_input_properties()),
      plugin(plugin), tag(name), engine(engine) {
    // Defaults are filled in the constructor body, after plugin, tag and engine are set, so member
    // initialisers cannot overwrite a stored default such as Mem_Buf_Limit "32M".
    fill_defaults_now();
}

OutputInstance::OutputInstance(const OutputPlugin *plugin, std::string name)
    : PluginInstance("output", std::move(name), plugin->properties, plugin->settings,
                     common_output_properties()),
      plugin(plugin) {
    fill_defaults_now();
}

} // namespace engine
