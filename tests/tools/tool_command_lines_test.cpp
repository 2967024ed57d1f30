// The tools' command lines as a user types them: each spelling of an option (long with its
// value apart or after '=', short, short with the value attached), '--' ending the options,
// and each usage error with its own message, printed once, and status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_process.h"

namespace {

using tooltest::ToolRun;

// One command line with its expected outcome: standard output is checked only for its start,
// standard error in full.
struct Case {
    const char *tool;
    std::vector<std::string> args;
    int status;
    std::string out_begins; // standard output starts with this
    std::string err;        // standard error, exactly
};

// Every case gets the same input; the command line is rebuilt as text only so that a failure
// message shows which case failed.
void run_cases(const std::vector<Case> &cases, const std::string &input = "") {
    for (const Case &c : cases) {
        std::string line = c.tool;
        for (const auto &a : c.args)
            line += " " + a;
        ToolRun run(c.tool, c.args, input);
        EXPECT_EQ(run.wait(), c.status) << line << "\n" << run.err();
        // An empty out_begins matches any output, which is how the error cases leave standard
        // output unchecked.
        EXPECT_EQ(run.out().substr(0, c.out_begins.size()), c.out_begins) << line;
        EXPECT_EQ(run.err(), c.err) << line;
    }
}

// Help and version must exit 0 with empty standard error; the case with --help followed by --bogus
// expects the help to be answered before the later unknown option is reported.
TEST(ToolCommandLines, HelpAndVersionAnswerWithoutDoingAnything) {
    const std::string version = VEM_VERSION;
    run_cases({
        {POSTVANE_SEND, {"--help"}, 0, "usage: postvane-send [options] [FILE|-]\n", ""},
        {POSTVANE_SEND, {"-h"}, 0, "usage: postvane-send", ""},
        {POSTVANE_SEND, {"--version"}, 0, "postvane-send " + version + "\n", ""},
        {POSTVANE_SEND, {"-V"}, 0, "postvane-send " + version + "\n", ""},
        {POSTVANE_SEND, {"--host", "h", "--help", "--bogus"}, 0, "usage: postvane-send", ""},
        {POSTVANE_SEND_DEMO, {"--help"}, 0, "usage: postvane-send-demo", ""},
        {POSTVANE_SEND_DEMO, {"--version"}, 0, "postvane-send-demo " + version + "\n", ""},
        {SENTREL_DEMO, {"--help"}, 0, "usage: sentrel-demo [options]\n", ""},
        {SENTREL_DEMO, {"-h"}, 0, "usage: sentrel-demo", ""},
        {SENTREL_DEMO, {"--version"}, 0, "sentrel-demo " + version + "\n", ""},
    });
}

// Each usage error must exit 2 with exactly its one message. "--bogus=1" is named without its
// value, since the name is cut at '='. "-Hh" takes "h" as the host, so "-x" is the error. "--p" is
// ambiguous and reported as unknown. After "--", "x" is still a stray argument.
TEST(ToolCommandLines, EachUsageErrorHasItsOwnMessageOnce) {
    const std::string send = "postvane-send: ";
    const std::string demo = "sentrel-demo: ";
    run_cases({
        {POSTVANE_SEND, {"--bogus"}, 2, "", send + "unknown option '--bogus' (see --help)\n"},
        {POSTVANE_SEND, {"--bogus=1"}, 2, "", send + "unknown option '--bogus' (see --help)\n"},
        {POSTVANE_SEND, {"-x"}, 2, "", send + "unknown option '-x' (see --help)\n"},
        {POSTVANE_SEND, {"-Hh", "-x"}, 2, "", send + "unknown option '-x' (see --help)\n"},
        {POSTVANE_SEND, {"--p", "1"}, 2, "", send + "unknown option '--p' (see --help)\n"},
        {POSTVANE_SEND,
         {"a", "b"},
         2,
         "",
         send + "unexpected argument 'b': one input file at most (see --help)\n"},
        {POSTVANE_SEND, {"--host"}, 2, "", send + "option '--host' needs a value (see --help)\n"},
        {POSTVANE_SEND, {"-P"}, 2, "", send + "option '-P' needs a value (see --help)\n"},
        {POSTVANE_SEND,
         {"--upstream"},
         2,
         "",
         send + "option '--upstream' needs a value (see --help)\n"},
        {POSTVANE_SEND,
         {"--msgpack=yes"},
         2,
         "",
         send + "option '--msgpack' takes no value (see --help)\n"},
        {POSTVANE_SEND,
         {"-p", "novalue"},
         2,
         "",
         send + "--param takes key=value, not 'novalue' (see --help)\n"},
        {POSTVANE_SEND_DEMO,
         {"--bogus"},
         2,
         "",
         "postvane-send-demo: unknown option '--bogus' (see --help)\n"},
        {POSTVANE_SEND_DEMO,
         {"x"},
         2,
         "",
         "postvane-send-demo: unexpected argument 'x' (see --help)\n"},
        {SENTREL_DEMO,
         {"--version=1"},
         2,
         "",
         demo + "option '--version' takes no value (see --help)\n"},
        {SENTREL_DEMO, {"--bogus"}, 2, "", demo + "unknown option '--bogus' (see --help)\n"},
        {SENTREL_DEMO, {"-x"}, 2, "", demo + "unknown option '-x' (see --help)\n"},
        {SENTREL_DEMO, {"stray"}, 2, "", demo + "unexpected argument 'stray' (see --help)\n"},
        {SENTREL_DEMO,
         {"--events"},
         2,
         "",
         demo + "option '--events' needs a value (see --help)\n"},
        {SENTREL_DEMO, {"--events", "abc"}, 2, "", demo + "bad value for --events: 'abc'\n"},
        {SENTREL_DEMO, {"--events=abc"}, 2, "", demo + "bad value for --events: 'abc'\n"},
        {SENTREL_DEMO,
         {"--events-per-page=0"},
         2,
         "",
         demo + "bad value for --events-per-page: '0'\n"},
        {SENTREL_DEMO, {"--option", "=v"}, 2, "", demo + "--option wants KEY=VALUE, not '=v'\n"},
        {SENTREL_DEMO,
         {"--events", "0", "--", "x"},
         2,
         "",
         demo + "unexpected argument 'x' (see --help)\n"},
    });
}

// The same setting spelled each way reaches the tool: the summary names the output.
TEST(ToolCommandLines, LongEqualsAndShortSpellingsAreOneOption) {
    // The same option spelled five ways, the last a unique abbreviation; each must reach the tool
    // as the null output.
    const std::vector<std::vector<std::string>> spellings = {
        {"--plugin", "null"}, {"--plugin=null"}, {"-o", "null"}, {"-onull"}, {"--plu", "null"}};
    for (const auto &args : spellings) {
        ToolRun run(POSTVANE_SEND, args, "{\"n\":1}\n");
        EXPECT_EQ(run.wait(), 0) << args[0] << "\n" << run.err();
        // The one input line is one event of 15 bytes, as in the status test's figures.
        EXPECT_NE(run.err().find("1 events, 15 bytes handed to output 'null'"), std::string::npos)
            << args[0] << "\n"
            << run.err();
    }
    // After '--' an argument that looks like an option is the input file.
    ToolRun run(POSTVANE_SEND, {"-o", "null", "--", "--no-such-file"});
    // The file that cannot be opened gives status 2 and the system's error text after the file
    // name.
    EXPECT_EQ(run.wait(), 2);
    EXPECT_EQ(run.err(), "postvane-send: --no-such-file: No such file or directory\n");
    // sentrel-demo's numbers in both spellings.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"--events", "0"}, {"--events=0"}}) {
        ToolRun demo(SENTREL_DEMO, args);
        // With --events 0, in either spelling, the demo has nothing to send and reports that on
        // standard output.
        EXPECT_EQ(demo.wait(), 0) << args[0] << "\n" << demo.err();
        EXPECT_NE(demo.out().find("nothing to send and nothing received"), std::string::npos)
            << demo.out();
    }
}

} // namespace
