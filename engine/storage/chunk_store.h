// The chunk files of one input under <storage.path>/<input name>/: files written as the
// input's open chunks grow, sealed with them, removed once every output is done with
// their chunk, and the backlog an earlier run left, loaded a file at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/plugin_api.h"
#include "engine/storage/chunk_file.h"

namespace engine::storage {

// The service's storage properties.
struct StorageSettings {
    std::string path;               // storage.path; empty: none
    bool sync_full = false;         // storage.sync full
    bool checksum = false;          // storage.checksum
    uint64_t backlog_mem_limit = 0; // storage.backlog.mem_limit
};

// The file of one chunk, shared by the open chunk and the sealed chunk it becomes. The
// descriptor is open while the chunk is. The file stays on disk unless discard was called
// before the last reference goes: a chunk still owed to an output when the engine stops
// (or dies) is delivered by the next run.
class ChunkFile {
  public:
    ChunkFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~ChunkFile();
    ChunkFile(const ChunkFile &) = delete;
    ChunkFile &operator=(const ChunkFile &) = delete;

    const std::string &path() const { return path_; }
    // The id kept in the file's header; all zero when it has none.
    const ChunkId &id() const { return id_; }
    // Every output is done with the chunk (delivered or dropped): remove the file.
    void discard() { discard_.store(true, std::memory_order_release); }

  private:
    friend class ChunkStore;
    std::string path_;
    int fd_;
    std::string tag_;
    ChunkId id_{};
    uint64_t size_ = 0; // bytes of records written
    uint32_t crc_ = 0;
    bool failed_ = false; // a write failed: the file no longer follows the chunk
    bool dirty_ = false;  // written since the last sync
    std::atomic<bool> discard_{false};
};

using ChunkFileRef = std::shared_ptr<ChunkFile>;

// A chunk read back from the backlog.
struct LoadedChunk {
    std::string tag;
    std::string data;
    size_t records = 0;
    ChunkFileRef file;
};

class ChunkStore {
  public:
    // Creates the input's folder, checks that a file can be made in it and lists the files
    // an earlier run left. NULL (logged) when the folder cannot be used.
    static std::unique_ptr<ChunkStore> open(const StorageSettings &settings,
                                            const PluginInstance *ins);
    ~ChunkStore();

    // Writes bytes appended to the open chunk of tag to its file, creating the file (held
    // in *file) on the first write. False (logged) when the bytes are not in the file.
    bool append(ChunkFileRef *file, const std::string &tag, const char *data, size_t size);
    // Records the chunk as sealed with its record count, syncs it under sync full and
    // closes the descriptor.
    void seal(ChunkFile &file, size_t records);
    // Called before a request is answered: under sync full, one fdatasync per file written
    // since the last call. False when a write or sync failed since the last call, so the
    // records of the request are not known to be on disk.
    bool persist();

    // Files waiting to be loaded, oldest first.
    bool has_backlog() const { return !backlog_.empty(); }
    // Puts the file of a sealed chunk at the end of the backlog instead of delivering it
    // now, so that it goes after the older files.
    void park(const ChunkFileRef &file) { backlog_.push_back(file->path()); }
    // Takes the oldest file of the backlog. True with *out filled in; false when the file
    // held nothing to deliver or was set aside as corrupt (logged).
    bool load_next(LoadedChunk *out);

  private:
    // Makes the file of a new chunk of tag, its header written, in *file.
    bool create(ChunkFileRef *file, const std::string &tag);
    ChunkStore(const StorageSettings &settings, const PluginInstance *ins, std::string dir)
        : settings_(settings), ins_(ins), dir_(std::move(dir)) {}
    bool list();
    bool write_all(ChunkFile &file, const void *data, size_t size, off_t at);
    void set_aside(const std::string &path, const char *why);

    StorageSettings settings_;
    const PluginInstance *ins_;
    std::string dir_;
    int dir_fd_ = -1;
    uint64_t next_seq_ = 0;
    std::deque<std::string> backlog_;
    std::vector<ChunkFileRef> touched_; // written since the last persist
    bool failed_ = false;               // a write or sync failed since the last persist
};

} // namespace engine::storage
