// Every log text of the filesystem storage, in one place; lines are written with plg_log
// for the input whose chunks they concern. Tests match them whole.
#pragma once

#define STORAGE_MSG_NO_PATH "storage.type filesystem needs the service's storage.path"
#define STORAGE_MSG_NO_FOLDER "cannot create the storage folder '%s' (errno %d)"
#define STORAGE_MSG_NOT_WRITABLE "the storage folder '%s' is not writable (errno %d)"
#define STORAGE_MSG_NO_LISTING "cannot list the storage folder '%s' (errno %d)"
#define STORAGE_MSG_WRITE_FAILED "cannot write chunk file '%s' (errno %d)"
#define STORAGE_MSG_SYNC_FAILED "cannot sync chunk file '%s' (errno %d)"
#define STORAGE_MSG_OUT_OF_MEMORY "out of memory while writing a chunk file"
#define STORAGE_MSG_BACKLOG "%zu chunk files of an earlier run to deliver"
#define STORAGE_MSG_TRUNCATED "chunk file '%s' ends in a partial record: %zu bytes dropped"
#define STORAGE_MSG_CORRUPT "chunk file '%s' set aside as '%s': %s"
#define STORAGE_MSG_NOT_SET_ASIDE "chunk file '%s' is corrupt (%s) and cannot be renamed (errno %d)"

// Why a chunk file is corrupt (the last field of STORAGE_MSG_CORRUPT).
#define STORAGE_WHY_SHORT_HEADER "header cut short"
#define STORAGE_WHY_MAGIC "not a chunk file"
#define STORAGE_WHY_VERSION "unknown format version"
#define STORAGE_WHY_STATE "unknown state"
#define STORAGE_WHY_TAG "bad tag length"
#define STORAGE_WHY_SIZE "size does not match the header"
#define STORAGE_WHY_RECORDS "records do not match the header"
#define STORAGE_WHY_CHECKSUM "checksum mismatch"
#define STORAGE_WHY_UNREADABLE "cannot be read"
