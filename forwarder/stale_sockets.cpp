// Socket files of dead processes. A process that ends without finalize (a crash, a kill)
// leaves its two doorbell files behind, named with its pid; init clears them away.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "postvane_internal.h"

namespace postvane {
namespace {

// Whether a process with this pid exists; a process of another user (EPERM) exists too.
bool process_exists(pid_t pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// The pid in a file name "<prefix name>_<pid>_<identity>" of one of the two prefixes,
// else 0.
pid_t pid_of_doorbell_file(const char *name) {
    const size_t folder = strlen(kSocketFolder);
    const char *const prefixes[] = {kClientPrefix, kServerPrefix};
    for (const char *prefix : prefixes) {
        size_t length = strlen(prefix) - folder;
        if (strncmp(name, prefix + folder, length) == 0 && name[length] == '_')
            return leading_pid(name + length + 1);
    }
    return 0;
}

} // namespace

void remove_stale_sockets() {
    DIR *folder = opendir(kSocketFolder);
    if (folder == nullptr)
        return;
    int folder_fd = dirfd(folder);
    while (const dirent *entry = readdir(folder)) {
        pid_t pid = pid_of_doorbell_file(entry->d_name);
        if (pid == 0 || process_exists(pid))
            continue;
        struct stat status;
        if (fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(status.st_mode))
            unlinkat(folder_fd, entry->d_name, 0);
    }
    closedir(folder);
}

} // namespace postvane
