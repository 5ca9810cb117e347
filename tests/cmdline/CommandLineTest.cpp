// The command-line parser every program uses: what it accepts, what it refuses and what it says.

#include <cmdline/CommandLine.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using uvcbridge::cmdline::flagOption;
using uvcbridge::cmdline::helpOption;
using uvcbridge::cmdline::ParseResult;
using uvcbridge::cmdline::valueOption;

struct Settings {
    std::string devDir;
    std::string format;
    std::string formats;
    bool csv = false;
};

struct Parsed {
    ParseResult result;
    Settings settings;
    std::string error;
    // Stays -1 unless the parser stores an index through the pointer it is given, so a call that
    // never wrote one cannot pass for a position.
    int operands = -1;
};

// A program with options of every kind; two of them share a prefix.
Parsed parse(std::vector<const char*> args, bool withOperands = false) {
    Parsed parsed;
    // The handlers below write through this pointer, so parsed must outlive them; the parser last
    // calls them before parsed is returned.
    Settings* settings = &parsed.settings;
    const std::vector<uvcbridge::cmdline::Option> options = {
            helpOption(),
            valueOption("dev-dir",
                        [settings](const std::string& value, std::string*) {
                            settings->devDir = value;
                            // An empty value is refused without setting an error text, and the
                            // parser then words the refusal itself: --dev-dir= gives "invalid
                            // value '' for option '--dev-dir'".
                            return !value.empty();
                        }),
            valueOption("format",
                        [settings](const std::string& value, std::string* error) {
                            // A text set by the handler is reported as it stands, in place of the
                            // parser's general wording. The value is stored even when it is
                            // refused.
                            if (value == "bad") *error = "no such format";
                            settings->format = value;
                            return value != "bad";
                        }),
            valueOption("formats",
                        [settings](const std::string& value, std::string*) {
                            settings->formats = value;
                            return true;
                        }),
            flagOption("csv", [settings] { settings->csv = true; }),
    };
    // Takes the place of argv[0], so every operand index counts it. args is this function's own
    // copy, and the caller's list stays unchanged.
    args.insert(args.begin(), "program");
    parsed.result =
            uvcbridge::cmdline::parse(static_cast<int>(args.size()), args.data(), options,
                                      &parsed.error, withOperands ? &parsed.operands : nullptr);
    return parsed;
}

TEST(CommandLineTest, ValuesComeAfterTheNameOrAnEqualsSign) {
    const Parsed parsed =
            parse({"--dev-dir", "/dev", "--format=MJPG", "--csv", "--formats", "--csv"});
    ASSERT_EQ(parsed.result, ParseResult::Run) << parsed.error;
    EXPECT_EQ(parsed.settings.devDir, "/dev");
    EXPECT_EQ(parsed.settings.format, "MJPG");
    EXPECT_EQ(parsed.settings.formats, "--csv");  // a value is taken whatever it looks like
    // Set by the first --csv; the second one was used up as the value of --formats.
    EXPECT_TRUE(parsed.settings.csv);
}

TEST(CommandLineTest, RefusalsSayWhatWasWrong) {
    struct Case {
        std::vector<const char*> args;
        const char* error;
    };
    const Case cases[] = {
            // getopt_long would take these abbreviations for --dev-dir and --csv.
            {{"--dev", "/dev"}, "unknown option '--dev'"},
            {{"--dev-d=/dev"}, "unknown option '--dev-d=/dev'"},
            {{"--cs"}, "unknown option '--cs'"},
            {{"--form", "x"}, "unknown option '--form'"},
            {{"--bogus"}, "unknown option '--bogus'"},
            {{"-x"}, "unknown option '-x'"},
            {{"--csv=1"}, "unknown option '--csv=1'"},
            {{"--help=yes"}, "unknown option '--help=yes'"},
            {{"--dev-dir"}, "option '--dev-dir' needs a value"},
            {{"--csv", "--formats"}, "option '--formats' needs a value"},
            {{"--dev-dir="}, "invalid value '' for option '--dev-dir'"},
            {{"--format", "bad"}, "no such format"},
            {{"extra"}, "unexpected argument 'extra'"},
            {{"--csv", "--", "-"}, "unknown option '-'"},
            {{"--bogus", "--help"}, "unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // No operands pointer is passed here, which makes a plain word such as extra an error.
        // With the pointer, a word like that ends the options instead, as send does in
        // OperandsEndTheOptions.
        const Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.result, ParseResult::Error);
        EXPECT_EQ(parsed.error, c.error);
    }
}

TEST(CommandLineTest, HelpEndsParsingWhereItStands) {
    EXPECT_EQ(parse({"--help"}).result, ParseResult::Help);
    // The first argument that decides the outcome wins: --bogus behind --help is not reached,
    // while the reverse order is an error in the cases above.
    EXPECT_EQ(parse({"--csv", "--help", "--bogus"}).result, ParseResult::Help);
    EXPECT_EQ(parse({"--format", "--help"}).result, ParseResult::Run);  // the format's value
}

TEST(CommandLineTest, OperandsEndTheOptions) {
    Parsed parsed = parse({"--dev-dir", "/dev", "send", "--csv"}, true);
    ASSERT_EQ(parsed.result, ParseResult::Run) << parsed.error;
    // Counted from the program name: program 0, --dev-dir 1, /dev 2, send 3. The --csv behind send
    // is left to the caller.
    EXPECT_EQ(parsed.operands, 3);
    EXPECT_FALSE(parsed.settings.csv);

    parsed = parse({"--csv", "--", "--format"}, true);
    ASSERT_EQ(parsed.result, ParseResult::Run) << parsed.error;
    // The index points past the separator: program 0, --csv 1, -- 2, --format 3.
    EXPECT_EQ(parsed.operands, 3);
    EXPECT_EQ(parsed.settings.format, "");

    parsed = parse({"--csv"}, true);
    ASSERT_EQ(parsed.result, ParseResult::Run) << parsed.error;
    // Without operands the index equals argc, here program and --csv, and does not stay at -1.
    EXPECT_EQ(parsed.operands, 2);
}

}  // namespace
