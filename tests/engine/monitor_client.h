// The monitoring server's client side for tests: the start of an engine with monitoring on
// and the port it took, GET (or another method) with curl, and the Prometheus text read by
// python3-prometheus-client's parser.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "engine_test_support.h"
#include "tests/fixture/shell.h"

namespace enginetest {

struct MonitorAddress {
    std::string listen;
    int port = -1; // -1 (and a failure) when the engine did not start or named no port
};

// Starts engine, configured with HTTP_Server on, and finds the monitoring server's address
// in its log line (HTTP_Port 0 picks a free port).
inline MonitorAddress start_monitored(TestEngine &engine) {
    FdCapture err(2, FdCapture::Echo::on_stop);
    bool started = engine.start();
    std::string log = err.stop();
    MonitorAddress at;
    std::smatch m;
    if (!started || !std::regex_search(log, m,
                                       std::regex("\\[engine\\] \\[info\\] http_server: "
                                                  "listening on (\\S+) port (\\d+)"))) {
        ADD_FAILURE() << "no monitoring server started\n" << log;
        return at;
    }
    at.listen = m[1];
    at.port = std::stoi(m[2]);
    return at;
}

struct HttpReply {
    int curl_status = -1; // curl's exit status: 0, or 7 when it could not connect
    long code = 0;
    std::string body;
};

inline HttpReply curl(const std::string &url, const char *method = "GET") {
    using testhost::shell_quote;
    std::string body_file = testhost::unique_path("body");
    // A HEAD request with -X would wait for a body; -I sends it and reads none.
    std::string how = strcmp(method, "HEAD") == 0 ? "-I" : "-X " + std::string(method);
    int status = -1;
    std::string code =
        testhost::run_shell("curl -s --max-time 20 " + how + " -o " + shell_quote(body_file) +
                                " -w '%{http_code}' " + shell_quote(url),
                            &status);
    HttpReply r;
    r.curl_status = status;
    r.code = code.empty() ? 0 : std::stol(code);
    r.body = testhost::read_file(body_file);
    unlink(body_file.c_str());
    return r;
}

// The samples of a Prometheus text as python3-prometheus-client's parser reads them:
// "sample_name{NAME}" (or "sample_name{NAME,NODE}" for a sample with a node label) -> value,
// and each family's type; the parser throws on text that is not in the format, and then
// error holds its message.
struct Scrape {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types; // by family name as the parser names it
    std::string error;
};

inline Scrape parse_prometheus(const std::string &text) {
    using testhost::shell_quote;
    std::string file = testhost::unique_path("scrape");
    FILE *f = fopen(file.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Tab-separated, since label values may hold spaces.
    static const char *script = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    if not family.documentation:
        raise SystemExit("no HELP for " + family.name)
    print("TYPE", family.name, family.type, sep="\t")
    for s in family.samples:
        labels = [s.labels[k] for k in ("name", "node") if k in s.labels]
        key = s.name + ("{" + ",".join(labels) + "}" if labels else "")
        print("SAMPLE", key, repr(s.value), sep="\t")
)";
    int status = -1;
    std::string out = testhost::run_shell(
        "/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(file) + " 2>&1", &status);
    unlink(file.c_str());
    Scrape s;
    if (status != 0) {
        s.error = out;
        return s;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind, name, value;
        std::getline(fields, kind, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, value);
        if (kind == "TYPE")
            s.types[name] = value;
        else
            s.samples[name] = std::stod(value);
    }
    return s;
}

} // namespace enginetest
