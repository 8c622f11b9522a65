/*
 * Checks command line parsing through tables of argument lists and their expected outcome. An
 * accepted list yields options plus the untouched remaining arguments and no exit status; help or
 * a bad option yields an exit status and a message that ends in the usage text. That text is
 * pinned word for word in a test of its own, so the table of failures can build its expectation
 * from usageText.
 */
#include "core/command_line.hpp"

#include <gtest/gtest.h>

namespace tagwright {
namespace {

TEST(CommandLine, ParsesOptionsAndStopsAtTheFirstOtherArgument) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Filled by position: screenshot, quitAfterCapture, demo. The two flags are both bool, so
        // swapping them still compiles; {"", true, false} means quit on, demo off.
        Options options;
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"text option with a blank", {"--screenshot", "out.png"}, {"out.png", false, false}, {}},
        {"text option with =", {"-screenshot=a=b.png"}, {"a=b.png", false, false}, {}},
        {"empty text value", {"-screenshot="}, {"", false, false}, {}},
        {"flags, one or two dashes", {"-quit-after-capture", "--demo"}, {"", true, true}, {}},
        {"flag turned off", {"--demo=false", "-quit-after-capture=1"}, {"", true, false}, {}},
        {"files after options",
         {"--demo", "scan.dcm", "--screenshot", "x.png"},
         {"", false, true},
         {"scan.dcm", "--screenshot", "x.png"}},
        {"a lone dash is an argument", {"-", "--demo"}, {}, {"-", "--demo"}},
        {"double dash ends the options", {"--", "--demo"}, {}, {"--demo"}},
        {"text value that looks like an option",
         {"--screenshot", "--demo"},
         {"--demo", false, false},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cl = parseCommandLine("tagwright", c.args);
        // On failure this prints the parser's message and ends the whole test, so later cases do
        // not run.
        ASSERT_FALSE(cl.exitStatus.has_value()) << cl.message;
        EXPECT_EQ(cl.options.screenshot, c.options.screenshot);
        EXPECT_EQ(cl.options.quitAfterCapture, c.options.quitAfterCapture);
        EXPECT_EQ(cl.options.demo, c.options.demo);
        EXPECT_EQ(cl.rest, c.rest);
    }
}

TEST(CommandLine, EndsWithUsageOnHelpAndBadOptions) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // Never null: the expectation below dereferences it to tell help from an error.
        const char* reason; // first line before the usage; empty for help
    };
    const Case cases[] = {
        {"-h", {"-h"}, 0, ""},
        {"--help after an option", {"--demo", "--help"}, 0, ""},
        {"unknown option", {"--bogus", "file.dcm"}, 2, "flag provided but not defined: -bogus"},
        {"unknown option with value", {"-x=1"}, 2, "flag provided but not defined: -x"},
        {"missing value", {"--screenshot"}, 2, "flag needs an argument: -screenshot"},
        {"bad flag value", {"--demo=maybe"}, 2, "invalid boolean value \"maybe\" for -demo"},
        {"three dashes", {"---demo"}, 2, "bad flag syntax: ---demo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cl = parseCommandLine("tagwright", c.args);
        ASSERT_TRUE(cl.exitStatus.has_value());
        EXPECT_EQ(*cl.exitStatus, c.status);
        // A reason gets a line of its own before the usage, so "---demo" expects "bad flag syntax:
        // ---demo", a line break, then the usage. Help expects the usage alone.
        const std::string expected =
            (*c.reason ? std::string(c.reason) + "\n" : std::string()) + usageText("tagwright");
        EXPECT_EQ(cl.message, expected);
    }
}

TEST(CommandLine, UsageListsEachOptionWithItsHelpText) {
    // Compared byte for byte, including the four blanks and the tab before each help text.
    EXPECT_EQ(usageText("tagwright"),
              "Usage of tagwright:\n"
              "  -demo\n"
              "    \tShow synthetic demonstration data instead of an empty workspace\n"
              "  -quit-after-capture\n"
              "    \tExit after saving the requested screenshot\n"
              "  -screenshot string\n"
              "    \tSave the initial native window as a PNG for visual testing\n");
}

} // namespace
} // namespace tagwright
