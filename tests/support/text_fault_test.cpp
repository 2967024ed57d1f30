// Allocation failures in the number and string helpers that allocate: the result is
// NULL and the message is the documented one (leaks: see the valgrind run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fault_inject.h"
#include "quiet_log.h"
#include "support/vem_numbers.h"
#include "support/vem_strings.h"

namespace {

// name feeds the trace, call returns a heap text, and message is the exact text logged when an
// allocation fails. An empty message means nothing may be logged.
struct Case {
    const char *name;
    char *(*call)();
    std::string message;
};

// Lambdas without captures convert to plain function pointers. In the template row, size 7 is
// "abc-12" (six characters) plus its terminator.
const Case kCases[] = {
    {"hex string", [] { return vem_get_hex_string_from_uint64(255); },
     "Failed to allocate memory for hex string"},
    {"template", [] { return vem_expand_string_template("%s-%d", "abc", 12); },
     "Failed to allocate buffer for expanded string of size 7: Cannot allocate memory"},
    {"comma token", [] { return string_concat_comma_separated_token("a", "b"); },
     "[string_concat_comma_separated_token] Failed in malloc"},
    {"comma token, no list", [] { return string_concat_comma_separated_token(nullptr, "b"); },
     "[string_concat_comma_separated_token] Failed in malloc"},
    {"concat", [] { return string_concat("a", "b"); }, "[string_concat] Failed in malloc"},
    {"basename", [] { return get_allocated_basename("/a/b"); }, ""},
};

// Allocation n failing alone, then every allocation from n on, until the call succeeds.
TEST(TextAllocationFailure, NullResultAndItsMessage) {
    for (VemFaultMode mode : {VemFaultMode::once, VemFaultMode::from_on})
        for (const Case &c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", " + vem_fault_mode_name(mode));
            std::vector<std::string> expected;
            if (!c.message.empty())
                expected.push_back(c.message);
            QuietLog log(3); // the sink must not allocate
            char *result = nullptr;
            // The first callback only runs the call. The second checks the outcome for pass n:
            // when an injected failure hit, the result must be null and exactly the expected
            // messages logged; otherwise the result must be non-null and nothing logged. Freeing
            // the result and clearing the log keep each pass from seeing the last one's text.
            unsigned long failures = vem_fault_loop([&] { result = c.call(); },
                                                    [&](unsigned long n, bool failed) {
                                                        if (failed) {
                                                            EXPECT_EQ(result, nullptr) << n;
                                                            EXPECT_EQ(log.texts(), expected) << n;
                                                        } else {
                                                            EXPECT_NE(result, nullptr);
                                                            EXPECT_TRUE(log.texts().empty());
                                                        }
                                                        free(result);
                                                        result = nullptr;
                                                        log.clear();
                                                    },
                                                    mode);
            // Each call allocates, so every row must be failed at least once.
            EXPECT_GE(failures, 1u);
        }
}

} // namespace
