// init's parameter echo shows secrets as "****", in the parameter lines and in the warning
// of a parameter the output refuses, and every other value as given. The secret itself is
// still set: postvane-send's status test delivers with a masked Shared_Key
// (tests/tools/postvane_send_status_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_probe.h"
#include "postvane.h"
#include "tests/fixture/fd_capture.h"

namespace {

using testhost::FdCapture;

TEST(ParamEcho, SecretsAreMaskedAndOtherValuesShown) {
    SKIP_WITHOUT_OUTPUT("forward");
    struct Case {
        const char *key;
        const char *value;
        const char *echo;   // the value as echoed
        bool forward_knows; // false: a warning line follows, with the same echo
    } cases[] = {
        {"Shared_Key", "s3cret", "****", true},  {"shared_key", "s3cret", "****", true},
        {"SHARED_KEY", "s3cret", "****", true},  {"Password", "pw", "****", true},
        {"PASSWORD", "pw", "****", true},        {"tls.key_passwd", "pw", "****", false},
        {"TLS.Key_Passwd", "pw", "****", false}, {"my_api_key", "k", "****", false},
        {"Client_KEY", "k", "****", false},      {"db_password", "pw", "****", false},
        {"AdminPassword", "pw", "****", false},  {"Username", "alice", "alice", true},
        {"Retry_Limit", "2", "2", true},         {"Self_Hostname", "h1", "h1", true},
        {"key", "plain", "plain", false},     // no "_key" ending
        {"keyring", "plain", "plain", false}, // "key" not at the end
        {"password_file", "p", "p", false},   // "password" not at the end
        {"tls.key_passwd2", "p", "p", false}, // neither name nor ending
        {"_key_id", "plain", "plain", false},
    };
    std::vector<output_plugin_param_t> items;
    std::string expected = "\n[Postvane] Setting 'forward' output plugin parameters:\n";
    for (const Case &c : cases) {
        items.push_back({c.key, c.value});
        expected += std::string("\t\t\t\t'") + c.key + "' to '" + c.echo + "'\n";
        if (!c.forward_knows)
            expected += std::string("[Postvane] warning: failed to set output parameter '") +
                        c.key + "' to '" + c.echo + "'\n";
    }
    const output_plugin_params_t params{static_cast<int32_t>(items.size()), items.data()};
    FdCapture capture(1);
    raw_context_t *context = init("forward", "127.0.0.1", "1", &params, "echo_mask");
    const std::string out = capture.stop();
    ASSERT_NE(context, nullptr) << out;
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    finalize(context);
}

} // namespace
