/*
 * Checks the JSON lookups of JsonUtils by status, by resulting value and by the exact lines
 * logged. For int, float, bool and string, a table of cases feeds one shared check, which parses
 * the document, sets the output to a sentinel, calls parseValue and compares all three results.
 * The tests at the end call getValue directly and compare addresses, since it returns a reference
 * into the document. That document must therefore outlive the references taken from it.
 */
#include <JsonUtils.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include <android/log.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <utils/Errors.h>

#include "LogCapture.h"

namespace android {
namespace {

// Leaves out the tag of a captured line, so that the tables need to give just priority and text;
// check() compares the tags on its own.
struct LogLine {
    int priority;
    std::string text;

    bool operator==(const LogLine& other) const {
        return priority == other.priority && text == other.text;
    }
};

// Lets GoogleTest print the lines of a failed comparison as text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const LogLine& line) {
    return os << "{" << line.priority << ", \"" << line.text << "\"}";
}

using LogLines = std::vector<LogLine>;

LogLine debug(const std::string& text) {
    return {ANDROID_LOG_DEBUG, text};
}
LogLine error(const std::string& text) {
    return {ANDROID_LOG_ERROR, text};
}

/* Collects the lines logged while a test runs, debug lines included. */
class LogCapture {
public:
    LogLines lines() const {
        LogLines result;
        // The qualified name is needed: inside this namespace, plain LogLine is the two-field
        // struct above.
        for (const uvctest::LogLine& line : mCapture.lines())
            result.push_back({line.priority, line.message});
        return result;
    }

