#include "app/runtime/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm::app {
namespace {

// Owns the strings and the null-terminated pointer array a handler sees.
struct Args {
    explicit Args(std::vector<std::string> list) : strings(std::move(list)) {
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

TEST(ArgumentHelpers, ValueReadsBothFormsAndFallsBack) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"pellaro", "--pipe", "p1"}, "p1"},
        {{"pellaro", "--pipe=p2"}, "p2"},
        {{"pellaro", "--pipe="}, ""},   // empty value, not the fallback
        {{"pellaro", "--pipe"}, "fb"},  // name last: skipped
        {{"pellaro", "--pipe", "a", "--pipe", "b"}, "a"},
        {{"pellaro", "--pipe=a", "--pipe", "b"}, "a"},
        {{"pellaro", "--pipe", "--pipe=c"}, "--pipe=c"},  // next argument taken as is
        {{"pellaro", "--pipes=x"}, "fb"},
        {{"pellaro", "--PIPE", "x"}, "fb"},  // case-sensitive
        {{"--pipe", "x"}, "fb"},             // argv[0] is never looked at
        {{"pellaro"}, "fb"},
        {{}, "fb"},
    };
    for (auto& c : cases) {
        Args a(c.args);
        EXPECT_EQ(argument_value(a.argc(), a.argv(), "--pipe", "fb"), c.expected)
            << testing::PrintToString(c.args);
    }
}

TEST(ArgumentHelpers, IntAcceptsOnlyWholePositiveNumbers) {
    struct Case {
        std::string value;
        int expected;
    } cases[] = {
        {"42", 42},
        {"1", 1},
        {"0", 7},
        {"-3", 7},
        {"12ab", 7},
        {"", 7},
        {"abc", 7},
        {" 5", 7},
        {"2147483647", 2147483647},
        {"2147483648", 7},
        {"99999999999999999999", 7},
    };
    for (auto& c : cases) {
        Args a({"pellaro", "--fps=" + c.value});
        EXPECT_EQ(argument_int(a.argc(), a.argv(), "--fps", 7), c.expected) << c.value;
    }
    Args missing({"pellaro"});
    EXPECT_EQ(argument_int(missing.argc(), missing.argv(), "--fps", 7), 7);
}

TEST(ArgumentHelpers, U64AcceptsZeroAndTheFullRange) {
    struct Case {
        std::string value;
        std::uint64_t expected;
    } cases[] = {
        {"0", 0},
        {"4294967296", 4294967296ULL},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", 9},
        {"-1", 9},
        {"12x", 9},
        {"", 9},
    };
    for (auto& c : cases) {
        Args a({"pellaro", "--session-id", c.value});
        EXPECT_EQ(argument_u64(a.argc(), a.argv(), "--session-id", 9), c.expected) << c.value;
    }
}

TEST(ArgumentHelpers, HasArgumentMatchesWholeArgumentsAfterTheFirst) {
    struct Case {
        std::vector<std::string> args;
        bool expected;
    } cases[] = {
        {{"pellaro", "--serve"}, true},
        {{"pellaro", "x", "--serve"}, true},
        {{"--serve"}, false},
        {{"pellaro", "--serve=1"}, false},
        {{"pellaro", "--server"}, false},
        {{"pellaro"}, false},
    };
    for (auto& c : cases) {
        Args a(c.args);
        EXPECT_EQ(has_argument(a.argc(), a.argv(), "--serve"), c.expected)
            << testing::PrintToString(c.args);
    }
}

TEST(DeveloperOnlyCommand, RecognisesEveryRefusedShape) {
    struct Case {
        std::vector<std::string> args;
        bool expected;
    } cases[] = {
        {{"pellaro", "--transport-smoke"}, true},
        {{"pellaro", "--smoke"}, true},
        {{"pellaro", "--a-smoke-test=1"}, true},
        {{"pellaro", "-smoke"}, false},
        {{"pellaro", "x-smoke"}, false},
        {{"pellaro", "--two-process-host"}, true},
        {{"pellaro", "--two-process-host", "--serve"}, false},
        {{"pellaro", "--serve", "--two-process-host"}, false},
        {{"pellaro", "--bud-host-process"}, true},
        {{"pellaro", "--bud-client-process"}, true},
        {{"pellaro", "--two-process-client"}, true},
        {{"pellaro", "--client-recording-inspect"}, true},
        {{"pellaro", "--dns-sd-mdns-advertise"}, true},
        {{"--bud-host-process"}, false},  // argv[0] is not an option
        {{"pellaro", "--version"}, false},
    };
    for (auto& c : cases) {
        Args a(c.args);
        EXPECT_EQ(is_developer_only_command(a.argc(), a.argv()), c.expected)
            << testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace tolm::app
