// postvane-send's work: read events (JSON lines or raw MessagePack), hand them to
// libpostvane in batches, and report what went through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace postvane_send {

struct Options {
    std::string host; // empty: records go to the "stdout" output
    std::string port;
    bool port_given = false;
    std::string upstream; // the forward output's Upstream file: its receivers, not host/port
    bool upstream_given = false;
    std::string plugin; // empty: "forward" with a host or an Upstream file, "stdout" without
    std::string tag;    // input tag and output match; empty: the input's default
    std::vector<std::pair<std::string, std::string>> params; // extra output parameters
    bool msgpack = false; // input is raw MessagePack, not JSON lines
    std::string input;    // file path; empty or "-": standard input
    bool help = false;    // --help: print the usage and nothing else
    bool version = false; // --version
};

struct Summary {
    size_t events = 0;            // events taken by the engine
    size_t bytes = 0;             // MessagePack bytes of those events
    std::vector<size_t> rejected; // line numbers (JSON) or object numbers (MessagePack)
    std::string stopped;          // why reading stopped early, if it did
    bool counted = false;         // the engine's counters were read: the next two hold
    uint64_t delivered = 0;       // records the output delivered
    uint64_t dropped = 0;         // records taken but not delivered
};

// Parses the command line; false with a message in *error on a usage error. With
// --help or --version the flag is set and the rest of the line is not read.
bool parse_options(int argc, char **argv, Options *options, std::string *error);

// The engine output that `options` send to: --plugin, else "forward" with a host or an
// Upstream file and "stdout" without.
std::string output_name(const Options &options);

// Checks the values before anything is sent: the port, --port without a host where
// the output sends nowhere, --upstream beside --host or --port or with another output,
// an output the engine does not have. Empty when all is well,
// else the one line that says what is wrong.
std::string check_options(const Options &options);

// Sends everything from `in`; progress and the summary go to `report`. Returns the exit
// status: 0 every event delivered, 1 some rejected or not delivered, 2 the forwarding
// context could not be made. Expects options that check_options accepted.
int run(const Options &options, FILE *in, FILE *report, Summary *summary);

// One JSON line as a MessagePack event: an object becomes [now, object]; an array is
// taken as an event already ([time, record] or [[time, meta], record]). False otherwise,
// with the reason in *reason when it is not null: the parser's for a line that does not
// parse, or why the value is no event.
bool json_line_to_event(const std::string &line, std::vector<uint8_t> *out, std::string *reason);
bool json_line_to_event(const std::string &line, std::vector<uint8_t> *out);

} // namespace postvane_send
