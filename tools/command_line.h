// The tools' command lines: GNU getopt_long with its own messages turned off, so that each
// usage error is worded once, here, and printed once by the tool. getopt_long gives
// `--opt value`, `--opt=value`, short options with their value attached or apart, `--` as
// the end of options, and the arguments that are not options moved behind them.
#pragma once

#include <getopt.h>

#include <cstring>
#include <string>

namespace tools {

// Makes the next call of next_option start over at argv[1] (getopt_long keeps its place
// in globals; 0 also makes GNU getopt read its option string afresh).
inline void restart_options() {
    optind = 0;
}

// True when `name` (or an abbreviation of it) is a long option without a value whose code
// is `code`.
inline bool takes_no_value(const option *longs, const char *name, int code) {
    for (const option *o = longs; o->name != nullptr; ++o)
        if (o->has_arg == no_argument && o->val == code &&
            strncmp(o->name, name, strlen(name)) == 0)
            return true;
    return false;
}

// The next option's code (the `val` of its long entry or its short letter) with its value
// in optarg; -1 when the options are over (argv[optind..] are the other arguments); 0 with
// *error set on a usage error. `shorts` must start with ':' so that a missing value is
// told apart from an unknown option.
inline int next_option(int argc, char **argv, const char *shorts, const option *longs,
                       std::string *error) {
    opterr = 0;
    const int code = getopt_long(argc, argv, shorts, longs, nullptr);
    if (code != '?' && code != ':')
        return code;
    // A long option that failed is the argument just taken; a short one is optopt, also
    // inside a group such as -xH, where getopt_long has not yet moved past the group.
    const char *arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    const std::string taken(arg, strcspn(arg, "="));
    const std::string short_name = std::string("-") + char(optopt);
    if (code == ':') {
        *error = "option '" + (taken.rfind("--", 0) == 0 ? taken : short_name) + "' needs a value";
    } else if (optopt == 0) {
        *error = "unknown option '" + taken + "'"; // also an ambiguous abbreviation
    } else if (taken.rfind("--", 0) == 0 && arg[taken.size()] == '=' &&
               takes_no_value(longs, taken.c_str() + 2, optopt)) {
        *error = "option '" + taken + "' takes no value";
    } else {
        *error = "unknown option '" + short_name + "'";
    }
    return 0;
}

} // namespace tools
