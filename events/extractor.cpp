// The extractor's C interface: creation, deletion and the page call.
#include <stdlib.h>
#include <string.h>

#include "events/events_messages.h"
#include "events/list.h"
#include "events/page_walk.h"
#include "events/reassembly.h"
#include "events/vem_opaque_events.h"
#include "support/vem_log.h"

namespace {

// The result sets any_app_id when the extractor is created.
bool all_zero(const vem_app_id_t &id) {
    for (uint8_t b : id.bytes)
        if (b)
            return false;
    return true;
}

} // namespace

extern "C" {

VEM_API vem_opaque_events_extractor_t *
vem_opaque_events_extractor_create(const vem_app_id_t *app_id,
                                   const vem_opaque_events_callbacks_t *callbacks) {
    // event_cb is required; chunks_cb may be null.
    if (!app_id || !callbacks || !callbacks->event_cb) {
        VEM_LOG(VEM_LOG_ERROR, vem::events::msg::kCreateWithoutAppIdOrCallback);
        return nullptr;
    }
    auto *x =
        static_cast<vem_opaque_events_extractor_t *>(malloc(sizeof(vem_opaque_events_extractor_t)));
    if (!x) {
        VEM_LOG(VEM_LOG_ERROR, vem::events::msg::kCannotAllocateExtractor);
        return nullptr;
    }
    // Zeroes every member that is not set below.
    memset(x, 0, sizeof *x);
    memcpy(&x->app_id, app_id, sizeof x->app_id);
    // Computed from the stored copy, once, at creation.
    x->any_app_id = all_zero(x->app_id);
    x->callbacks = *callbacks;
    // With no chunks_cb the extractor is put in single-buffer mode.
    x->single_buffer = callbacks->chunks_cb == nullptr;
    // The pending list is ready even if no page is ever processed, so delete can always discard
    // it.
    vem::list::init(&x->pending);
    return x;
}

VEM_API void vem_opaque_events_extractor_delete(vem_opaque_events_extractor_t *extractor) {
    if (!extractor)
        return;
    // Pending entries live in the extractor and are released before the extractor itself.
    vem::events::discard_pending(extractor);
    free(extractor);
}

VEM_API bool vem_opaque_events_extractor_process_data_page(vem_opaque_events_extractor_t *extractor,
                                                           const vem_data_page_t *page,
                                                           const vem_type_def_lookup_t *lookup) {
    // The walk calls lookup->get_type_definition, so a lookup without it is rejected here.
    if (!extractor || !page || !lookup || !lookup->get_type_definition) {
        VEM_LOG(VEM_LOG_ERROR, vem::events::msg::kPageCallWithoutArguments);
        return false;
    }
    return vem::events::walk_page(extractor, page, lookup);
}

} // extern "C"
