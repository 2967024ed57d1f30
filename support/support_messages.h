// The log texts of the support library, word for word as they are emitted: hosts and
// tests match whole lines, so a text changes here or nowhere. Each constant has internal
// linkage and never reaches the dynamic symbol table; being constant arrays, they are
// still checked against their arguments as printf formats. Where a text starts with
// "[%s]" or "%s:", the argument is the name of the function that logs.
#pragma once

namespace vem::support::msg {

// log_line_prefix.cpp: the start of every stream line, "[YYYY-mm-dd HH:MM:SS.mmm] "
// (a strftime format, then milliseconds) and the level tag.
constexpr char kTimestampSeconds[] = "[%Y-%m-%d %H:%M:%S";
constexpr char kTimestampMilliseconds[] = "%s.%03d] ";
constexpr char kLevelError[] = "[error] ";
constexpr char kLevelWarning[] = "[warning] ";
constexpr char kLevelInfo[] = "[info] ";
constexpr char kLevelDebug[] = "[debug] ";
constexpr char kLevelOther[] = "";

// log_core.cpp, logger_sinks.cpp: the sink initialisers (stderr, syslog, file).
constexpr char kRegisteredCannotInitialize[] =
    "[logger] [%s] registered logger cannot initialize logger";
constexpr char kInitializedWithoutThreadSafety[] =
    "[logger] [%s] Initialized logger without thread-safety";
constexpr char kRegisteredNotClosed[] =
    "[logger] [%s] tried closing a registered logger, skipping closure";

// log_mutex.cpp: the logger mutex.
constexpr char kThreadSafetyDisabled[] =
    "[logger] [%s] Thread safety is disabled by environment variable VEM_LOG_THREAD_SAFE";
constexpr char kMutexInitFailed[] = "[logger] [%s] failed to initialize logger mutex";

// log_env.cpp: environment lookup.
constexpr char kEnvConflict[] = "[%s] Environment variables conflict - %s=%s and %s=%s. Using %s";
constexpr char kEnvUsing[] = "[%s] Using '%s'='%s'";
constexpr char kEnvNoValue[] = "[%s] No value for '%s' or '%s'";

// dict.cpp: vem_dict_dump; a NULL name or value shows as kNull.
// Spacing required as it stands: a space after the colon, two before "val=".
constexpr char kDictDumpHeader[] = "%s map values: ";
constexpr char kDictDumpEntry[] = "key=%s  val=%s";
constexpr char kNull[] = "(null)";

// numbers_format.cpp.
constexpr char kHexStringAllocFailed[] = "Failed to allocate memory for hex string";

// strings.cpp: string templates and concatenation.
constexpr char kTemplateLengthFailed[] = "Failed to calculate length of expanded string template";
constexpr char kTemplateAllocFailed[] =
    "Failed to allocate buffer for expanded string of size %d: %s";
// Wording required as it stands: "file" string template.
constexpr char kTemplateExpandFailed[] = "Failed to expand file string template";
constexpr char kMallocFailed[] = "[%s] Failed in malloc";
constexpr char kInvalidInput[] = "[%s] invalid input";

// strings_visible_ascii.cpp: the three bad calls, rate-limited.
constexpr char kNullDestination[] = "%s: Destination buffer is NULL";
constexpr char kNullSource[] = "%s: Source string is NULL";
constexpr char kZeroLength[] = "%s: Length is 0";

} // namespace vem::support::msg
