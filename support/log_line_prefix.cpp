// The timestamp prefix and the level tags of stream lines.
#include <stdio.h>
#include <time.h>

#include "support/support_messages.h"
#include "support/vem_log.h"

namespace msg = vem::support::msg;

extern "C" {

// "[YYYY-mm-dd HH:MM:SS.mmm] " in local time, milliseconds truncated.
VEM_API int vem_dump_timestamp_logger(FILE *stream) {
    if (stream == nullptr)
        return -1;
    // Zeroed so that a failed clock_gettime still gives localtime_r a defined time.
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local = {};
    localtime_r(&now.tv_sec, &local);
    // The seconds part "[YYYY-mm-dd HH:MM:SS" takes 20 characters plus a terminator when the year
    // has four digits.
    char text[26];
    // strftime returns 0 when the text does not fit, so the buffer is emptied and the line still
    // gets ".mmm] ".
    if (strftime(text, sizeof text, msg::kTimestampSeconds, &local) == 0)
        text[0] = '\0';
    // Milliseconds are cut, not rounded: 7999999 ns prints as "007".
    return fprintf(stream, msg::kTimestampMilliseconds, text,
                   static_cast<int>(now.tv_nsec / 1000000));
}

VEM_API const char *vem_priority_level_string_logger(int level) {
    switch (level) {
    case VEM_LOG_ERROR:
        return msg::kLevelError;
    case VEM_LOG_WARNING:
        return msg::kLevelWarning;
    case VEM_LOG_INFO:
        return msg::kLevelInfo;
    case VEM_LOG_DEBUG:
        return msg::kLevelDebug;
    default:
        return msg::kLevelOther;
    }
}

} // extern "C"
