#include "engine/storage/chunk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "engine/storage/chunk_file.h"
#include "engine/storage/storage_messages.h"

namespace engine::storage {

namespace {

constexpr char kSuffix[] = ".chunk";
constexpr char kCorruptSuffix[] = ".corrupt";

// mkdir -p: each missing folder of path, mode 0700.
int make_folders(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The sequence number in a file name "<16 hex digits>.chunk"; false for other names.
bool chunk_seq(const char *name, uint64_t *seq) {
    size_t len = strlen(name);
    if (len != 16 + sizeof kSuffix - 1 || strcmp(name + 16, kSuffix) != 0)
        return false;
    uint64_t v = 0;
    for (int i = 0; i < 16; ++i) {
        char c = name[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    *seq = v;
    return true;
}

// The whole file; errno-style code on failure.
int read_whole(const std::string &path, std::string *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = read(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    out->resize(done);
    close(fd);
    return 0;
}

} // namespace

ChunkFile::~ChunkFile() {
    if (fd_ >= 0)
        close(fd_);
    if (discard_.load(std::memory_order_acquire))
        unlink(path_.c_str());
}

std::unique_ptr<ChunkStore> ChunkStore::open(const StorageSettings &settings,
                                             const PluginInstance *ins) {
    if (settings.path.empty()) {
        plg_log(ins, LogLevel::Error, STORAGE_MSG_NO_PATH);
        return nullptr;
    }
    std::string dir = settings.path + "/" + ins->name;
    if (int e = make_folders(dir)) {
        plg_log(ins, LogLevel::Error, STORAGE_MSG_NO_FOLDER, dir.c_str(), e);
        return nullptr;
    }
    // A file made and removed again: the permission bits alone do not tell (root, a
    // read-only mount).
    std::string probe = dir + "/.probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        plg_log(ins, LogLevel::Error, STORAGE_MSG_NOT_WRITABLE, dir.c_str(), errno);
        return nullptr;
    }
    close(fd);
    unlink(probe.c_str());
    std::unique_ptr<ChunkStore> store(new ChunkStore(settings, ins, dir));
    store->dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (store->dir_fd_ < 0 || !store->list()) {
        plg_log(ins, LogLevel::Error, STORAGE_MSG_NO_LISTING, dir.c_str(), errno);
        return nullptr;
    }
    if (!store->backlog_.empty())
        plg_log(ins, LogLevel::Info, STORAGE_MSG_BACKLOG, store->backlog_.size());
    return store;
}

ChunkStore::~ChunkStore() {
    if (dir_fd_ >= 0)
        close(dir_fd_);
}

bool ChunkStore::list() {
    // The listing reads a copy of the folder's descriptor, closed with the listing (also
    // when fdopendir fails or memory runs out part way).
    int fd = dup(dir_fd_);
    if (fd < 0)
        return false;
    std::unique_ptr<DIR, int (*)(DIR *)> d(fdopendir(fd), closedir);
    if (!d) {
        close(fd);
        return false;
    }
    std::vector<std::pair<uint64_t, std::string>> found;
    while (dirent *e = readdir(d.get())) {
        uint64_t seq;
        if (chunk_seq(e->d_name, &seq))
            found.emplace_back(seq, dir_ + "/" + e->d_name);
    }
    d.reset();
    // Names carry the order in which the chunks were opened; the chunks of a tag were
    // also sealed in that order, one open chunk per tag at a time.
    std::sort(found.begin(), found.end());
    for (auto &f : found)
        backlog_.push_back(std::move(f.second));
    next_seq_ = found.empty() ? 0 : found.back().first + 1;
    return true;
}

bool ChunkStore::write_all(ChunkFile &file, const void *data, size_t size, off_t at) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = at < 0 ? write(file.fd_, p, size) : pwrite(file.fd_, p, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            plg_log(ins_, LogLevel::Error, STORAGE_MSG_WRITE_FAILED, file.path_.c_str(),
                    n < 0 ? errno : ENOSPC);
            file.failed_ = true;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        if (at >= 0)
            at += n;
    }
    return true;
}

bool ChunkStore::append(ChunkFileRef *file, const std::string &tag, const char *data, size_t size) {
    try {
        if (!*file && !create(file, tag))
            return false;
        ChunkFile &f = **file;
        if (f.failed_ || f.fd_ < 0 || !write_all(f, data, size, -1)) {
            failed_ = true;
            return false;
        }
        f.size_ += size;
        if (settings_.checksum)
            f.crc_ = chunk_crc(f.crc_, data, size);
        if (settings_.sync_full && !f.dirty_) {
            touched_.push_back(*file);
            f.dirty_ = true;
        }
        return true;
    } catch (const std::bad_alloc &) {
        // Like a failed write: the bytes are not known to be in the file.
        plg_log(ins_, LogLevel::Error, STORAGE_MSG_OUT_OF_MEMORY);
        failed_ = true;
        return false;
    }
}

// Everything that needs memory is made before the file is, so that running out of it
// leaves neither a descriptor nor a file without its header.
bool ChunkStore::create(ChunkFileRef *file, const std::string &tag) {
    char name[32];
    snprintf(name, sizeof name, "%016" PRIx64 "%s", next_seq_++, kSuffix);
    auto made = std::make_shared<ChunkFile>(dir_ + "/" + name, -1);
    made->tag_ = tag.substr(0, 0xffff);
    made->id_ = new_chunk_id();
    ChunkHeader h;
    h.tag = made->tag_;
    h.id = made->id_;
    std::string head = encode_chunk_header(h);
    // Not O_APPEND: sealing rewrites the header with pwrite, which O_APPEND would append.
    made->fd_ = ::open(made->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made->fd_ < 0) {
        plg_log(ins_, LogLevel::Error, STORAGE_MSG_WRITE_FAILED, made->path_.c_str(), errno);
        failed_ = true;
        return false;
    }
    *file = std::move(made);
    if (!write_all(**file, head.data(), head.size(), -1)) {
        failed_ = true;
        return false;
    }
    // A new name is durable only once its folder is synced.
    if (settings_.sync_full && fsync(dir_fd_) != 0)
        plg_log(ins_, LogLevel::Error, STORAGE_MSG_SYNC_FAILED, dir_.c_str(), errno);
    return true;
}

void ChunkStore::seal(ChunkFile &file, size_t records) {
    if (file.fd_ < 0)
        return;
    if (!file.failed_) {
        ChunkHeader h;
        h.state = ChunkState::Sealed;
        h.crc = file.crc_;
        h.records = records;
        h.size = file.size_;
        h.id = file.id_;
        try {
            h.tag = file.tag_;
            std::string head = encode_chunk_header(h);
            if (write_all(file, head.data(), head.size(), 0) && settings_.sync_full &&
                fdatasync(file.fd_) != 0) {
                plg_log(ins_, LogLevel::Error, STORAGE_MSG_SYNC_FAILED, file.path_.c_str(), errno);
                failed_ = true;
            }
        } catch (const std::bad_alloc &) {
            // The file keeps the header it was made with: the next start takes it as a
            // chunk a crash left open.
            plg_log(ins_, LogLevel::Error, STORAGE_MSG_OUT_OF_MEMORY);
            failed_ = true;
        }
        // Every byte is synced now; a persist still due skips the closed file.
        file.dirty_ = false;
    }
    close(file.fd_);
    file.fd_ = -1;
}

bool ChunkStore::persist() {
    for (ChunkFileRef &f : touched_) {
        if (f->dirty_ && f->fd_ >= 0 && fdatasync(f->fd_) != 0) {
            plg_log(ins_, LogLevel::Error, STORAGE_MSG_SYNC_FAILED, f->path_.c_str(), errno);
            failed_ = true;
        }
        f->dirty_ = false;
    }
    touched_.clear();
    bool ok = !failed_;
    failed_ = false;
    return ok;
}

void ChunkStore::set_aside(const std::string &path, const char *why) {
    std::string aside = path + kCorruptSuffix;
    if (rename(path.c_str(), aside.c_str()) != 0)
        plg_log(ins_, LogLevel::Error, STORAGE_MSG_NOT_SET_ASIDE, path.c_str(), why, errno);
    else
        plg_log(ins_, LogLevel::Error, STORAGE_MSG_CORRUPT, path.c_str(), aside.c_str(), why);
}

bool ChunkStore::load_next(LoadedChunk *out) {
    std::string path = std::move(backlog_.front());
    backlog_.pop_front();
    std::string bytes;
    if (read_whole(path, &bytes) != 0) {
        set_aside(path, STORAGE_WHY_UNREADABLE);
        return false;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    ChunkHeader h;
    size_t head = 0;
    const char *why = nullptr;
    if (!decode_chunk_header(p, bytes.size(), &h, &head, &why)) {
        set_aside(path, why);
        return false;
    }
    size_t size = bytes.size() - head;
    uint64_t records = 0;
    size_t whole = whole_records(p + head, size, &records);
    if (h.state == ChunkState::Sealed) {
        if (h.size != size) {
            set_aside(path, STORAGE_WHY_SIZE);
            return false;
        }
        if (whole != size || records != h.records) {
            set_aside(path, STORAGE_WHY_RECORDS);
            return false;
        }
        if (settings_.checksum && chunk_crc(0, p + head, size) != h.crc) {
            set_aside(path, STORAGE_WHY_CHECKSUM);
            return false;
        }
    } else {
        // An open chunk of a run that died: keep its whole records, drop a record cut
        // short, and record it as sealed so that the next run finds it complete.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (whole < size) {
            plg_log(ins_, LogLevel::Warn, STORAGE_MSG_TRUNCATED, path.c_str(), size - whole);
            if (fd >= 0 && ftruncate(fd, static_cast<off_t>(head + whole)) != 0) {
                // The header written below still bounds what the next run reads.
            }
        }
        h.state = ChunkState::Sealed;
        h.crc = chunk_crc(0, p + head, whole);
        h.records = records;
        h.size = whole;
        std::string fixed = encode_chunk_header(h);
        // A header of another length would overwrite records or leave a gap: a file of
        // the older format stays open, and the next run walks its records again.
        if (fd >= 0 && fixed.size() == head) {
            if (pwrite(fd, fixed.data(), fixed.size(), 0) != static_cast<ssize_t>(fixed.size()))
                plg_log(ins_, LogLevel::Error, STORAGE_MSG_WRITE_FAILED, path.c_str(), errno);
            if (settings_.sync_full)
                fdatasync(fd);
        }
        if (fd >= 0)
            close(fd);
        size = whole;
        if (records == 0) {
            unlink(path.c_str());
            return false;
        }
    }
    out->tag = std::move(h.tag);
    out->data.assign(bytes, head, size);
    out->records = records;
    out->file = std::make_shared<ChunkFile>(std::move(path), -1);
    out->file->id_ = h.id;
    return true;
}

} // namespace engine::storage
