// Monitoring turned on through init's "service." keys: the engine behind a libpostvane
// context serves its counters over HTTP, read with curl, and the figures are what the
// context handed over.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "msgpack_events.h"
#include "postvane.h"
#include "tests/fixture/fd_capture.h"
#include "tests/fixture/shell.h"
#include "tools/testkit/loopback_tcp.h"

namespace {

using nlohmann::json;
using postvane_test::Bytes;

// curl's body of url, or "" when it could not fetch it.
std::string fetch(const std::string &url) {
    int status = -1;
    std::string body =
        testhost::run_shell("curl -sf --max-time 20 " + testhost::shell_quote(url), &status);
    return status == 0 ? body : std::string();
}

TEST(MonitoringFromInit, ServiceKeysTurnTheServerOnAndItCountsWhatWasHandedOver) {
    const std::string port = std::to_string(testhost::free_tcp_port());
    output_plugin_param_t pairs[] = {{"service.HTTP_Server", "On"},
                                     {"service.HTTP_Port", port.c_str()}};
    output_plugin_params_t params{2, pairs};
    testhost::FdCapture out(1);
    raw_context_t *context = init("null", "", "", &params, "monitoring_init");
    std::string echo = out.stop();
    ASSERT_NE(context, nullptr) << echo;

    Bytes buffer;
    for (int i = 0; i < 25; ++i)
        postvane_test::append(
            buffer, postvane_test::event(postvane_test::Shape::TimeRecord, json{{"n", i}}));
    ASSERT_EQ(add_data(context, buffer.data(), static_cast<int>(buffer.size())), 0);

    const std::string base = "http://127.0.0.1:" + port;
    EXPECT_EQ(fetch(base + "/api/v1/health"), "ok");
    json metrics;
    for (int attempt = 0; attempt < 200; ++attempt) { // the null output's flush tick
        metrics = json::parse(fetch(base + "/api/v1/metrics"), nullptr, false);
        if (metrics.is_object() && metrics["output"]["null.0"]["proc_records"] == 25)
            break;
        usleep(50 * 1000);
    }
    EXPECT_EQ(metrics["input"]["raw_msgpack.0"]["records"], 25) << metrics.dump();
    EXPECT_EQ(metrics["output"]["null.0"]["proc_records"], 25) << metrics.dump();
    EXPECT_EQ(finalize(context), 0);
    EXPECT_EQ(fetch(base + "/api/v1/health"), ""); // the server ends with the engine
}

} // namespace
