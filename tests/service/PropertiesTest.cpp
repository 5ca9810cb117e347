// property_get() over a properties file, and the choice of that file.

#include <cutils/properties.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

using uvctest::TempDir;

class PropertiesTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv(PROPERTY_FILE_ENV); }
    void TearDown() override {
        property_set_file(nullptr);
        unsetenv(PROPERTY_FILE_ENV);
    }

    // The value and the returned length, checking that nothing past the buffer is written.
    struct Result {
        std::string value;
        int length;
    };
    Result get(const char* key, const char* defaultValue) {
        char buffer[PROPERTY_VALUE_MAX + 16];
        memset(buffer, '#', sizeof(buffer));
        int length = property_get(key, buffer, defaultValue);
        for (size_t i = PROPERTY_VALUE_MAX; i < sizeof(buffer); ++i) {
            EXPECT_EQ(buffer[i], '#') << "written past the value buffer at " << i;
        }
        EXPECT_NE(memchr(buffer, '\0', PROPERTY_VALUE_MAX), nullptr) << "not terminated";
        return {buffer, length};
    }

    TempDir dir;
};

TEST_F(PropertiesTest, ReadsKeyValueLines) {
    struct Case {
        const char* name;
        std::string content;
        const char* key;
        std::string expected;
    };
    const std::string longValue(200, 'v');
    const Case cases[] = {
            {"plain", "a=1\nro.vendor.product.device=farrow\nb=2\n", "ro.vendor.product.device",
             "farrow"},
            {"missing key", "a=1\n", "b", "fallback"},
            {"empty value", "a=\n", "a", "fallback"},
            {"whitespace around key and value", "  a \t=  one two \r\n", "a", "one two"},
            {"comment", "#a=1\n  # a=2\n", "a", "fallback"},
            {"later line wins", "a=1\na=2\n", "a", "2"},
            {"key is a prefix of another", "ab=1\na.b=2\n", "a", "fallback"},
            {"value holding '='", "a=b=c\n", "a", "b=c"},
            {"no final newline", "x=1\na=last", "a", "last"},
            {"line without '='", "a\na 1\n", "a", "fallback"},
            {"empty file", "", "a", "fallback"},
            {"long value is cut", "a=" + longValue + "\n", "a",
             longValue.substr(0, PROPERTY_VALUE_MAX - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        property_set_file(dir.write("system.prop", c.content).c_str());
        Result result = get(c.key, "fallback");
        EXPECT_EQ(result.value, c.expected);
        EXPECT_EQ(result.length, static_cast<int>(c.expected.size()));
    }
}

TEST_F(PropertiesTest, MissingFileGivesTheDefault) {
    property_set_file(dir.file("absent.prop").c_str());
    Result result = get("a", "fallback");
    EXPECT_EQ(result.value, "fallback");
    EXPECT_EQ(result.length, 8);
}

TEST_F(PropertiesTest, DefaultsAreCutAndNullReadsAsEmpty) {
    property_set_file(dir.file("absent.prop").c_str());
    Result none = get("a", nullptr);
    EXPECT_EQ(none.value, "");
    EXPECT_EQ(none.length, 0);

    const std::string longDefault(150, 'd');
    Result cut = get("a", longDefault.c_str());
    EXPECT_EQ(cut.value, longDefault.substr(0, PROPERTY_VALUE_MAX - 1));
    EXPECT_EQ(cut.length, PROPERTY_VALUE_MAX - 1);
}

TEST_F(PropertiesTest, TheFileIsReadAfreshEachTime) {
    std::string path = dir.write("system.prop", "a=1\n");
    property_set_file(path.c_str());
    EXPECT_EQ(get("a", "").value, "1");
    dir.write("system.prop", "a=2\n");
    EXPECT_EQ(get("a", "").value, "2");
}

TEST_F(PropertiesTest, ChosenFileBeatsTheEnvironment) {
    setenv(PROPERTY_FILE_ENV, dir.write("env.prop", "a=env\n").c_str(), 1);
    EXPECT_EQ(get("a", "").value, "env");

    property_set_file(dir.write("chosen.prop", "a=chosen\n").c_str());
    EXPECT_EQ(get("a", "").value, "chosen");

    property_set_file(nullptr);
    EXPECT_EQ(get("a", "").value, "env");
    property_set_file("");
    EXPECT_EQ(get("a", "").value, "env");
}

}  // namespace
