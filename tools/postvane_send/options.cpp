#include "tools/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include "sender.h"

#include "pv_engine.h"

namespace postvane_send {

namespace {

enum : int { kMsgpack = 1000, kVersion, kUpstream };

// Short forms as the forward protocol's command-line clients and the engine's own command
// line spell them.
const char kShorts[] = ":H:P:t:o:p:hV";
const option kLongs[] = {
    {"host", required_argument, nullptr, 'H'},           {"port", required_argument, nullptr, 'P'},
    {"upstream", required_argument, nullptr, kUpstream}, {"tag", required_argument, nullptr, 't'},
    {"plugin", required_argument, nullptr, 'o'},         {"param", required_argument, nullptr, 'p'},
    {"msgpack", no_argument, nullptr, kMsgpack},         {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},         {nullptr, 0, nullptr, 0},
};

} // namespace

bool parse_options(int argc, char **argv, Options *options, std::string *error) {
    tools::restart_options();
    int code;
    while ((code = tools::next_option(argc, argv, kShorts, kLongs, error)) != -1) {
        switch (code) {
        case 0:
            return false;
        case 'H':
            options->host = optarg;
            break;
        case 'P':
            options->port = optarg;
            options->port_given = true;
            break;
        case kUpstream:
            options->upstream = optarg;
            options->upstream_given = true;
            break;
        case 'o':
            options->plugin = optarg;
            break;
        case 't':
            options->tag = optarg;
            break;
        case 'p': {
            const std::string pair = optarg;
            const size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = "--param takes key=value, not '" + pair + "'";
                return false;
            }
            options->params.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
            break;
        }
        case kMsgpack:
            options->msgpack = true;
            break;
        case 'h':
            options->help = true;
            return true;
        case 'V':
        case kVersion:
            options->version = true;
            return true;
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (!options->input.empty()) {
            *error = "unexpected argument '" + std::string(argv[i]) + "': one input file at most";
            return false;
        }
        options->input = argv[i];
    }
    return true;
}

std::string output_name(const Options &options) {
    if (!options.plugin.empty())
        return options.plugin;
    return options.host.empty() && !options.upstream_given ? "stdout" : "forward";
}

namespace {

bool is_port(const std::string &text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long port = std::stol(text);
    return port >= 1 && port <= 65535;
}

// Whether the engine can make an output of this name: libpostvane would otherwise fall
// back to "forward" with a warning, and the records would go somewhere not asked for.
// The engine's own error line is kept back (standard error goes to /dev/null during the probe):
// the tool says it once, in its own words.
bool engine_has_output(const std::string &name) {
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0)
        dup2(null, STDERR_FILENO);
    bool found = true; // without an engine nothing starts, and init says so
    if (flb_ctx_t *engine = flb_create()) {
        found = flb_output(engine, name.c_str(), nullptr) >= 0;
        flb_destroy(engine);
    }
    fflush(stderr);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    if (null >= 0)
        close(null);
    return found;
}

} // namespace

std::string check_options(const Options &options) {
    const std::string output = output_name(options);
    if (options.upstream_given) {
        // The file names every receiver; an empty path would quietly mean the local one.
        if (options.upstream.empty())
            return "--upstream wants the path of an Upstream file";
        if (!options.host.empty() || options.port_given)
            return "--upstream names the receivers: leave out --host and --port";
        if (output != "forward")
            return "--upstream is for the 'forward' output, not '" + output + "'";
    }
    if (options.port_given && !is_port(options.port))
        return "--port wants a number from 1 to 65535, not '" + options.port + "'";
    // Only "forward" has a default host (the local one) that a port alone can point at.
    if (options.port_given && options.host.empty() && output != "forward")
        return "--port without --host: the '" + output + "' output sends to no port";
    if (!engine_has_output(output))
        return "the engine has no output '" + output + "'";
    return "";
}

} // namespace postvane_send
