// The log texts of the opaque events extractor, word for word as they are emitted: hosts
// and tests match whole lines, so a text changes here or nowhere. Each constant has
// internal linkage and never reaches the dynamic symbol table; being constant arrays,
// they are still checked against their arguments as printf formats.
#pragma once

namespace vem::events::msg {

// extractor.cpp: the C interface.
constexpr char kCreateWithoutAppIdOrCallback[] =
    "[opaque events extractor] cannot create extractor without app_id and event_cb";
constexpr char kCannotAllocateExtractor[] = "[opaque events extractor] cannot allocate extractor";
constexpr char kPageCallWithoutArguments[] =
    "[opaque events extractor] page call without extractor, page or lookup";

// page_walk.cpp: the page header.
constexpr char kIncompatiblePage[] =
    "[opaque events extractor] Received incompatible data page. Skipping.";
constexpr char kPageShorterThanHeader[] =
    "[opaque events extractor] Received data page shorter than its header (total=%lu). Skipping.";
constexpr char kPageUnterminatedSourceOrTag[] =
    "[opaque events extractor] Received data page with unterminated source or tag. Skipping.";
constexpr char kEmptyPage[] = "[opaque events extractor] Received empty data page. Skipping.";

// page_walk.cpp: the blocks of the data area.
constexpr char kTooShortForBlock[] = "[opaque events extractor] %lu bytes too short for a block "
                                     "(filled=%lu, processed=%lu, total=%lu)";
constexpr char kSchemasBlockFound[] = "[opaque events extractor] VEM_SCHEMAS_BLOCK found";
constexpr char kUnexpectedCountersBlock[] =
    "[opaque events extractor] unexpected VEM_COUNTERS_BLOCK found";
constexpr char kUnexpectedBlockType[] =
    "[opaque events extractor] unexpected block type %d (filled=%lu, processed=%lu, total=%lu)";
constexpr char kBadSchemasBlock[] = "[opaque events extractor] Bad schemas block (%lu < %ld)";
constexpr char kBadSchemasBlockLength[] = "[opaque events extractor] Bad schemas block length %u";

// page_walk.cpp: events blocks and their records.
constexpr char kBlockProcessingFailed[] =
    "[opaque events extractor] events block processing failed";
constexpr char kRecordFailed[] =
    "[opaque events extractor] Unable to handle a relevant opaque event";
constexpr char kBadEventBlock[] = "[opaque events extractor] Bad opaque event block (%lu < %ld)";
constexpr char kBadEventBlockRecordSize[] =
    "[opaque events extractor] Bad opaque event block (record_size %lu < %lu)";
constexpr char kNoTypeDefinition[] =
    "[opaque events extractor] Unable to get type_definition for schema_index:%u type_index:%u";
constexpr char kNotOpaquePage[] =
    "[opaque events extractor] %s is not an opaque data page. Skipping.";
// Spelling required as it stands: no space before "!=".
constexpr char kForeignAppId[] =
    "[opaque events extractor] Not a desired app_id (%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
    "%02x%02x%02x%02x%02x%02x!= "
    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x), "
    "skipping...";
constexpr char kBadRecordDataSize[] =
    "[opaque events extractor] Bad opaque event record (data_size %u > %lu)";
constexpr char kUnknownEventType[] = "[opaque events extractor] Unknown opaque event type: %u";
constexpr char kEventExtracted[] = "[opaque events extractor] event of %u bytes extracted";

// reassembly.cpp: meta strings of a start record.
constexpr char kMetaWithoutNul[] =
    "[opaque events extractor] Invalid meta event data (string without NUL at offset %u)";
// Spelling required as it stands: "Invaid" and "delimeter".
constexpr char kMetaWithoutDelimiter[] =
    "[opaque events extractor] Invaid meta event data (no delimeter)";
// Spelling required as it stands: "Invaid".
constexpr char kMetaWithoutKey[] = "[opaque events extractor] Invaid meta event data (no key): %s";
constexpr char kCannotAllocateMetaKey[] = "[opaque events extractor] Cannot allocate key for %s";
constexpr char kCannotAddMetaPair[] = "[opaque events extractor] Cannot add meta pair %s=%s";

// reassembly.cpp: extended events and their chunks.
constexpr char kCannotAllocateSourceInfo[] =
    "[opaque events extractor] Unable to allocate source info";
// Spelling required as it stands: "sinfo's".
constexpr char kCannotAllocateMeta[] =
    "[opaque events extractor] Unable to allocate extended event sinfo's meta";
constexpr char kCannotAllocateChunk[] =
    "[opaque events extractor] Unable to allocate extended event chunk";
constexpr char kCannotAllocateChunkData[] =
    "[opaque events extractor] Unable to allocate extended event chunk data buffer of %u bytes";
constexpr char kUnfinishedEventDeleted[] =
    "[opaque events extractor] unfinished event deleted (src=%s tag=%s id=%u offs=%u size=%u)";
constexpr char kChunkFromUnknownSource[] =
    "[opaque events extractor] Chunk event from unknown source: %s:%s. Skipped";
constexpr char kChunkWithUnknownId[] =
    "[opaque events extractor] Chunk event with unknown id %u. Skipped";
// Spelling required as it stands: no spaces around "!=".
constexpr char kChunkWithBadOffset[] =
    "[opaque events extractor] Chunk event with bad offset %u!=%u. Skipped";
constexpr char kChunkPastEventSize[] = "[opaque events extractor] Chunk event of %u bytes at "
                                       "offset %u passes the event size %u. Skipped";
// Spelling required as it stands: "a extended".
constexpr char kCannotStoreChunk[] =
    "[opaque events extractor] Cannot allocate a extended event chunk. Skipped...";

} // namespace vem::events::msg
