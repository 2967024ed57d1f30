// The sender tool's core: options, the MessagePack object scanner, and whole runs
// through libpostvane to the "stdout" output with good and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/wire/msgpack_scan.h"
#include "msgpack_events.h"
#include "sender.h"
#include "tests/fixture/fd_capture.h"
#include "tests/fixture/watchdog.h"

using testhost::FdCapture;
using testhost::Watchdog;

namespace {

using namespace postvane_test;
using engine::msgpack_object_length;

// Every long option takes a separate value except --msgpack, which takes none and leaves in.bin as
// the input file. --param splits at its first '=' only, so 'k=a=b' yields key k and value a=b.
TEST(PostvaneSendOptions, ParsesEveryOption) {
    const char *argv[] = {"postvane-send", "--host",  "h",     "--port",    "1",
                          "--plugin",      "null",    "--tag", "t",         "--param",
                          "Retry_Limit=3", "--param", "k=a=b", "--msgpack", "in.bin"};
    postvane_send::Options o;
    std::string error;
    // std::size gives 15 as argc, with the program name in argv[0] as on a real command line.
    ASSERT_TRUE(
        postvane_send::parse_options(std::size(argv), const_cast<char **>(argv), &o, &error))
        << error;
    EXPECT_EQ(o.host, "h");
    EXPECT_EQ(o.port, "1");
    EXPECT_EQ(o.plugin, "null");
    EXPECT_EQ(o.tag, "t");
    // Repeated --param options keep their order; index 1 is the second one given.
    ASSERT_EQ(o.params.size(), 2u);
    EXPECT_EQ(o.params[1], std::make_pair(std::string("k"), std::string("a=b")));
    EXPECT_TRUE(o.msgpack);
    EXPECT_EQ(o.input, "in.bin");
}

// The six spellings are long with a space, long with '=', short with a space, short with the value
// glued on, the input file before the options, and '--' before the file. Each must fill exactly
// the same fields.
TEST(PostvaneSendOptions, EverySpellingSetsTheSameOptions) {
    const std::vector<std::vector<const char *>> spellings = {
        {"--host", "h", "--port", "1", "--plugin", "null", "--tag", "t", "--param", "k=v=w", "in"},
        {"--host=h", "--port=1", "--plugin=null", "--tag=t", "--param=k=v=w", "in"},
        {"-H", "h", "-P", "1", "-o", "null", "-t", "t", "-p", "k=v=w", "in"},
        {"-Hh", "-P1", "-onull", "-tt", "-pk=v=w", "in"},
        {"in", "-Hh", "-P1", "--plugin", "null", "-tt", "--param=k=v=w"}, // file first
        {"-Hh", "-P1", "-onull", "-tt", "-pk=v=w", "--", "in"},
    };
    // The program name goes in front because parse_options reads its arguments from argv[1]
    // onward.
    for (const auto &spelling : spellings) {
        std::vector<const char *> args = {"postvane-send"};
        args.insert(args.end(), spelling.begin(), spelling.end());
        postvane_send::Options o;
        std::string error;
        ASSERT_TRUE(postvane_send::parse_options(static_cast<int>(args.size()),
                                                 const_cast<char **>(args.data()), &o, &error))
            << spelling[0] << ": " << error;
        EXPECT_EQ(o.host, "h") << spelling[0];
        EXPECT_EQ(o.port, "1") << spelling[0];
        // port_given records that a port was passed at all, apart from its value; check_options
        // relies on it to tell "not given" from an empty port.
        EXPECT_TRUE(o.port_given);
        EXPECT_EQ(o.plugin, "null") << spelling[0];
        EXPECT_EQ(o.tag, "t") << spelling[0];
        ASSERT_EQ(o.params.size(), 1u) << spelling[0];
        EXPECT_EQ(o.params[0], std::make_pair(std::string("k"), std::string("v=w")));
        EXPECT_EQ(o.input, "in") << spelling[0];
        // No spelling passes --msgpack, so the flag keeps its default of false.
        EXPECT_FALSE(o.msgpack);
    }
    // After "--" a name that looks like an option is the input file.
    const char *dashes[] = {"postvane-send", "--", "--msgpack"};
    postvane_send::Options o;
    std::string error;
    ASSERT_TRUE(postvane_send::parse_options(3, const_cast<char **>(dashes), &o, &error));
    EXPECT_EQ(o.input, "--msgpack");
    EXPECT_FALSE(o.msgpack);
}

// The values each option is checked for before anything is sent.
TEST(PostvaneSendOptions, BadValuesAreRefusedBeforeSending) {
    struct Case {
        const char *host, *port, *plugin; // port null: not given
        const char *error;                // empty: accepted
    } cases[] = {
        {"h", "24224", "", ""},
        {"h", "1", "", ""},
        {"h", "65535", "", ""},
        {"", nullptr, "", ""},
        {"h", nullptr, "null", ""},
        {"", "24224", "forward", ""}, // the forward output's own host: the local one
        {"h", "0", "", "--port wants a number from 1 to 65535, not '0'"},
        {"h", "65536", "", "--port wants a number from 1 to 65535, not '65536'"},
        {"h", "99999", "", "--port wants a number from 1 to 65535, not '99999'"},
        {"h", "abc", "", "--port wants a number from 1 to 65535, not 'abc'"},
        {"h", "-1", "", "--port wants a number from 1 to 65535, not '-1'"},
        {"h", "", "", "--port wants a number from 1 to 65535, not ''"},
        {"h", "0000080", "", "--port wants a number from 1 to 65535, not '0000080'"},
        {"", "24224", "", "--port without --host: the 'stdout' output sends to no port"},
        {"", "24224", "null", "--port without --host: the 'null' output sends to no port"},
        {"h", "1", "stdot", "the engine has no output 'stdot'"},
        {"", nullptr, "forwardd", "the engine has no output 'forwardd'"},
    };
    // The fields are set directly, bypassing parse_options, so only check_options is exercised.
    // The ports show the accepted range is 1 to 65535 inclusive, written as plain digits:
    // '0000080' is refused although its value is 80. An empty plugin is named 'stdout' in the
    // port-without-host error, and only 'forward' accepts a port with no host.
    for (const Case &c : cases) {
        postvane_send::Options o;
        o.host = c.host;
        o.port = c.port != nullptr ? c.port : "";
        o.port_given = c.port != nullptr;
        o.plugin = c.plugin;
        EXPECT_EQ(postvane_send::check_options(o), c.error)
            << c.host << " " << o.port << " " << c.plugin;
    }
}

// Each list is refused with a non-empty error: an option missing its value, a --param with no '='
// or with an empty key, an unknown option, and a second input file. "x" fills argv[0].
TEST(PostvaneSendOptions, RefusesWhatItCannotUse) {
    const std::vector<std::vector<const char *>> bad = {{"x", "--host"},
                                                        {"x", "--param", "novalue"},
                                                        {"x", "--param", "=v"},
                                                        {"x", "--bogus"},
                                                        {"x", "a", "b"}};
    for (const auto &args : bad) {
        postvane_send::Options o;
        std::string error;
        EXPECT_FALSE(postvane_send::parse_options(static_cast<int>(args.size()),
                                                  const_cast<char **>(args.data()), &o, &error))
            << args.back();
        EXPECT_FALSE(error.empty());
    }
}

// What a JSON line becomes, and the reason given for one that is no event. Integers are
// kept exactly up to 64 bits (signed below zero, unsigned above) and refused beyond.
TEST(PostvaneSendJson, EachLineIsAnEventOrARefusalWithItsReason) {
    // Accepted range: 2^64-1 and -2^63 pass, and one beyond either end is refused, even inside
    // nested arrays. A float stays a float, so 1.5e3 comes back as 1500.0 rather than 1500.
    struct Case {
        const char *line;
        const char *record; // the record as JSON; null: refused
        const char *reason; // the refusal's reason begins with this
    } cases[] = {
        {R"({"n":18446744073709551615})", R"({"n":18446744073709551615})", ""},
        {R"({"n":-9223372036854775808})", R"({"n":-9223372036854775808})", ""},
        {R"({"n":1.5e3,"s":"x"})", R"({"n":1500.0,"s":"x"})", ""},
        {R"([1700000000,{"k":[1,2]}])", R"({"k":[1,2]})", ""},
        {R"({"n":18446744073709551616})", nullptr,
         "integer 18446744073709551616 does not fit in 64 bits"},
        {R"({"n":-9223372036854775809})", nullptr,
         "integer -9223372036854775809 does not fit in 64 bits"},
        {R"([1700000000,{"deep":[[123456789012345678901234567890]]}])", nullptr,
         "integer 123456789012345678901234567890 does not fit in 64 bits"},
        {"not json", nullptr,
         "column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
        {R"({"a":1} x)", nullptr, "column 9: syntax error while parsing value - invalid literal"},
        {R"({"a":)", nullptr,
         "column 6: syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal"},
        {"42", nullptr, "not an event: an object or [time, record] is expected"},
        {R"("text")", nullptr, "not an event: an object or [time, record] is expected"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> event;
        std::string reason;
        const bool taken = postvane_send::json_line_to_event(c.line, &event, &reason);
        EXPECT_EQ(taken, c.record != nullptr) << c.line << ": " << reason;
        if (c.record == nullptr) {
            // Only the reason's prefix is compared, so a longer message from the parser still
            // passes.
            EXPECT_EQ(reason.substr(0, strlen(c.reason)), c.reason) << c.line;
            continue;
        }
        // Every accepted line becomes a two-element [time, record] array, whether it came as a
        // bare object or as [time, record]. Only the record at index 1 is compared; the time is
        // not checked here.
        const json value = json::from_msgpack(event);
        ASSERT_TRUE(value.is_array() && value.size() == 2) << c.line;
        // Both sides go through dump, so float and integer spellings and key order are compared as
        // serialized.
        EXPECT_EQ(value[1].dump(), json::parse(c.record).dump()) << c.line;
    }
}

// msgpack_object_length gives the byte count of the first complete object and ignores what
// follows: fixint 5 before 0x99 gives 1. It returns 0 for empty input, for the never-used byte
// 0xc1, and for a truncated object. A map32 count or str32 length larger than the bytes left also
// gives 0.
TEST(PostvaneSendScan, FindsTheEndOfOneObjectOrRefuses) {
    struct Case {
        const char *name;
        Bytes bytes;
        size_t expected;
    } cases[] = {
        {"fixint", {0x05, 0x99}, 1},
        {"map of str", {0x81, 0xa1, 'k', 0xa1, 'v'}, 5},
        {"event time ext", {0xd7, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 10},
        {"array16 of nils", {0xdc, 0x00, 0x02, 0xc0, 0xc0}, 5},
        {"never-used byte", {0xc1}, 0},
        {"truncated str", {0xa5, 'a', 'b'}, 0},
        {"huge map count", {0xdf, 0xff, 0xff, 0xff, 0xff, 0x00}, 0},
        {"huge str32", {0xdb, 0xff, 0xff, 0xff, 0xff, 'x'}, 0},
        {"empty", {}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(msgpack_object_length(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
    // 1000 one-element fixarray headers followed by a nil make a complete object of 1001 bytes. A
    // result of 0 therefore comes from a nesting limit, not from truncation.
    Bytes deep(1000, 0x91); // nesting far beyond any event
    deep.push_back(0xc0);
    EXPECT_EQ(msgpack_object_length(deep.data(), deep.size()), 0u);
}

// Runs the sender once on input given as a string, keeping its exit status, summary, captured
// stdout and report. An empty input string makes it read stdin instead.
struct SenderRun {
    SenderRun(postvane_send::Options options, const std::string &input) {
        FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
        char *report_text = nullptr;
        size_t report_size = 0;
        // report_text and report_size are only settled once the stream is closed, so the copy into
        // report comes after fclose.
        FILE *report_file = open_memstream(&report_text, &report_size);
        // The output prints the delivered records on descriptor 1, and records() parses them from
        // this capture.
        FdCapture capture(1);
        status = postvane_send::run(options, input.empty() ? stdin : in, report_file, &summary);
        out = capture.stop();
        fclose(report_file);
        report.assign(report_text, report_size);
        free(report_text);
        fclose(in);
    }
    // Each output line that starts with '{' is parsed as one record object, and other lines are
    // skipped. A '{' line that is not valid JSON makes json::parse throw.
    std::vector<json> records() const {
        std::vector<json> r;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty() && line[0] == '{')
                r.push_back(json::parse(line));
        return r;
    }
    int status;
    postvane_send::Summary summary;
    std::string out, report;
};

TEST(PostvaneSendRun, JsonLinesGoThroughAndBadLinesAreNamed) {
    Watchdog watchdog("postvane-send json");
    postvane_send::Options options;
    options.tag = "send.test";
    const std::string input = "{\"n\":1}\n"
                              "not json\n"
                              "\n"
                              "[1700000000,{\"n\":2}]\n"
                              "42\n"
                              "[1700000000,\"not a map\"]\n" // valid JSON, rejected by the engine
                              "{\"n\":3}";                   // no final newline
    SenderRun run(options, input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.summary.events, 3u);
    // Rejections are listed by their 1-based line numbers, in input order.
    EXPECT_EQ(run.summary.rejected, (std::vector<size_t>{2, 5, 6}));
    EXPECT_NE(run.report.find("3 events, "), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("3 rejected (lines 2, 5, 6)"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("postvane-send: line 5: not an event: an object or [time, record] "
                              "is expected\n"),
              std::string::npos)
        << run.report;
    EXPECT_NE(run.report.find(
                  "postvane-send: line 6: not an event the engine takes: record is not a map\n"),
              std::string::npos)
        << run.report;
    // Delivered plus rejected accounts for the six non-empty lines.
    EXPECT_NE(run.report.find("postvane-send: 3 delivered, 0 dropped, 3 rejected\n"),
              std::string::npos)
        << run.report;
    std::vector<json> records = run.records();
    ASSERT_EQ(records.size(), 3u);
    // Records arrive in input order, so the i-th carries n = i + 1.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i]["tag"], "send.test");
        EXPECT_EQ(records[i]["record"]["n"], i + 1);
    }
}

TEST(PostvaneSendRun, ManyLinesAreBatchedAndAllArrive) {
    Watchdog watchdog("postvane-send batches");
    std::string input;
    // Each line is about 60 bytes, so 3000 of them make roughly 180 KB of input.
    for (int i = 0; i < 3000; ++i)
        input += "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'p') + "\"}\n";
    SenderRun run(postvane_send::Options{}, input);
    EXPECT_EQ(run.status, 0) << run.report;
    EXPECT_EQ(run.summary.events, 3000u);
    std::vector<json> records = run.records();
    ASSERT_EQ(records.size(), 3000u);
    // Every seq must sit at its own position, so no record is lost, duplicated or reordered.
    for (int i = 0; i < 3000; ++i)
        EXPECT_EQ(records[i]["record"]["seq"], i);
}

// Objects are counted from 1. The third (a string) and the fifth (a truncated map) are rejected.
// The fourth, with an EventTime stamp and metadata, is taken, making three events. Reading stops
// at the fifth, and the report gives its byte offset.
TEST(PostvaneSendRun, RawMessagePackStopsAtABrokenObject) {
    Watchdog watchdog("postvane-send msgpack");
    Bytes bytes;
    append(bytes, event(Shape::TimeRecord, {{"n", 1}}));
    append(bytes, event(Shape::BareRecord, {{"n", 2}}));
    append(bytes, json("a string is no event")); // scans fine, the engine rejects it
    append(bytes, event(Shape::TimeMetaRecord, {{"n", 3}}, event_time(1700000000, 1)));
    bytes.insert(bytes.end(), {0x82, 0xa1, 'k'}); // truncated map
    postvane_send::Options options;
    options.msgpack = true;
    SenderRun run(options, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.summary.events, 3u);
    EXPECT_EQ(run.summary.rejected, (std::vector<size_t>{3, 5}));
    EXPECT_NE(run.report.find("stopped reading: invalid or truncated MessagePack at byte "),
              std::string::npos)
        << run.report;
    EXPECT_EQ(run.records().size(), 3u);
}

TEST(PostvaneSendRun, AContextThatCannotBeMadeIsStatusTwo) {
    postvane_send::Options options;
    options.plugin = "stdout";
    options.host = std::string(200, 'h'); // socket paths too long
    SenderRun run(options, "{\"n\":1}\n");
    // Status 2 marks a context that could not be made, apart from status 1 for rejected input.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.report.find("could not start forwarding"), std::string::npos);
}

} // namespace