    std::vector<std::string> tags() const {
        std::vector<std::string> result;
        for (const uvctest::LogLine& line : mCapture.lines()) result.push_back(line.tag);
        return result;
    }

private:
    uvctest::LogCapture mCapture;
};

/*
 * One lookup: a document, the member asked for, and what the call must
 * give. The output starts at a sentinel so that the reset is seen.
 */
template <typename T>
struct LookupCase {
    const char* label;
    const char* json;
    const char* name;
    // Negative to read the member itself, otherwise the position in the array the member holds.
    int index;
    int status;
    T value;
    // The complete expected log in order; an empty list demands that the call logs nothing.
    LogLines log;
};

template <typename T>
std::ostream& operator<<(std::ostream& os, const LookupCase<T>& c) {
    return os << c.label << ": " << c.json;
}

template <typename T>
class LookupTest : public ::testing::TestWithParam<LookupCase<T>> {
protected:
    // The sentinel must differ from what the failure cases expect in `value` when they expect a
    // reset, or an output left untouched would pass as one that was reset.
    void check(const T& sentinel) {
        const LookupCase<T>& c = this->GetParam();

        rapidjson::Document document;
        document.Parse(c.json);
        // A typing error in a table would leave the document null, which is not an object either,
        // and the case could then pass for the wrong reason as BAD_VALUE.
        ASSERT_FALSE(document.HasParseError()) << c.json;

        // Created after the parsing, so that the lookup is what runs while lines are collected.
        LogCapture capture;
        T out = sentinel;
        EXPECT_EQ(JsonUtils::parseValue(document, c.name, out, c.index), c.status);
        EXPECT_EQ(out, c.value);
        EXPECT_EQ(capture.lines(), c.log);
        for (const std::string& tag : capture.tags()) EXPECT_EQ(tag, "JsonUtils");
    }
};

template <typename T>
std::string caseName(const ::testing::TestParamInfo<LookupCase<T>>& info) {
    // GoogleTest makes this part of the test's name, so labels must be unique within a table and
    // consist of letters, digits and underscores.
    return info.param.label;
}

const std::string kNotInt = "parseValue: 'width' parameter is not of type int";
// Expected at debug priority, unlike the other messages: a member that is no array is reported as
// not found, not as a bad value.
const std::string kWidthNotArray = "getValue: 'width' parameter not found, or is not an array";
const std::string kWidthRoot = "getValue: Error: JSON root is not an object, name: width";

using IntLookup = LookupTest<int>;

TEST_P(IntLookup, GivesStatusValueAndLog) {
    check(77);
}

// The int must be written as an integer and fit 32 bits: 2147483647 passes, while 2147483648,
// 640.0 and 3e1 give BAD_VALUE and reset the output to 0. Names match in full and by case, a NUL
// inside a key counts as part of it, and the first of two equal keys wins. With [10,20,30], index
// 2 gives 30 and index 3 gives BAD_INDEX. A missing member logs nothing, with or without an index,
// but indexing into a number logs a debug line.
INSTANTIATE_TEST_SUITE_P(
        JsonUtils, IntLookup,
        ::testing::ValuesIn(std::vector<LookupCase<int>>{
                {"Integer", R"({"width":640})", "width", -1, OK, 640, {}},
                {"Negative", R"({"width":-3})", "width", -1, OK, -3, {}},
                {"Int32Max", R"({"width":2147483647})", "width", -1, OK, INT_MAX, {}},
                {"Int32Min", R"({"width":-2147483648})", "width", -1, OK, INT_MIN, {}},
                {"AboveInt32",
                 R"({"width":2147483648})",
                 "width",
                 -1,
                 BAD_VALUE,
                 0,
                 {error(kNotInt)}},
                {"BelowInt32",
                 R"({"width":-2147483649})",
                 "width",
                 -1,
                 BAD_VALUE,
                 0,
                 {error(kNotInt)}},
                {"ThreeThousandMillion",
                 R"({"width":3000000000})",
                 "width",
                 -1,
                 BAD_VALUE,
                 0,
                 {error(kNotInt)}},
                {"Fraction", R"({"width":640.0})", "width", -1, BAD_VALUE, 0, {error(kNotInt)}},
                {"Exponent", R"({"width":3e1})", "width", -1, BAD_VALUE, 0, {error(kNotInt)}},
                {"DigitString", R"({"width":"640"})", "width", -1, BAD_VALUE, 0, {error(kNotInt)}},
                {"Bool", R"({"width":true})", "width", -1, BAD_VALUE, 0, {error(kNotInt)}},
                {"EmptyObject", R"({})", "width", -1, NAME_NOT_FOUND, 0, {}},
                {"OtherCase", R"({"Width":640})", "width", -1, NAME_NOT_FOUND, 0, {}},
                {"LongerName", R"({"widths":640})", "width", -1, NAME_NOT_FOUND, 0, {}},
                {"NameWithNul", R"({"width\u0000":5,"width":6})", "width", -1, OK, 6, {}},
                {"FirstDuplicateWins", R"({"width":1,"width":2})", "width", -1, OK, 1, {}},
                {"Element", R"({"width":[10,20,30]})", "width", 2, OK, 30, {}},
                {"ElementPastEnd",
                 R"({"width":[10,20,30]})",
                 "width",
                 3,
                 BAD_INDEX,
                 0,
                 {error("getValue: 'width' array insufficient size=3, index=3")}},
                {"ElementOfEmptyArray",
                 R"({"width":[]})",
                 "width",
                 0,
                 BAD_INDEX,
                 0,
                 {error("getValue: 'width' array insufficient size=0, index=0")}},
                {"ElementOfMissing", R"({})", "width", 0, NAME_NOT_FOUND, 0, {}},
                {"ElementOfNumber",
                 R"({"width":640})",
                 "width",
                 0,
                 NAME_NOT_FOUND,
                 0,
                 {debug(kWidthNotArray)}},
                {"AnyNegativeIndex", R"({"width":640})", "width", -7, OK, 640, {}},
                {"WholeArray", R"({"width":[640]})", "width", -1, BAD_VALUE, 0, {error(kNotInt)}},
                {"RootArray", R"([640])", "width", -1, BAD_VALUE, 0, {error(kWidthRoot)}},
                {"RootNumber", R"(7)", "width", -1, BAD_VALUE, 0, {error(kWidthRoot)}},
        }),
        caseName<int>);

// The message quotes the output after its reset; if the sentinel 77 were still in place, the text
// would read 77.000000.
const std::string kFpsNotNumber = "parseValue: fps=0.000000 (real Value)";

using FloatLookup = LookupTest<float>;

TEST_P(FloatLookup, GivesStatusValueAndLog) {
    check(77.0f);
}

// Here any JSON number will do, integers of 64 bits included, and the result is rounded to the
// nearest float: 18446744073709551615 becomes 2 to the power of 64, and 29.97 is compared with the
// double 29.97 narrowed in the same way. Strings, booleans and null are not converted; they reset
// the output to 0 and give BAD_VALUE.
INSTANTIATE_TEST_SUITE_P(
        JsonUtils, FloatLookup,
        ::testing::ValuesIn(std::vector<LookupCase<float>>{
                {"Fraction", R"({"fps":29.97})", "fps", -1, OK, static_cast<float>(29.97), {}},
                {"Integer", R"({"fps":30})", "fps", -1, OK, 30.0f, {}},
                {"Negative", R"({"fps":-5})", "fps", -1, OK, -5.0f, {}},
                {"Exponent", R"({"fps":3e1})", "fps", -1, OK, 30.0f, {}},
                {"Unsigned32", R"({"fps":3000000000})", "fps", -1, OK, 3.0e9f, {}},
                {"Unsigned64",
                 R"({"fps":18446744073709551615})",
                 "fps",
                 -1,
                 OK,
                 static_cast<float>(18446744073709551615.0),
                 {}},
                {"Signed64",
                 R"({"fps":-9223372036854775808})",
                 "fps",
                 -1,
                 OK,
                 -9223372036854775808.0f,
                 {}},
                {"DigitString",
                 R"({"fps":"30"})",
                 "fps",
                 -1,
                 BAD_VALUE,
                 0.0f,
                 {error(kFpsNotNumber)}},
                {"Bool", R"({"fps":true})", "fps", -1, BAD_VALUE, 0.0f, {error(kFpsNotNumber)}},
                {"Null", R"({"fps":null})", "fps", -1, BAD_VALUE, 0.0f, {error(kFpsNotNumber)}},
                {"EmptyObject", R"({})", "fps", -1, NAME_NOT_FOUND, 0.0f, {}},
                {"Element", R"({"fps":[1.5,2.5]})", "fps", 1, OK, 2.5f, {}},
                {"RootArray",
                 R"([1.5])",
                 "fps",
                 -1,
                 BAD_VALUE,
                 0.0f,
                 {error("getValue: Error: JSON root is not an object, name: fps")}},
        }),
        caseName<float>);

const std::string kNotBool = "parseValue: 'stream-suspend' parameter is not of type bool";

using BoolLookup = LookupTest<bool>;

TEST_P(BoolLookup, GivesStatusValueAndLog) {
    // Failures are expected to give false, so starting from true is what makes their reset
    // visible.
    check(true);
}

// Neither the number 1 nor the string "true" counts as a boolean. Index 1 of [false,true] gives
// true, which shows that the element asked for is read and not the first one.
INSTANTIATE_TEST_SUITE_P(
        JsonUtils, BoolLookup,
        ::testing::ValuesIn(std::vector<LookupCase<bool>>{
                {"True", R"({"stream-suspend":true})", "stream-suspend", -1, OK, true, {}},
                {"False", R"({"stream-suspend":false})", "stream-suspend", -1, OK, false, {}},
                {"Number",
                 R"({"stream-suspend":1})",
                 "stream-suspend",
                 -1,
                 BAD_VALUE,
                 false,
                 {error(kNotBool)}},
                {"String",
                 R"({"stream-suspend":"true"})",
                 "stream-suspend",
                 -1,
                 BAD_VALUE,
                 false,
                 {error(kNotBool)}},
                {"EmptyObject", R"({})", "stream-suspend", -1, NAME_NOT_FOUND, false, {}},
                {"Element",
                 R"({"stream-suspend":[false,true]})",
                 "stream-suspend",
                 1,
                 OK,
                 true,
                 {}},
        }),
        caseName<bool>);

const std::string kNotString = "parseValue: 'name' parameter is not of type String";
const std::string kUnchanged = "unchanged";

using StringLookup = LookupTest<std::string>;

TEST_P(StringLookup, GivesStatusValueAndLog) {
    // Unlike the other types, a failed string lookup is expected to leave the output alone, so the
    // failure cases have the sentinel itself as their value.
    check(kUnchanged);
}

INSTANTIATE_TEST_SUITE_P(
        JsonUtils, StringLookup,
        ::testing::ValuesIn(std::vector<LookupCase<std::string>>{
                {"Text", R"({"name":"abc"})", "name", -1, OK, "abc", {}},
                {"Empty", R"({"name":""})", "name", -1, OK, "", {}},
                {"EmbeddedNul",
                 R"({"name":"a\u0000b"})",
                 "name",
                 -1,
                 OK,
                 std::string("a\0b", 3),
                 {}},
                {"Number", R"({"name":5})", "name", -1, BAD_VALUE, kUnchanged, {error(kNotString)}},
                {"EmptyObject", R"({})", "name", -1, NAME_NOT_FOUND, kUnchanged, {}},
                {"Element", R"({"name":["x","y"]})", "name", 1, OK, "y", {}},
                {"ElementPastEnd",
                 R"({"name":["x"]})",
                 "name",
                 1,
                 BAD_INDEX,
                 kUnchanged,
                 {error("getValue: 'name' array insufficient size=1, index=1")}},
                {"RootArray",
                 R"(["x"])",
                 "name",
                 -1,
                 BAD_VALUE,
                 kUnchanged,
                 {error("getValue: Error: JSON root is not an object, name: name")}},
        }),
        caseName<std::string>);

// The member asked for is the second one and holds an object, so neither its position nor its type
// may matter to the lookup.
TEST(JsonUtilsGetValue, NegativeIndexGivesTheMemberOfAnyType) {
    rapidjson::Document document;
    document.Parse(R"({"get-stream-config":{},"create-surface":{"width":1}})");
    ASSERT_FALSE(document.HasParseError());

    // 123 is none of the statuses, so an err that was not written would show.
    int err = 123;
    const JsonUtils::Value& found = JsonUtils::getValue(err, document, "create-surface", -1);
    EXPECT_EQ(err, OK);
    // Equal addresses prove that the reference leads into the document and not to a copy.
    EXPECT_EQ(&found, &document["create-surface"]);
}

TEST(JsonUtilsGetValue, ReportsEveryStatusInErr) {
    rapidjson::Document document;
    document.Parse(R"({"list":[1]})");
    ASSERT_FALSE(document.HasParseError());

    LogCapture capture;
    // Set just once: each call has to overwrite the status of the one before, and the last has to
    // put OK in place of BAD_INDEX.
    int err = 123;
    JsonUtils::getValue(err, document, "missing", -1);
    EXPECT_EQ(err, NAME_NOT_FOUND);
    JsonUtils::getValue(err, document, "list", 1);
    EXPECT_EQ(err, BAD_INDEX);
    const JsonUtils::Value& element = JsonUtils::getValue(err, document, "list", 0);
    EXPECT_EQ(err, OK);
    EXPECT_EQ(&element, &document["list"][0]);
}

TEST(JsonUtilsGetValue, NonObjectGivesItselfBack) {
    rapidjson::Document document;
    document.Parse(R"({"create-surface":5})");
    ASSERT_FALSE(document.HasParseError());
    // A number nested in a valid document; the log still calls it the JSON root, because the
    // message means the value handed to getValue.
    const JsonUtils::Value& params = document["create-surface"];

    LogCapture capture;
    int err = 123;
    const JsonUtils::Value& found = JsonUtils::getValue(err, params, "width", -1);
    EXPECT_EQ(err, BAD_VALUE);
    // With no member to refer to, the reference returned is the argument itself, so the caller
    // still holds a valid value and must look at err to notice the failure.
    EXPECT_EQ(&found, &params);
    EXPECT_EQ(capture.lines(), LogLines{error(kWidthRoot)});
}

} /* namespace */
} /* namespace android */
