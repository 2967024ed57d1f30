// postvane-send: forwards events from a file or standard input through libpostvane.
#include <cstdio>
#include <string>

#include "sender.h"

namespace {

// Printed on standard output for --help; its exit-status paragraph matches the codes that main and
// run return.
const char kUsage[] =
    "usage: postvane-send [options] [FILE|-]\n"
    "Reads one JSON event per line (an object, or [time, record]) or, with --msgpack, raw\n"
    "MessagePack events, from FILE or standard input, and forwards them through the\n"
    "engine. Without --host or --upstream the records go to the \"stdout\" output; with\n"
    "one, to the \"forward\" output unless --plugin names another.\n"
    "\n"
    "  -H, --host HOST         the receiver's host\n"
    "  -P, --port PORT         the receiver's port (1 to 65535)\n"
    "      --upstream FILE     the receivers of an Upstream file instead of --host/--port\n"
    "  -o, --plugin NAME       the engine output: stdout, forward, null\n"
    "  -t, --tag TAG           the records' tag (the input's tag and the output's Match)\n"
    "  -p, --param KEY=VALUE   one more output property, such as Shared_Key=...; repeatable\n"
    "      --msgpack           read raw MessagePack instead of JSON lines\n"
    "  -h, --help              print this help and exit\n"
    "  -V, --version           print the version and exit\n"
    "\n"
    "Exit status: 0 when every event was delivered, 1 when any was rejected or not\n"
    "delivered, 2 for bad options or values, an unreadable FILE, or when forwarding could\n"
    "not start.\n";

} // namespace

int main(int argc, char **argv) {
    postvane_send::Options options;
    std::string error;
    // parse_options returns as soon as it meets --help or --version, so the rest of the line is
    // not read; any parse error exits with 2 before checking starts.
    if (!postvane_send::parse_options(argc, argv, &options, &error)) {
        fprintf(stderr, "postvane-send: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        printf("postvane-send %s\n", VEM_VERSION);
        return 0;
    }
    // Checks come only after help and version are handled, so --help still prints the usage when a
    // bad port is also given; an unknown output is refused here, before any input file is opened.
    error = postvane_send::check_options(options);
    if (!error.empty()) {
        fprintf(stderr, "postvane-send: %s\n", error.c_str());
        return 2;
    }
    FILE *in = stdin;
    // Both an empty path and "-" mean standard input; MessagePack input is opened in binary mode,
    // JSON lines in text mode.
    if (!options.input.empty() && options.input != "-") {
        in = fopen(options.input.c_str(), options.msgpack ? "rb" : "r");
        if (in == nullptr) {
            // perror adds the system's reason after the tool's name and the path.
            perror(("postvane-send: " + options.input).c_str());
            return 2;
        }
    }
    postvane_send::Summary summary;
    // Progress and the summary go to standard error, so standard output keeps only the records
    // when the output is "stdout"; run's 0, 1 or 2 becomes the exit status.
    int status = postvane_send::run(options, in, stderr, &summary);
    // Only a file this function opened is closed; standard input is left open.
    if (in != stdin)
        fclose(in);
    return status;
}
