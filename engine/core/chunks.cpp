#include "engine/core/chunks.h"

#include <unistd.h>

#include <new>
#include <utility>

namespace engine {

namespace {

// Constant-initialised: no constructor runs when the library is loaded.
std::atomic<uint64_t> last_chunk_id{0};

} // namespace

SealedChunk::SealedChunk(InputBuffer *owner, std::string tag, std::string data, size_t records,
                         size_t held, storage::ChunkFileRef file)
    : owner_(owner), tag_(std::move(tag)), data_(std::move(data)), records_(records), held_(held),
      id_(last_chunk_id.fetch_add(1, std::memory_order_relaxed) + 1), file_(std::move(file)) {}

const uint8_t *SealedChunk::stored_id() const {
    if (!file_)
        return nullptr;
    const storage::ChunkId &id = file_->id();
    for (uint8_t b : id)
        if (b != 0)
            return id.data();
    return nullptr;
}

void SealedChunk::routed(int outputs) const {
    outputs_left_.store(outputs, std::memory_order_release);
    if (outputs == 0 && file_)
        file_->discard();
}

void SealedChunk::output_done() const {
    if (outputs_left_.fetch_sub(1, std::memory_order_acq_rel) == 1 && file_)
        file_->discard();
}

SealedChunk::~SealedChunk() {
    if (owner_)
        owner_->release(held_);
}

// An open chunk counts from its first record on: an empty one is not held by anything
// that would release it, and counting its reserve could keep a small budget full forever.
void InputBuffer::recount(Open &open) {
    size_t now = open.records > 0 ? open.data.capacity() : 0;
    if (now > open.counted)
        buffered_.fetch_add(now - open.counted, std::memory_order_acq_rel);
    else if (now < open.counted)
        release(open.counted - now);
    open.counted = now;
}

std::string &InputBuffer::open(const std::string &tag) {
    Open &open = open_[tag];
    if (open.data.capacity() < kChunkSize) {
        open.data.reserve(kChunkReserve);
        recount(open);
    }
    return open.data;
}

size_t InputBuffer::room(const std::string &tag) {
    size_t used = open(tag).size();
    return used < kChunkSize ? kChunkSize - used : 1;
}

void InputBuffer::commit(const std::string &tag, size_t records) {
    auto it = open_.find(tag);
    if (it == open_.end())
        return;
    Open &open = it->second;
    open.records += records;
    if (store_ && open.data.size() > open.stored) {
        store_->append(&open.file, tag, open.data.data() + open.stored,
                       open.data.size() - open.stored);
        open.stored = open.data.size();
    }
    recount(open);
    if (open.data.size() >= kChunkSize)
        seal(tag, open);
}

void InputBuffer::truncate(const std::string &tag, size_t size) {
    auto it = open_.find(tag);
    if (it == open_.end())
        return;
    Open &open = it->second;
    open.data.resize(size);
    if (open.data.capacity() > kChunkReserve) {
        // An event larger than a chunk grew the string; keep the usual reserve only.
        std::string smaller;
        smaller.reserve(kChunkReserve > size ? kChunkReserve : size);
        smaller = open.data;
        open.data.swap(smaller);
    }
    recount(open);
}

// The allocations come before anything is moved: when one fails the chunk stays open as
// it was, and the next commit or flush seals it.
bool InputBuffer::seal(const std::string &tag, Open &open) {
    if (store_ && open.file)
        store_->seal(*open.file, open.records); // a second call for the same file does nothing
    try {
        sealed_.reserve(sealed_.size() + 1);
        std::string name = tag;
        sealed_.push_back(std::make_shared<const SealedChunk>(
            this, std::move(name), std::move(open.data), open.records, open.counted, open.file));
    } catch (const std::bad_alloc &) {
        return false;
    }
    open.data = std::string();
    open.records = 0;
    open.counted = 0;
    open.stored = 0;
    open.file = nullptr;
    recount(open);
    return true;
}

std::vector<ChunkRef> InputBuffer::take_full() {
    std::vector<ChunkRef> out;
    out.swap(sealed_);
    return out;
}

std::vector<ChunkRef> InputBuffer::take_sealed() {
    for (auto &[tag, open] : open_)
        if (open.records > 0)
            seal(tag, open);
    return take_full();
}

void InputBuffer::release(size_t bytes) {
    buffered_.fetch_sub(bytes, std::memory_order_acq_rel);
    uint64_t one = 1;
    if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
        // The counter of an eventfd only saturates; the loop wakes all the same.
    }
}

} // namespace engine
