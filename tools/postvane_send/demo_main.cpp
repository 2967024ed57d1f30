// postvane-send-demo: forwards a few built-in JSON events through libpostvane to the
// "stdout" output, so that the records can be seen coming out of the engine.
#include <cstdio>
#include <cstring>

#include "sender.h"
#include "tools/command_line.h"

namespace {

// Five events, one per line, as the tool reads JSON lines; the third gives its own time as [time,
// record], while the objects are wrapped with the current time when read.
const char kSample[] =
    "{\"service\":\"checkout\",\"level\":\"info\",\"message\":\"order placed\",\"order\":1041}\n"
    "{\"service\":\"checkout\",\"level\":\"warn\",\"message\":\"payment retry\",\"attempt\":2}\n"
    "[1700000000,{\"service\":\"billing\",\"level\":\"info\",\"message\":\"invoice sent\"}]\n"
    "{\"service\":\"search\",\"level\":\"debug\",\"latency_ms\":12.5,\"tags\":[\"fast\",\"cached\"]"
    "}\n"
    "{\"service\":\"search\",\"level\":\"error\",\"message\":\"index "
    "unavailable\",\"retry\":true}\n";

const char kUsage[] =
    "usage: postvane-send-demo [-h|--help] [-V|--version]\n"
    "Forwards five built-in JSON events (tag demo.events) through libpostvane to the\n"
    "engine's \"stdout\" output: the records on standard output, the summary on standard\n"
    "error. Exit status as for postvane-send.\n";

// The null entry ends the table; takes_no_value walks the entries up to it.
const option kLongs[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

int main(int argc, char **argv) {
    std::string error;
    int code;
    // The leading ':' in the short options lets next_option tell a missing value from an unknown
    // option.
    while ((code = tools::next_option(argc, argv, ":hV", kLongs, &error)) != -1) {
        if (code == 'h') {
            fputs(kUsage, stdout);
            return 0;
        }
        if (code == 'V') {
            printf("postvane-send-demo %s\n", VEM_VERSION);
            return 0;
        }
        // Any other code is 0 with error set, so every usage error is printed here once and gives
        // status 2.
        fprintf(stderr, "postvane-send-demo: %s (see --help)\n", error.c_str());
        return 2;
    }
    // Once the options are over, optind points at the first argument that is not an option, and
    // this tool accepts none.
    if (optind < argc) {
        fprintf(stderr, "postvane-send-demo: unexpected argument '%s' (see --help)\n",
                argv[optind]);
        return 2;
    }
    // The built-in text is read as if it were an input file; the stream is only read, never
    // written.
    FILE *in = fmemopen(const_cast<char *>(kSample), strlen(kSample), "r");
    if (in == nullptr)
        return 2;
    postvane_send::Options options;
    options.tag = "demo.events";
    int events = 0;
    // Counts the newlines, one per event, so the message says five.
    for (const char *c = kSample; *c; ++c)
        events += *c == '\n';
    fprintf(stderr, "postvane-send-demo: forwarding %d built-in events to the \"stdout\" output\n",
            events);
    postvane_send::Summary summary;
    // Only the tag is set here; the other options keep their defaults, and the tool's status
    // becomes the demo's.
    int status = postvane_send::run(options, in, stderr, &summary);
    fclose(in);
    return status;
}
