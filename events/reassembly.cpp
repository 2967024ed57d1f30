// Reassembly of extended events: start records with their meta strings, chunks stored
// into one buffer or a chunk list, delivery when the announced size is reached.
#include "events/reassembly.h"
#include "events/events_messages.h"

#include <stdlib.h>
#include <string.h>

#include "events/list.h"
#include "support/vem_dict.h"
#include "support/vem_log.h"

namespace vem::events {
namespace {

vem_event_source_info_t *info_of(vem_list_node_t *node) {
    return list::owner<vem_event_source_info_t>(node, offsetof(vem_event_source_info_t, link));
}

vem_event_chunk_t *chunk_of(vem_list_node_t *node) {
    return list::owner<vem_event_chunk_t>(node, offsetof(vem_event_chunk_t, link));
}

// The first event in progress of the page's source and tag, front first.
vem_event_source_info_t *find_pending(vem_opaque_events_extractor_t *x, const PageIdentity &page) {
    for (vem_list_node_t *n = x->pending.next; n != &x->pending; n = n->next) {
        vem_event_source_info_t *info = info_of(n);
        if (strcmp(info->source, page.source) == 0 && strcmp(info->tag, page.tag) == 0)
            return info;
    }
    return nullptr;
}

// Meta strings "key=value", each ending with a NUL inside the start record's data.
bool read_meta(vem_dict_t meta, const uint8_t *data, uint32_t data_size) {
    uint32_t p = 0;
    while (p < data_size) {
        const char *s = reinterpret_cast<const char *>(data + p);
        const void *nul = memchr(s, 0, data_size - p);
        if (!nul) {
            VEM_LOG(VEM_LOG_ERROR, msg::kMetaWithoutNul, p);
            return false;
        }
        size_t n = static_cast<size_t>(static_cast<const char *>(nul) - s);
        const char *eq = static_cast<const char *>(memchr(s, '=', n));
        if (!eq) {
            VEM_LOG(VEM_LOG_ERROR, msg::kMetaWithoutDelimiter);
            return false;
        }
        if (eq == s) {
            VEM_LOG(VEM_LOG_ERROR, msg::kMetaWithoutKey, s);
            return false;
        }
        size_t key_len = static_cast<size_t>(eq - s);
        char *key = static_cast<char *>(malloc(key_len + 1));
        if (!key) {
            VEM_LOG(VEM_LOG_ERROR, msg::kCannotAllocateMetaKey, s);
            return false;
        }
        memcpy(key, s, key_len);
        key[key_len] = '\0';
        const char *value = eq + 1;
        if (!vem_dict_add(meta, key, value)) {
            VEM_LOG(VEM_LOG_ERROR, msg::kCannotAddMetaPair, key, value);
            free(key);
            return false;
        }
        free(key);
        p += static_cast<uint32_t>(n) + 1;
    }
    return true;
}

// Builds the new event; on failure frees what it built and returns NULL (logged).
vem_event_source_info_t *new_source_info(const vem_opaque_events_extractor_t *x,
                                         const PageIdentity &page, const OpaqueRecordView &r) {
    auto *info = static_cast<vem_event_source_info_t *>(calloc(1, sizeof(vem_event_source_info_t)));
    if (!info) {
        VEM_LOG(VEM_LOG_ERROR, msg::kCannotAllocateSourceInfo);
        return nullptr;
    }
    memcpy(info->source, page.source, sizeof info->source);
    memcpy(info->tag, page.tag, sizeof info->tag);
    info->meta = vem_dict_create();
    if (!info->meta) {
        VEM_LOG(VEM_LOG_ERROR, msg::kCannotAllocateMeta);
        free(info);
        return nullptr;
    }
    if (!read_meta(info->meta, r.data, r.data_size)) {
        vem_dict_delete(info->meta);
        free(info);
        return nullptr;
    }
    info->id = r.id;
    memcpy(&info->app_id, r.app_id, sizeof info->app_id);
    info->value1 = r.value1;
    info->value2 = r.value2;
    info->size = r.offset;
    info->received = 0;
    // The single buffer is allocated as chunks arrive (grow_buffer): a start record may
    // announce up to 4 GiB that never come.
    if (x->single_buffer) {
        info->buffer = nullptr;
        info->capacity = 0;
    } else {
        list::init(&info->chunks);
    }
    return info;
}

// Single-buffer mode: makes room for `more` bytes after the received ones, growing the
// buffer geometrically but never past the announced size (the caller has checked that
// the chunk fits in it). False (logged) when out of memory; the old buffer stays.
bool grow_buffer(vem_event_source_info_t *info, uint32_t more) {
    constexpr uint64_t kFirstCapacity = 256;
    uint64_t need = static_cast<uint64_t>(info->received) + more;
    if (need <= info->capacity)
        return true;
    uint64_t capacity = info->capacity ? 2 * static_cast<uint64_t>(info->capacity) : kFirstCapacity;
    if (capacity < need)
        capacity = need;
    if (capacity > info->size)
        capacity = info->size;
    void *grown = realloc(info->buffer, static_cast<size_t>(capacity));
    if (!grown) {
        VEM_LOG(VEM_LOG_ERROR, msg::kCannotAllocateChunkData, static_cast<uint32_t>(capacity));
        return false;
    }
    info->buffer = static_cast<uint8_t *>(grown);
    info->capacity = static_cast<uint32_t>(capacity);
    return true;
}

// Chunk-list mode: appends a heap copy of a non-empty chunk; false (logged) when out of
// memory.
bool store_chunk_node(vem_event_source_info_t *info, const OpaqueRecordView &r) {
    auto *node = static_cast<vem_event_chunk_t *>(malloc(sizeof(vem_event_chunk_t)));
    if (!node) {
        VEM_LOG(VEM_LOG_ERROR, msg::kCannotAllocateChunk);
        return false;
    }
    node->data = malloc(r.data_size);
    if (!node->data) {
        VEM_LOG(VEM_LOG_ERROR, msg::kCannotAllocateChunkData, r.data_size);
        free(node);
        return false;
    }
    memcpy(node->data, r.data, r.data_size);
    node->size = r.data_size;
    list::push_back(&info->chunks, &node->link);
    return true;
}

bool deliver(vem_opaque_events_extractor_t *x, const PageIdentity &page,
             vem_event_source_info_t *info) {
    // An event of zero bytes has no buffer; the callback still gets a valid pointer.
    static const uint8_t kNoPayload[1] = {0};
    const vem_opaque_events_callbacks_t &cb = x->callbacks;
    const uint8_t *payload = info->buffer ? info->buffer : kNoPayload;
    bool ok = x->single_buffer
                  ? cb.event_cb(cb.user_data, page.source, page.tag, info->meta, &info->app_id,
                                info->value1, info->value2, payload, info->received)
                  : cb.chunks_cb(cb.user_data, page.source, page.tag, info->meta, &info->app_id,
                                 info->value1, info->value2, info->received, &info->chunks);
    free_source_info(info, x->single_buffer);
    return ok;
}

} // namespace

bool start_extended_event(vem_opaque_events_extractor_t *x, const PageIdentity &page,
                          const OpaqueRecordView &r) {
    // The old event goes first, so a start that then fails leaves none for this source.
    if (vem_event_source_info_t *old = find_pending(x, page)) {
        VEM_LOG(VEM_LOG_WARNING, msg::kUnfinishedEventDeleted, page.source, page.tag, old->id,
                old->received, old->size);
        free_source_info(old, x->single_buffer);
    }
    vem_event_source_info_t *info = new_source_info(x, page, r);
    if (!info) {
        VEM_LOG(VEM_LOG_ERROR, msg::kCannotAllocateSourceInfo);
        return false;
    }
    list::push_front(&x->pending, &info->link);
    return true;
}

bool add_event_chunk(vem_opaque_events_extractor_t *x, const PageIdentity &page,
                     const OpaqueRecordView &r) {
    vem_event_source_info_t *info = find_pending(x, page);
    if (!info) {
        VEM_LOG(VEM_LOG_WARNING, msg::kChunkFromUnknownSource, page.source, page.tag);
        return true;
    }
    if (r.id != info->id) {
        VEM_LOG(VEM_LOG_WARNING, msg::kChunkWithUnknownId, r.id);
        return true;
    }
    if (r.offset != info->received) {
        VEM_LOG(VEM_LOG_WARNING, msg::kChunkWithBadOffset, r.offset, info->received);
        free_source_info(info, x->single_buffer);
        return true;
    }
    // Single-buffer mode must not write past the announced size; in chunk-list mode the
    // count of received bytes must not wrap around to the announced size.
    uint32_t room = x->single_buffer ? info->size - info->received : UINT32_MAX - info->received;
    if (r.data_size > room) {
        VEM_LOG(VEM_LOG_WARNING, msg::kChunkPastEventSize, r.data_size, r.offset, info->size);
        free_source_info(info, x->single_buffer);
        return true;
    }
    // An empty chunk stores nothing in either mode (it may still complete the event).
    if (r.data_size) {
        bool stored = x->single_buffer ? grow_buffer(info, r.data_size) : store_chunk_node(info, r);
        if (!stored) {
            VEM_LOG(VEM_LOG_WARNING, msg::kCannotStoreChunk);
            free_source_info(info, x->single_buffer);
            return true;
        }
        if (x->single_buffer)
            memcpy(info->buffer + info->received, r.data, r.data_size);
    }
    info->received += r.data_size;
    if (info->received != info->size)
        return true;
    return deliver(x, page, info);
}

void free_source_info(vem_event_source_info_t *info, bool single_buffer) {
    list::unlink(&info->link);
    if (single_buffer) {
        free(info->buffer);
    } else {
        while (!list::empty(&info->chunks)) {
            vem_list_node_t *n = info->chunks.next;
            list::unlink(n);
            vem_event_chunk_t *chunk = chunk_of(n);
            free(chunk->data);
            free(chunk);
        }
    }
    vem_dict_delete(info->meta);
    free(info);
}

void discard_pending(vem_opaque_events_extractor_t *x) {
    while (!list::empty(&x->pending))
        free_source_info(info_of(x->pending.next), x->single_buffer);
}

} // namespace vem::events
