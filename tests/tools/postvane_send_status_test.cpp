// postvane-send's exit status and summary against a real forward-protocol receiver
// (FluentServer): 0 only when the receiver has every record, 1 when any was rejected or
// did not arrive, 2 for a value refused before anything is sent. The summary's delivered
// figure is what the receiver took.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixture/forward_receiver.h"
#include "tests/fixture/temp_path.h"
#include "tests/fixture/upstream_writer.h"
#include "tests/fixture/watchdog.h"
#include "tool_process.h"
#include "tools/testkit/loopback_tcp.h"

namespace {

using testhost::ForwardReceiver;
using testhost::TempDir;
using testhost::Watchdog;
using tooltest::ToolRun;

// Which receiver a case starts: plain takes any sender, keyed is started with a shared key the
// tool must match, and none starts nothing, so the tool aims at a free port where nobody listens.
enum class Receiver { plain, keyed, none };

// One row of the status table; each entry of says is looked for as a substring anywhere in
// standard error, in no fixed order, so other lines may come between or around them.
struct Case {
    const char *name;
    Receiver receiver;
    std::vector<std::string> args; // "PORT" is the receiver's port
    std::string input;
    int status;
    // Compared with the size of what the receiver's close_input returns; cases with no receiver
    // expect none.
    size_t received;               // records the receiver takes
    std::vector<std::string> says; // lines the standard error holds
};

// Three events, each on its own newline-ended line; the cases expect 15 bytes per event in the
// summary, so three give 45 and the two good lines of the malformed case give 30.
const std::string kThree = "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n";

// Takes args by value, so the case table keeps its "PORT" placeholders; only elements that are
// exactly "PORT" are replaced, and an argument such as "--port=PORT" is left as it is.
std::vector<std::string> with_port(std::vector<std::string> args, const std::string &port) {
    for (auto &a : args)
        if (a == "PORT")
            a = port;
    return args;
}

// Counts newline characters, so a last line without one is not counted and an empty text gives 0.
size_t count_lines(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Drops each line that starts with "[engine] " and keeps the rest byte for byte; for "[engine]
// x\nok\n" it returns "ok\n". A last line without a newline ends at the text's end and is still
// judged.
std::string without_engine_lines(const std::string &text) {
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // A line shorter than nine characters compares unequal, so it is kept.
        if (text.compare(at, 9, "[engine] ") != 0)
            kept += text.substr(at, end - at);
        at = end;
    }
    return kept;
}

// Each case gets its own receiver, or none, and a fresh run of the tool with the case's input as
// standard input. It then checks the exit status, the records the receiver holds, the expected
// lines, that neither key appears in the tool's own output, and for status 2 that the tool did
// nothing else.
TEST(PostvaneSendStatus, TheStatusSaysWhatTheReceiverGot) {
    Watchdog watchdog("postvane-send status table");
    // The base arguments; plus returns a copy of them with more options appended, so each case
    // starts from the same list.
    const std::vector<std::string> to = {"-H", "127.0.0.1", "-P", "PORT", "-t", "st"};
    auto plus = [&](std::vector<std::string> more) {
        std::vector<std::string> args = to;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {"delivered",
         Receiver::plain,
         to,
         kThree,
         0,
         3,
         {"postvane-send: 3 events, 45 bytes handed to output 'forward'; 0 rejected\n",
          "postvane-send: 3 delivered, 0 dropped, 0 rejected\n"}},
        {"right shared key",
         Receiver::keyed,
         plus({"-p", "Shared_Key=s3cret"}),
         kThree,
         0,
         3,
         {"postvane-send: 3 delivered, 0 dropped, 0 rejected\n"}},
        {"secret echo on standard error",
         Receiver::none,
         {"-p", "Shared_Key=s3cret"},
         kThree,
         0,
         0,
         {"\t\t\t\t'Shared_Key' to '****'\n",
          "[Postvane] warning: failed to set output parameter 'Shared_Key' to '****'\n"}},
        {"wrong shared key",
         Receiver::keyed,
         plus({"-p", "Shared_Key=wr0ng"}),
         kThree,
         1,
         0,
         {"postvane-send: 0 delivered, 3 dropped, 0 rejected\n"}},
        {"no receiver",
         Receiver::none,
         to,
         kThree,
         1,
         0,
         {"postvane-send: 0 delivered, 3 dropped, 0 rejected\n"}},
        {"malformed lines",
         Receiver::plain,
         to,
         "{\"n\":1}\nnot json\n{\"n\":123456789012345678901234}\n7\n{\"n\":2}\n",
         1,
         2,
         {"postvane-send: line 2: column 2: syntax error while parsing value - invalid literal; "
          "last read: 'no'\n",
          "postvane-send: line 3: integer 123456789012345678901234 does not fit in 64 bits\n",
          "postvane-send: line 4: not an event: an object or [time, record] is expected\n",
          "postvane-send: 2 events, 30 bytes handed to output 'forward'; 3 rejected (lines 2, "
          "3, 4)\n",
          "postvane-send: 2 delivered, 0 dropped, 3 rejected\n"}},
        {"port not a number",
         Receiver::plain,
         {"-H", "127.0.0.1", "-P", "abc"},
         kThree,
         2,
         0,
         {"postvane-send: --port wants a number from 1 to 65535, not 'abc'\n"}},
        {"port out of range",
         Receiver::plain,
         {"-H", "127.0.0.1", "--port=99999"},
         kThree,
         2,
         0,
         {"postvane-send: --port wants a number from 1 to 65535, not '99999'\n"}},
        {"port without host",
         Receiver::plain,
         {"-P", "PORT"},
         kThree,
         2,
         0,
         {"postvane-send: --port without --host: the 'stdout' output sends to no port\n"}},
        {"upstream beside host and port",
         Receiver::plain,
         {"--upstream", "/etc/tier.conf", "-H", "127.0.0.1", "-P", "PORT"},
         kThree,
         2,
         0,
         {"postvane-send: --upstream names the receivers: leave out --host and --port\n"}},
        {"upstream beside port alone",
         Receiver::plain,
         {"--upstream=/etc/tier.conf", "-P", "PORT"},
         kThree,
         2,
         0,
         {"postvane-send: --upstream names the receivers: leave out --host and --port\n"}},
        {"upstream for another output",
         Receiver::plain,
         {"--upstream", "/etc/tier.conf", "-o", "null"},
         kThree,
         2,
         0,
         {"postvane-send: --upstream is for the 'forward' output, not 'null'\n"}},
        {"upstream without a path",
         Receiver::plain,
         {"--upstream="},
         kThree,
         2,
         0,
         {"postvane-send: --upstream wants the path of an Upstream file\n"}},
        {"unknown plugin",
         Receiver::plain,
         plus({"--plugin", "stdot"}),
         kThree,
         2,
         0,
         {"postvane-send: the engine has no output 'stdot'\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ForwardReceiver receiver;
        // A free port is chosen even when no receiver runs, so the "none" cases send to a port
        // with no listener; a started receiver replaces it with its own.
        std::string port = std::to_string(testhost::free_tcp_port());
        if (c.receiver != Receiver::none) {
            // port=0 lets the receiver pick its port, which port_text then reports back.
            std::vector<std::string> receiver_args = {"port=0"};
            if (c.receiver == Receiver::keyed)
                receiver_args.push_back("key=s3cret");
            ASSERT_GT(receiver.start(receiver_args), 0);
            port = receiver.port_text();
        }
        ToolRun run(POSTVANE_SEND, with_port(c.args, port), c.input);
        // The status is collected before standard error is read, so err holds everything the tool
        // wrote.
        const int status = run.wait();
        const std::string err = run.err();
        EXPECT_EQ(status, c.status) << err;
        EXPECT_EQ(receiver.close_input().size(), c.received) << err;
        for (const std::string &line : c.says)
            EXPECT_NE(err.find(line), std::string::npos) << "no line: " << line << "in:\n" << err;
        // The library's echo masks the key (the receiver's verdict shows that it was set
        // unchanged); the engine's own lines are not the tool's.
        for (const char *secret : {"s3cret", "wr0ng"}) {
            EXPECT_EQ(run.out().find(secret), std::string::npos) << run.out();
            EXPECT_EQ(without_engine_lines(err).find(secret), std::string::npos) << err;
        }
        // A usage error must be a single line with nothing on standard output; any other line
        // would mean the tool had started work.
        if (c.status == 2) { // one line, and nothing started
            EXPECT_EQ(count_lines(err), 1u) << err;
            EXPECT_EQ(run.out(), "");
        }
    }
}

// A receiver that comes up only after the first attempt failed: whether the records make
// it within the retries and the Grace is not fixed, but the status and the summary must
// agree with what the receiver took.
TEST(PostvaneSendStatus, ALateReceiverIsReportedAsItWas) {
    Watchdog watchdog("postvane-send late receiver");
    // The port is chosen first and left unopened, so the tool's first connection attempt fails.
    const int port = testhost::free_tcp_port();
    ASSERT_GT(port, 0);
    ToolRun run(POSTVANE_SEND, {"-H", "127.0.0.1", "-P", std::to_string(port), "-t", "late"},
                kThree);
    // Waits for the failed attempt, so the receiver below comes up only after it.
    ASSERT_TRUE(run.wait_for_err("cannot connect to 127.0.0.1:" + std::to_string(port)))
        << run.err();
    // Listens on the same port the tool keeps retrying.
    ForwardReceiver receiver(port);
    const int status = run.wait();
    const size_t received = receiver.close_input().size();
    const std::string err = run.err();
    // Built from what the receiver actually took: if it took 2, the expected line is "2 delivered,
    // 1 dropped, 0 rejected".
    const std::string summary = "postvane-send: " + std::to_string(received) + " delivered, " +
                                std::to_string(3 - received) + " dropped, 0 rejected\n";
    EXPECT_NE(err.find(summary), std::string::npos) << summary << "in:\n" << err;
    // Status 0 only when all three arrived; any shortfall must give 1.
    EXPECT_EQ(status, received == 3 ? 0 : 1) << err;
}

// With the "stdout" output standard output carries the records and nothing else; the
// library's parameter echo and the summary go to standard error.
TEST(PostvaneSendStatus, StandardOutputHoldsOnlyTheRecords) {
    Watchdog watchdog("postvane-send stdout");
    // No host, so the default output is used; Retry_Limit=1 is passed so the library's parameter
    // echo can be looked for on standard error below.
    ToolRun run(POSTVANE_SEND, {"-t", "out", "-p", "Retry_Limit=1"}, kThree);
    EXPECT_EQ(run.wait(), 0) << run.err();
    const std::string out = run.out();
    // Exactly three lines, so standard output holds nothing besides the records.
    EXPECT_EQ(count_lines(out), 3u) << out;
    size_t at = 0;
    for (int n = 1; n <= 3; ++n) {
        const size_t end = out.find('\n', at);
        // Each line must be JSON on its own, with the tag and the n values in input order (1, 2,
        // 3).
        const auto record = nlohmann::json::parse(out.substr(at, end - at));
        EXPECT_EQ(record["tag"], "out");
        EXPECT_EQ(record["record"]["n"], n);
        at = end + 1;
    }
    EXPECT_NE(run.err().find("\t\t\t\t'Retry_Limit' to '1'\n"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("postvane-send: 3 delivered, 0 dropped, 0 rejected\n"),
              std::string::npos)
        << run.err();
}

// --upstream FILE: the records go to the file's nodes; a file that does not parse stops
// the tool before anything is sent (status 2), with the engine's line naming the fault,
// and the node it names sees no connection.
TEST(PostvaneSendStatus, AnUpstreamFileNamesTheReceivers) {
    Watchdog watchdog("postvane-send upstream");
    // Both nodes listen on ports they pick themselves, which the upstream file then names.
    ForwardReceiver a(0), b(0);
    ASSERT_TRUE(a.listening() && b.listening());
    TempDir dir;
    const std::string good = dir.file("tier.conf");
    ASSERT_TRUE(testhost::write_text_file(
        good, testhost::upstream_text(
                  "tier", {{"a", "127.0.0.1", a.port_text()}, {"b", "127.0.0.1", b.port_text()}})));
    ToolRun run(POSTVANE_SEND,
                {"--upstream", good, "-t", "tier", "-p", "Require_ack_response=true"}, kThree);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_NE(run.err().find("postvane-send: 3 delivered, 0 dropped, 0 rejected\n"),
              std::string::npos)
        << run.err();
    // How the records split between the two nodes is not checked; only their sum must be three.
    EXPECT_EQ(a.close_input().size() + b.close_input().size(), 3u) << run.err();

    uint16_t port = 0;
    // A loopback listener stands in for the refused file's node, so any connection attempt to it
    // would be left pending.
    const int listener = testhost::listen_loopback_tcp(4, &port);
    ASSERT_GT(port, 0);
    const std::string bad = dir.file("bad.conf");
    std::ofstream(bad) << "[UPSTREAM]\n  name tier\n[NODE]\n  name a\n  host 127.0.0.1\n  port "
                       << port << "\n  weight 0\n";
    ToolRun refused(POSTVANE_SEND, {"--upstream", bad, "-t", "tier"}, kThree);
    EXPECT_EQ(refused.wait(), 2) << refused.err();
    const std::string err = refused.err();
    EXPECT_NE(err.find("[engine] [error] output forward.0: upstream file '" + bad +
                       "' line 7: weight is a whole number from 1 to 100\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("postvane-send: could not start forwarding through 'forward'\n"),
              std::string::npos)
        << err;
    // A zero-timeout poll that returns 0 means nothing is waiting to be accepted, so the tool
    // never connected.
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the node of a refused file was connected to";
    close(listener);
}

} // namespace
