// The stdout output's JSON lines for records whose map keys are themselves maps: each key
// is written as a string of its JSON text, and keys within keys stay bounded.
#include "engine/plugins/out_stdout/json_lines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

// One entry [EventTime 0.0, record] in the engine's chunk layout.
std::string entry(const std::string &record) {
    return std::string("\x92\xd7\x00", 3) + std::string(8, '\0') + record;
}

// {K: 1} with K = {K': 1} and so on, depth maps deep, the innermost key the string "a\"b".
std::string keys_within_keys(int depth) {
    std::string key = "\xa3"
                      "a\"b";
    for (int i = 0; i < depth; ++i)
        key = "\x81" + key + "\x01";
    return "\x81" + key + "\x01";
}

std::string render(const std::string &record) {
    std::string data = entry(record);
    engine::Chunk chunk{"t", 1, data.data(), data.size(), 1, 0};
    std::string out;
    EXPECT_TRUE(engine::render_json_lines(chunk, out));
    return out;
}

TEST(JsonLines, AKeyThatIsAMapIsItsJsonTextAsAString) {
    EXPECT_EQ(render(keys_within_keys(1)),
              "{\"tag\":\"t\",\"time\":0.000000000,\"record\":{\"{\\\"a\\\\\\\"b\\\":1}\":1}}\n");
}

// Each level of keys within keys doubles the escapes of what it holds: twenty-five levels
// must neither take 2^25 times the record nor give up the line, and what comes out is still one
// JSON line.
TEST(JsonLines, KeysWithinKeysStayBoundedAndValid) {
    for (int depth : {3, 4, 5, 25}) {
        SCOPED_TRACE(depth);
        const std::string record = keys_within_keys(depth);
        const std::string line = render(record);
        EXPECT_LT(line.size(), 64 * record.size() + 128);
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\n');
        nlohmann::json parsed = nlohmann::json::parse(line);
        EXPECT_EQ(parsed["record"].size(), 1u);
        EXPECT_EQ(line.find("\\ufffd") != std::string::npos, depth >= 5) << line;
    }
}

} // namespace
