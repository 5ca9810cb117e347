// The command line of uvcbridged.

#include <DaemonOptions.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using uvcbridged::DaemonOptions;
using uvcbridged::ParseResult;

// Holds the result and both out-parameters of one run of the parser, so that a test can check the
// error text next to the options.
struct Parsed {
    ParseResult result;
    DaemonOptions options;
    std::string error;
};

// Takes the arguments by value, so that the program name can be put in front without touching the
// caller's list. The parser gets the pointers and their count, with no null pointer after the last
// as main's argv would have: it has to go by the count.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "uvcbridged");
    Parsed parsed;
    parsed.result = uvcbridged::parseDaemonOptions(static_cast<int>(args.size()), args.data(),
                                                   &parsed.options, &parsed.error);
    return parsed;
}

TEST(DaemonOptionsTest, NoArgumentsKeepTheDefaults) {
    Parsed parsed = parse({});
    // The expected paths come from a default-constructed UvcPaths instead of being spelled out, so
    // this test follows a change of the defaults there.
    const android::UvcPaths defaults;
    ASSERT_EQ(parsed.result, ParseResult::Run);
    EXPECT_EQ(parsed.options.runtimeDir, "");
    EXPECT_EQ(parsed.options.propertyFile, "");
    EXPECT_EQ(parsed.options.logPriority, ANDROID_LOG_INFO);
    EXPECT_EQ(parsed.options.paths.functionDir, defaults.functionDir);
    EXPECT_EQ(parsed.options.paths.devDir, defaults.devDir);
    EXPECT_EQ(parsed.options.paths.sysfsVideo4linux, defaults.sysfsVideo4linux);
}

// Mixes both spellings, the value as the next argument and the value after an equals sign, so that
// each is taken for a directory and for a number in one command line.
TEST(DaemonOptionsTest, EverySettingIsTaken) {
    Parsed parsed =
            parse({"--runtime-dir", "/run/x", "--property-file=/p/system.prop", "--log-level",
                   "warn", "--uvc-function", "/cfg/uvc.1", "--dev-dir=/tmp/dev",
                   "--sysfs-video4linux", "/tmp/v4l", "--call-timeout", "250",
                   "--max-connections=9", "--max-connections-per-process", "4"});
    ASSERT_EQ(parsed.result, ParseResult::Run) << parsed.error;
    EXPECT_EQ(parsed.options.runtimeDir, "/run/x");
    EXPECT_EQ(parsed.options.propertyFile, "/p/system.prop");
    EXPECT_EQ(parsed.options.logPriority, ANDROID_LOG_WARN);
    EXPECT_EQ(parsed.options.paths.functionDir, "/cfg/uvc.1");
    EXPECT_EQ(parsed.options.paths.devDir, "/tmp/dev");
    EXPECT_EQ(parsed.options.paths.sysfsVideo4linux, "/tmp/v4l");
    // count() is the bare number of the duration, so "250" must arrive unscaled.
    EXPECT_EQ(parsed.options.callTimeout.count(), 250);
    EXPECT_EQ(parsed.options.maxConnections, 9u);
    EXPECT_EQ(parsed.options.maxConnectionsPerProcess, 4u);
    // No time-out at all, as the protocol had none.
    EXPECT_EQ(parse({"--call-timeout", "0"}).options.callTimeout.count(), 0);
}

TEST(DaemonOptionsTest, LogLevelsMapToPriorities) {
    // The info row alone could not tell a parsed level from an ignored one, since info is also the
    // default; the other three can.
    const std::pair<const char*, int> levels[] = {{"debug", ANDROID_LOG_DEBUG},
                                                  {"info", ANDROID_LOG_INFO},
                                                  {"warn", ANDROID_LOG_WARN},
                                                  {"error", ANDROID_LOG_ERROR}};
    for (const auto& [name, priority] : levels) {
        Parsed parsed = parse({"--log-level", name});
        ASSERT_EQ(parsed.result, ParseResult::Run) << name;
        EXPECT_EQ(parsed.options.logPriority, priority) << name;
    }
}

// The text looked for is the option when its name or a missing value is at fault, and often the
// value itself when that is what cannot be used, as with "verbose" or "1.5".
TEST(DaemonOptionsTest, BadCommandLinesAreErrorsNamingTheCulprit) {
    struct Case {
        std::vector<const char*> args;
        const char* mentioned;
    };
    // Some rows put the fault behind something valid: in "--runtime-dir=/r" followed by "-x" the
    // first is accepted, and the error must still name the second. A limit of 0 is refused for
    // connections per process, while a call time-out of 0 is accepted.
    const Case cases[] = {
            {{"--bogus"}, "--bogus"},
            {{"--runtime", "/r"}, "--runtime"},  // an abbreviation
            {{"--runtime-dir=/r", "-x"}, "-x"},
            {{"extra"}, "extra"},
            {{"--runtime-dir"}, "--runtime-dir"},
            {{"--log-level", "verbose"}, "verbose"},
            {{"--dev-dir="}, "--dev-dir"},
            {{"--help=yes"}, "--help=yes"},
            {{"--call-timeout", "-1"}, "--call-timeout"},
            {{"--max-connections-per-process", "0"}, "--max-connections-per-process"},
            {{"--call-timeout", "1.5"}, "1.5"},
            {{"--max-connections", "-3"}, "-3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mentioned);
        Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.result, ParseResult::Error);
        EXPECT_THAT(parsed.error, HasSubstr(c.mentioned));
    }
}

TEST(DaemonOptionsTest, HelpWinsAndListsEverySettingWithItsDefault) {
    // Help is asked for after a valid setting, so the earlier setting must not turn the result
    // into Run.
    EXPECT_EQ(parse({"--log-level", "info", "--help"}).result, ParseResult::Help);

    std::string usage = uvcbridged::daemonUsage();
    const android::UvcPaths defaults;
    // The list needs one element type, hence the std::string around each literal beside the
    // UvcPaths members. Those members follow the code, but 3000, 256, 32 and the two fixed paths
    // are written here and must change together with the usage text.
    for (const std::string& expected : {std::string("--runtime-dir DIR"),
                                        std::string("--property-file FILE"),
                                        std::string("--log-level LEVEL"),
                                        std::string("--uvc-function DIR"),
                                        std::string("--dev-dir DIR"),
                                        std::string("--sysfs-video4linux DIR"),
                                        std::string("--help"),
                                        std::string("default: info"),
                                        std::string("--call-timeout MS"),
                                        std::string("default: 3000"),
                                        std::string("--max-connections N"),
                                        std::string("default: 256"),
                                        std::string("--max-connections-per-process N"),
                                        std::string("default: 32"),
                                        std::string("/etc/uvcbridge/system.prop"),
                                        std::string("/run/uvcbridge"),
                                        std::string("$UVCBRIDGE_RUNTIME_DIR"),
                                        defaults.functionDir,
                                        defaults.devDir,
                                        defaults.sysfsVideo4linux}) {
        EXPECT_THAT(usage, HasSubstr(expected));
    }
}

}  // namespace
