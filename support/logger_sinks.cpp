// The syslog and file sinks, and closing a sink.
#include <stdio.h>
#include <syslog.h>

#include "support/log_state.h"
#include "support/support_messages.h"
#include "support/vem_logger.h"

namespace msg = vem::support::msg;

extern "C" {

VEM_API bool vem_init_syslog_logger(const char *ident, int level) {
    if (is_registered) {
        VEM_LOG(VEM_LOG_DEBUG, msg::kRegisteredCannotInitialize, "vem_init_syslog_logger");
        return false;
    }
    // The file of an earlier file sink stays open; vem_close_logger closes syslog later.
    openlog(ident, LOG_PID | LOG_CONS, LOG_DAEMON);
    logger_kind = VEM_LOGGER_SYSLOG;
    vem_log_level = level;
    // A failed mutex setup does not undo the sink: syslog stays selected and true is still
    // returned, without a lock.
    if (!_vem_init_logger_mutex())
        VEM_LOG(VEM_LOG_DEBUG, msg::kInitializedWithoutThreadSafety, "vem_init_syslog_logger");
    return true;
}

VEM_API bool vem_init_file_logger(const char *path, int level) {
    if (is_registered) {
        VEM_LOG(VEM_LOG_DEBUG, msg::kRegisteredCannotInitialize, "vem_init_file_logger");
        return false;
    }
    // Releases any earlier syslog or file sink and falls back to stderr first, so a failed fopen
    // below leaves stderr in place; "w" truncates an existing file.
    vem_close_logger();
    logger_file = path != nullptr ? fopen(path, "w") : nullptr;
    if (logger_file == nullptr) {
        // Stderr at the requested level, yet false tells the caller the file sink was not set.
        vem_init_stderr_logger(level);
        return false;
    }
    logger_kind = VEM_LOGGER_FILE;
    vem_log_level = level;
    if (!_vem_init_logger_mutex())
        VEM_LOG(VEM_LOG_DEBUG, msg::kInitializedWithoutThreadSafety, "vem_init_file_logger");
    return true;
}

VEM_API void vem_close_logger(void) {
    if (is_registered) {
        VEM_LOG(VEM_LOG_DEBUG, msg::kRegisteredNotClosed, "vem_close_logger");
        return;
    }
    if (logger_kind == VEM_LOGGER_SYSLOG) {
        closelog();
    } else if (logger_kind == VEM_LOGGER_FILE && logger_file != nullptr) {
        fclose(logger_file);
        logger_file = nullptr;
    }
    // Every unregistered close ends by selecting the stderr sink at the current level.
    vem_init_stderr_logger(vem_log_level);
}

} // extern "C"
