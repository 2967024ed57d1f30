// The log texts of the NetFlow exporter, word for word as they are emitted: hosts and
// tests match whole lines, so a text changes here or nowhere. Each constant has internal
// linkage and never reaches the dynamic symbol table; being constant arrays, they are
// still checked against their arguments as printf formats.
#pragma once

namespace vem::exporter::msg {

// exporter.cpp: options that leave the exporter off.
constexpr char kNoCollectorAddr[] =
    "[NetFlow Exporter] Disabled by configuration (no netflow-collector-addr)";
constexpr char kNoCollectorPort[] =
    "[NetFlow Exporter] Disabled by configuration (no netflow-collector-port)";

// exporter.cpp: creation.
constexpr char kCannotAllocateExporter[] = "[NetFlow Exporter] Unable to allocate exporter";
constexpr char kCannotCreateOptions[] = "[NetFlow Exporter] Unable to create custom options";
constexpr char kCannotFillOptions[] = "[NetFlow Exporter] Unable to fill custom options";
// Wording required as it stands: "exporter" where the extractor is meant.
constexpr char kCannotCreateExtractor[] =
    "[NetFlow Exporter] Unable to allocate opaque events exporter";
// Case required as it stands: a lower-case "unable" here and in the next text.
constexpr char kCannotResolve[] = "[NetFlow Exporter] unable to resolve address (%s:%s)";
constexpr char kCannotCreateSocket[] = "[NetFlow Exporter] unable to create socket (%d)";
constexpr char kCannotSetCollector[] = "[NetFlow Exporter] Unable to set collector %s:%s";
constexpr char kCollectorSet[] = "[NetFlow Exporter] collector address set to %s:%s";
constexpr char kInvalidMaxPacketSize[] = "[NetFlow Exporter] Invalid max_packet_size (%s)";
constexpr char kCannotAllocatePacketBuffer[] =
    "[NetFlow Exporter] Cannot allocate packet buffer of %u bytes";
constexpr char kCannotSetMaxPacketSize[] = "[NetFlow Exporter] Unable to set max packet size %s";

// packet_sender.cpp: events that cannot be cut into packets.
constexpr char kEventTooShort[] =
    "[NetFlow Exporter] Event of %u bytes is too short for a NetFlow packet";
constexpr char kInvalidTemplateLength[] =
    "[NetFlow Exporter] Event with an invalid template FlowSet length (%u)";
constexpr char kZeroRecordLength[] =
    "[NetFlow Exporter] Event with a record length of 0 cannot be split";
constexpr char kEventTooShortForRecords[] =
    "[NetFlow Exporter] Event of %u bytes is too short for its template and %u records "
    "of %u bytes";
constexpr char kMaxPacketSizeTooSmall[] =
    "[NetFlow Exporter] max_packet_size is too small (%u < %u)";

} // namespace vem::exporter::msg
