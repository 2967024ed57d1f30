// The lines libpostvane prints on standard output, word for word with their newlines:
// hosts and tests match whole lines, so a text changes here or nowhere. Each constant has
// internal linkage and is not exported; being constant arrays, they are still checked
// against their arguments as print_out formats.
#pragma once

namespace postvane::msg {

// context_init.cpp: init gives the context up.
constexpr char kCannotCreateContext[] = "[Postvane] critical: failed to create raw context.\n";
constexpr char kCannotCreateEngine[] = "[Postvane] critical: could not create flb context.\n";
// Spelling required as it stands: "cerate".
constexpr char kCannotCreateDoorbell[] = "[Postvane] critical: failed to cerate doorbell socket\n";
// Spelling required as it stands: "cerate".
constexpr char kCannotCreateInput[] =
    "[Postvane] critical: failed to cerate input instance 'raw_msgpack'\n";
// Spelling required as it stands: "cerate".
constexpr char kCannotCreateDefaultOutput[] =
    "[Postvane] critical: failed to cerate output instance '%s'\n";
constexpr char kCannotStartWorker[] = "[Postvane] critical: failed to start background worker\n";

// context_init.cpp: init goes on without the setting.
constexpr char kCannotSetFlush[] =
    "[Postvane] warning: failed to set service property Flush to 0.1\n";
constexpr char kCannotSetGrace[] =
    "[Postvane] warning: failed to set service property Grace to 1\n";
// Spelling required as it stands: "cerate".
constexpr char kCannotCreateOutput[] =
    "[Postvane] warning: failed to cerate output instance '%s', will use the default '%s'\n";
constexpr char kCannotSetHost[] =
    "[Postvane] warning: failed to set output parameter Host to '%s'\n";
constexpr char kCannotSetPort[] =
    "[Postvane] warning: failed to set output parameter Port to '%s'\n";
// Layout required as it stands: a blank line before the heading line.
constexpr char kSettingOutputParams[] = "\n[Postvane] Setting '%s' output plugin parameters:\n";
constexpr char kOutputParamIncomplete[] =
    "[Postvane] warning: output parameter %d has no key or no value, skipped\n";
// Layout required as it stands: four tabs at the start of each parameter line.
constexpr char kOutputParam[] = "\t\t\t\t'%s' to '%s'\n";
constexpr char kCannotSetServiceParam[] =
    "[Postvane] warning: failed to set service property '%s' to '%s'\n";
constexpr char kCannotSetInputParam[] =
    "[Postvane] warning: failed to set input parameter '%s' to '%s'\n";
constexpr char kCannotSetOutputParam[] =
    "[Postvane] warning: failed to set output parameter '%s' to '%s'\n";

// socket_paths.cpp: names that would have to be cut short.
constexpr char kIdentityTooLong[] =
    "[Postvane] critical: socket identity of %d characters exceeds %zu; "
    "shorten the label, output plugin, host or port\n";
constexpr char kSocketPathTooLong[] =
    "[Postvane] critical: doorbell socket path of %zu characters exceeds %zu; "
    "shorten the label, output plugin, host or port\n";

// doorbell_client.cpp: the client socket.
constexpr char kCannotCreateClientSocket[] = "[Postvane] Failed to create client unix sock\n";
constexpr char kCannotBindClientSocket[] = "[Postvane] Failed to bind client unix sock\n";
constexpr char kCannotConnectClientSocket[] = "[Postvane] Failed to connect client unix sock\n";

// forwarding.cpp: add_data gives a request up.
constexpr char kAddDataAfterFork[] =
    "[Postvane] critical: add_data in process %d on a context of process %d, whose engine "
    "does not run here; request not sent\n";
constexpr char kInputNotServing[] =
    "[Postvane] critical: the engine stopped serving '%s' before it answered; request "
    "abandoned\n";

// forwarding.cpp: finalize.
constexpr char kWorkerStopCode[] =
    "[Postvane] warning: background worker stopped with the error code %d\n";

} // namespace postvane::msg
