// Memory chunks of one input: open chunks that decoders append to (event loop thread
// only), sealed chunks shared by the outputs that route them, and the byte budget that
// back-pressure reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/output_api.h"
#include "engine/storage/chunk_store.h"

namespace engine {

class InputBuffer;

// Records of one tag on their way to the outputs; immutable once sealed. The last
// reference gives the bytes it holds (its capacity) back to the input's budget, on
// whichever thread drops it. A chunk of an input with filesystem storage has a file, which
// is removed once every output it was routed to is done with it.
class SealedChunk {
  public:
    SealedChunk(InputBuffer *owner, std::string tag, std::string data, size_t records, size_t held,
                storage::ChunkFileRef file = nullptr);
    ~SealedChunk();
    SealedChunk(const SealedChunk &) = delete;
    SealedChunk &operator=(const SealedChunk &) = delete;

    Chunk view() const {
        return {tag_.data(), tag_.size(), data_.data(), data_.size(), records_, id_, stored_id()};
    }
    const std::string &tag() const { return tag_; }
    size_t records() const { return records_; }
    // Unique among the chunks of the process, from 1 on; the same for every retry.
    uint64_t id() const { return id_; }
    size_t size() const { return data_.size(); }
    // The id in the chunk's file; NULL without a file or when the file has none.
    const uint8_t *stored_id() const;
    bool stored() const { return file_ != nullptr; }
    const storage::ChunkFileRef &file() const { return file_; }
    // The chunk goes to `outputs` outputs (0: none routes it, so it is done).
    void routed(int outputs) const;
    // One output is done with the chunk: delivered or dropped.
    void output_done() const;

  private:
    InputBuffer *owner_;
    std::string tag_;
    std::string data_;
    size_t records_;
    size_t held_; // bytes counted in the owner's budget
    uint64_t id_;
    storage::ChunkFileRef file_;
    mutable std::atomic<int> outputs_left_{0};
};

using ChunkRef = std::shared_ptr<const SealedChunk>;

class InputBuffer {
  public:
    // wake_fd: an eventfd written whenever bytes are released, so that the event loop
    // can resume a paused input.
    // store: where the bytes of the open chunks are written as they are committed; NULL
    // for memory only.
    InputBuffer(uint64_t limit, int wake_fd, storage::ChunkStore *store = nullptr)
        : limit_(limit), wake_fd_(wake_fd), store_(store) {}

    // The open chunk of tag. A fresh chunk reserves its full size at once: growing it by
    // doubling would copy and fault in every byte again at each step. Pages that are never
    // written cost nothing, but once the chunk holds records the budget counts its whole
    // capacity: that is what a sealed chunk keeps until its outputs are done with it.
    std::string &open(const std::string &tag);
    // Bytes the open chunk of tag takes before it is full; at least 1.
    size_t room(const std::string &tag);
    // Accounts records appended to the open chunk of tag; a chunk that has grown to the
    // chunk size is sealed at once (or, when memory runs out, at a later call) and handed
    // out by take_full.
    void commit(const std::string &tag, size_t records);
    // Truncates the open chunk of tag to size (an append undone), giving back memory
    // the undone append made it grow by.
    void truncate(const std::string &tag, size_t size);
    // The chunks sealed because they were full, since the last call.
    std::vector<ChunkRef> take_full();
    // Seals every non-empty chunk and hands out everything sealed since the last call.
    std::vector<ChunkRef> take_sealed();
    bool over_limit() const { return buffered_.load(std::memory_order_acquire) >= limit_; }
    uint64_t buffered() const { return buffered_.load(std::memory_order_acquire); }
    void release(size_t bytes);
    // Counts bytes held by chunks made outside this buffer (a backlog read back).
    void hold(size_t bytes) { buffered_.fetch_add(bytes, std::memory_order_acq_rel); }
    // Makes the bytes committed since the last call as durable as the storage's sync asks;
    // false when they are not all in their files. True without storage.
    bool persist() { return store_ ? store_->persist() : true; }

    static constexpr size_t kChunkSize = 2u << 20;
    static constexpr size_t kChunkReserve = kChunkSize + kChunkSize / 8;

  private:
    struct Open {
        std::string data;
        size_t records = 0;
        size_t counted = 0; // what buffered_ counts for this chunk
        size_t stored = 0;  // bytes written to the chunk's file
        storage::ChunkFileRef file;
    };
    void recount(Open &open);
    bool seal(const std::string &tag, Open &open);

    uint64_t limit_;
    int wake_fd_;
    storage::ChunkStore *store_;
    std::atomic<uint64_t> buffered_{0};
    std::map<std::string, Open> open_;
    std::vector<ChunkRef> sealed_;
};

} // namespace engine
