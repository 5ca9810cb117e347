// The stream configuration the daemon reports, the "create-surface" command the client answers
// with, and the blob trailer.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <JsonUtils.h>
#include <camera/BlobTrailer.h>
#include <camera/StreamConfig.h>

namespace {

using namespace uvcbridge::camera;

// Shared by the parsing test and the command test, so a changed value here has to be changed in
// the expectations of both.
const char kExampleReply[] = R"({"width":640,"height":480,"v4l2-format":"NV12",)"
                             R"("fps":25.0,"buffer-count":4})";

// The example reply with one member's value replaced, or the member left out when `value` is
// null.
std::string replyWith(const std::string& member, const char* value) {
    // The values are raw JSON text, so a string carries its own quotes. This lets a caller change
    // the type as well as the value: `640.5` gives a fraction, `"\"640\""` a string in place of a
    // number.
    const std::pair<const char*, const char*> members[] = {{"width", "640"},
                                                           {"height", "480"},
                                                           {"v4l2-format", "\"NV12\""},
                                                           {"fps", "25.0"},
                                                           {"buffer-count", "4"}};
    std::string reply;
    for (const auto& [name, example] : members) {
        // Has to come before the line that appends `value`, since adding a null pointer to a
        // string is undefined.
        if (name == member && value == nullptr) continue;
        // The opening brace depends on `reply` being empty, not on the position in the table. With
        // "width" left out, "height" becomes the first member and the result is still valid JSON.
        reply += (reply.empty() ? "{\"" : ",\"") + std::string(name) +
                 "\":" + (name == member ? value : example);
    }
    return reply + "}";
}

TEST(StreamConfigTest, ParsesTheDaemonsReply) {
    std::string error;
    StreamConfig config = parseStreamConfig(kExampleReply, &error);
    ASSERT_TRUE(config.valid()) << error;
    EXPECT_EQ(config.width, 640u);
    EXPECT_EQ(config.height, 480u);
    EXPECT_EQ(config.format, "NV12");
    EXPECT_TRUE(config.isNv12());
    EXPECT_DOUBLE_EQ(config.fps, 25.0);
    EXPECT_EQ(config.bufferCount, 4u);

    // `config` is replaced as a whole, so nothing of the NV12 reply may show in the checks that
    // follow.
    config = parseStreamConfig(R"({"width":1280,"height":720,"v4l2-format":"MJPG",)"
                               R"("fps":15.000015258789062,"buffer-count":4})",
                               &error);
    ASSERT_TRUE(config.valid()) << error;
    EXPECT_TRUE(config.isMjpeg());
    // The four characters, lowest byte first: 'M' is 0x4D, 'J' 0x4A, 'P' 0x50 and 'G' 0x47.
    EXPECT_EQ(config.fourcc, 0x47504A4Du);
    // The rate is 15 + 1/65536, compared exactly: rounding it to a few decimals while parsing
    // would fail here.
    EXPECT_EQ(config.fps, 15.000015258789062);
}

TEST(StreamConfigTest, RefusesRepliesThatAreNoConfiguration) {
    struct Case {
        // Owns its text because most rows are built by `replyWith`, whose result is a temporary.
        std::string reply;
        const char* named;  // what the error must mention
    };
    // The first three rows are no JSON object at all, and the daemon's plain text must come
    // through in the error. Each other row spoils a single member of a valid reply, by absence,
    // range, sign or type, so the error can be tied to that member. "NV1" fails for having three
    // characters where a pixel format code has four.
    const Case cases[] = {
            {"no v4l2 control", "no v4l2 control"},
            {"", "did not report"},
            {"[]", "did not report"},
            {replyWith("width", nullptr), "width"},
            {replyWith("width", "0"), "width"},
            {replyWith("width", "-640"), "width"},
            {replyWith("width", "640.5"), "width"},
            {replyWith("width", "\"640\""), "width"},
            {replyWith("height", "20000"), "height"},
            {replyWith("v4l2-format", "\"NV1\""), "v4l2-format"},
            {replyWith("v4l2-format", "12"), "v4l2-format"},
            {replyWith("fps", "0"), "fps"},
            {replyWith("fps", "\"25\""), "fps"},
            {replyWith("buffer-count", "-1"), "buffer-count"},
            {replyWith("buffer-count", nullptr), "buffer-count"},
    };
    for (const Case& c : cases) {
        std::string error;
        StreamConfig config = parseStreamConfig(c.reply, &error);
        EXPECT_FALSE(config.valid()) << c.reply;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.reply << " -> " << error;
    }
}

TEST(StreamConfigTest, CreateSurfaceCommandIsCompact) {
    std::string error;
    StreamConfig config = parseStreamConfig(kExampleReply, &error);
    // Compared byte for byte, which fixes the member order, the absence of spaces and the form
    // 25.0 rather than 25. The usage comes from the second argument, and the buffer count is not
    // sent back.
    EXPECT_EQ(createSurfaceCommand(config, 3),
              R"({"create-surface":{"width":640,"height":480,"consumer-usage":3,)"
              R"("v4l2-format":"NV12","fps":25.0}})");
}

// The daemon reads the command with its JSON helpers: the int lookups, the string lookup and
// the float lookup, and takes the usage bits back unchanged.
TEST(StreamConfigTest, TheDaemonReadsTheCommandBack) {
    StreamConfig config;
    config.width = 1920;
    config.height = 1080;
    config.format = "MJPG";
    config.fourcc = V4L2_PIX_FMT_MJPEG;
    config.fps = 15.000015258789062;
    // The reader stores the usage in an int, so values with the top bit set have to arrive as
    // negative numbers: 0xFFFFFFFF as -1 and 0x80000003 as -2147483645. A command that wrote them
    // as large positive numbers would not fit that int.
    for (uint32_t usage : {0u, 0x33u, 0x80000003u, 0xFFFFFFFFu}) {
        rapidjson::Document document;
        document.Parse(createSurfaceCommand(config, usage).c_str());
        ASSERT_FALSE(document.HasParseError());
        // Starts at a failure value, so the 0 expected below must have been stored by the lookup.
        int err = -1;
        const rapidjson::Value& params =
                android::JsonUtils::getValue(err, document, "create-surface", -1);
        ASSERT_EQ(err, 0);
        int width = 0, height = 0, consumerUsage = 0;
        std::string format;
        float fps = 0;
        EXPECT_EQ(android::JsonUtils::parseValue(params, "width", width, -1), 0);
        EXPECT_EQ(android::JsonUtils::parseValue(params, "height", height, -1), 0);
        EXPECT_EQ(android::JsonUtils::parseValue(params, "consumer-usage", consumerUsage, -1), 0);
        EXPECT_EQ(android::JsonUtils::parseValue(params, "v4l2-format", format, -1), 0);
        EXPECT_EQ(android::JsonUtils::parseValue(params, "fps", fps, -1), 0);
        EXPECT_EQ(width, 1920);
        EXPECT_EQ(height, 1080);
        // Casting back to unsigned restores the original bits, whatever the sign on the way.
        EXPECT_EQ(static_cast<uint32_t>(consumerUsage), usage);
        EXPECT_EQ(format, "MJPG");
        // The command carries a double and the reader keeps a float, so the expected value is
        // narrowed the same way before comparing.
        EXPECT_EQ(fps, static_cast<float>(config.fps));
    }
}

TEST(BlobTrailerTest, TrailerEndsTheBuffer) {
    std::vector<uint8_t> blob(100, 0xEE);
    // The trailer sits at the end of the buffer, not after the JPEG: with 100 bytes it starts at
    // 100 - 8 = 92, although the JPEG is only 4 bytes long.
    ASSERT_TRUE(writeBlobTrailer(blob.data(), blob.size(), 4));
    const uint8_t trailer[8] = {0xFF, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(blob.data() + 92, trailer, 8), 0);
    // The JPEG's bytes and the gap after them must stay as the caller left them.
    EXPECT_TRUE(std::all_of(blob.begin(), blob.begin() + 92, [](uint8_t b) { return b == 0xEE; }));

    // A JPEG that fills the buffer up to the trailer still fits; the size is little endian.
    std::vector<uint8_t> large(0x10000 + 8);
    // 0x10000 is exactly the capacity, so this is the largest size accepted. Its low two bytes are
    // zero and the third is 1, which tells the byte order apart.
    ASSERT_TRUE(writeBlobTrailer(large.data(), large.size(), 0x10000));
    EXPECT_EQ(large[large.size() - 4], 0x00);
    EXPECT_EQ(large[large.size() - 3], 0x00);
    EXPECT_EQ(large[large.size() - 2], 0x01);
    EXPECT_EQ(blobJpegCapacity(large.size()), 0x10000u);
}

TEST(BlobTrailerTest, RefusesWhatDoesNotFit) {
    struct Case {
        size_t blobSize;
        uint32_t jpegSize;
    };
    // In turn: one byte more than the 92 that fit, an empty JPEG, a buffer with room for the
    // trailer alone, one smaller than the trailer, and none. For the last two, an unchecked
    // `blobSize - 8` would wrap round to a huge capacity.
    for (const Case& c : {Case{100, 93}, Case{100, 0}, Case{8, 1}, Case{7, 0}, Case{0, 0}}) {
        // The extra byte makes `data()` point at real memory even for size 0, and shows a write
        // just past the stated end.
        std::vector<uint8_t> blob(c.blobSize + 1, 0xEE);
        EXPECT_FALSE(writeBlobTrailer(blob.data(), c.blobSize, c.jpegSize))
                << c.blobSize << " " << c.jpegSize;
        // A refusal must leave the buffer alone, not half written.
        EXPECT_TRUE(std::all_of(blob.begin(), blob.end(), [](uint8_t b) { return b == 0xEE; }));
    }
    EXPECT_FALSE(writeBlobTrailer(nullptr, 100, 10));
}

}  // namespace
