// Reading the UVC function's formats and frames from a configfs tree.

#include "UvcConfig.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfigfsTree.h"
#include "LogCapture.h"

namespace {

// The selection fields as a test reads them, with no other thread about: the analysis cannot
// tell, so these say it.
int32_t activeSlotOf(const android::UvcConfig& config) NO_THREAD_SAFETY_ANALYSIS {
    return config.activeSlot;
}
[[maybe_unused]] uint32_t frameIntervalOf(const android::UvcConfig& config,
                                          int slot) NO_THREAD_SAFETY_ANALYSIS {
    return config.frameInterval[slot];
}

using android::uvc_function_config_format;
using android::UvcConfig;
using testing::ElementsAre;
using testing::ElementsAreArray;
using uvctest::ConfigfsTree;
using uvctest::FrameSpec;
using uvctest::FunctionSpec;
using uvctest::LogCapture;
using uvctest::UncompressedSpec;

constexpr uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kNv12 = V4L2_PIX_FMT_NV12;
constexpr uint32_t kMjpg = V4L2_PIX_FMT_MJPEG;
constexpr char kTag[] = "UVC-Config";

using Size = std::pair<uint32_t, uint32_t>;

// The defaults suit tests that care about sizes alone: one interval, and no name of their own.
FrameSpec frame(uint32_t width, uint32_t height, std::vector<uint32_t> intervals = {666666},
                std::string name = {}) {
    return {width, height, std::move(intervals), std::move(name)};
}

// One YUY2 format at 16 bits per pixel. It leaves linked at its default, unlike layout further
// down, which sets it to test the kernel's numbering.
FunctionSpec yuyvWith(std::vector<FrameSpec> frames) {
    FunctionSpec spec;
    spec.uncompressed = UncompressedSpec{"YUY2", 16, std::move(frames)};
    return spec;
}

// Reduces a format to its frame sizes in stored order, so one matcher checks content and order
// together.
std::vector<Size> sizes(const uvc_function_config_format& format) {
    std::vector<Size> result;
    for (const auto& f : format.frames) result.emplace_back(f.width, f.height);
    return result;
}

// The log lines of this class that contain part.
std::vector<std::string> linesWith(const LogCapture& log, const std::string& part) {
    std::vector<std::string> lines;
    for (const std::string& line : log.messages(kTag)) {
        if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The path is relative to the function directory, as writeFile and removeFile take it. An
// attribute starting with "../" reaches the format's own files.
std::string uncompressedFile(const FrameSpec& f, const std::string& attribute) {
    return ConfigfsTree::uncompressedDir() + "/" + ConfigfsTree::frameDirName(f) + "/" + attribute;
}

TEST(UvcConfigRead, ReadsFunctionAttributes) {
    FunctionSpec spec = uvctest::yuyvUvc15Function();
    // Three values that differ from each other, so attributes read into the wrong field are
    // noticed.
    spec.maxPacket = 3072;
    spec.interval = 4;
    spec.maxBurst = 2;
    ConfigfsTree tree(spec);
    UvcConfig config(tree.functionDir());

    EXPECT_EQ(config.streamingInterval, 4u);
    EXPECT_EQ(config.streamingMaxBurst, 2u);
    EXPECT_EQ(config.streamingMaxPacket, 3072u);
    // 336 is 0x0150, the binary-coded form of version 1.5, here read from decimal text.
    EXPECT_EQ(config.bcdUVC, 336u);
    // No selector has been set yet, and 0 is neither probe nor commit; the probe slot is active
    // until one arrives.
    EXPECT_EQ(config.controlSelector, 0);
    EXPECT_EQ(activeSlotOf(config), 0);
    EXPECT_EQ(frameIntervalOf(config, 0), 666666u);
    // Both slots start with a usable interval, so a commit read before any negotiation is not 0.
    EXPECT_EQ(frameIntervalOf(config, 1), 666666u);
}

TEST(UvcConfigRead, ReadsFrameWithIntervalsInFileOrder) {
    // The intervals are in neither rising nor falling order, so sorting them either way would fail
    // the check.
    ConfigfsTree tree(yuyvWith({frame(640, 480, {1000000, 333333, 666666})}));
    UvcConfig config(tree.functionDir());

    ASSERT_EQ(config.formats.size(), 1u);
    const uvc_function_config_format& format = config.formats[0];
    EXPECT_EQ(format.fourcc, kYuyv);
    // 16 bits divided by 8.
    EXPECT_FLOAT_EQ(format.bytes_per_pixel, 2.0f);
    ASSERT_EQ(format.frames.size(), 1u);
    EXPECT_EQ(format.frames[0].width, 640u);
    EXPECT_EQ(format.frames[0].height, 480u);
    EXPECT_THAT(format.frames[0].intervals, ElementsAre(1000000u, 333333u, 666666u));
}

TEST(UvcConfigRead, OrdersFramesByAreaWhateverTheCreationOrder) {
    // Each frame carries an interval of its own, which serves as a mark to follow it through the
    // sorting.
    std::vector<FrameSpec> frames = {frame(320, 240, {1}, "a"), frame(640, 480, {2}, "b"),
                                     frame(800, 600, {3}, "c")};
    // next_permutation visits every order only when it starts from the lowest under this
    // comparison. The names a, b and c start sorted, so the loop runs 3 * 2 * 1 = 6 times.
    auto byName = [](const FrameSpec& l, const FrameSpec& r) { return l.name < r.name; };
    do {
        ConfigfsTree tree(yuyvWith(frames));
        UvcConfig config(tree.functionDir());
        ASSERT_EQ(config.formats.size(), 1u);
        EXPECT_THAT(sizes(config.formats[0]),
                    ElementsAre(Size{320, 240}, Size{640, 480}, Size{800, 600}));
        // Each frame keeps its own intervals while it moves.
        EXPECT_THAT(config.formats[0].frames[2].intervals, ElementsAre(3u));
    } while (std::next_permutation(frames.begin(), frames.end(), byName));
}

TEST(UvcConfigRead, EqualAreasKeepTheListingOrder) {
    // p, q and r all cover 307200 pixels: 640 * 480, 480 * 640 and 960 * 320. s is smaller and t
    // larger, so their places are fixed at the two ends.
    const std::vector<FrameSpec> frames = {frame(640, 480, {1}, "p"), frame(480, 640, {2}, "q"),
                                           frame(960, 320, {3}, "r"), frame(320, 240, {4}, "s"),
                                           frame(1280, 720, {5}, "t")};
    ConfigfsTree tree(yuyvWith(frames));
    UvcConfig config(tree.functionDir());

    std::vector<Size> expected = {{320, 240}};
    // The order in which a directory lists its entries belongs to the file system, so the expected
    // order of the equal frames is taken from a listing of the same tree rather than written down.
    for (const std::string& name : tree.listDirs(ConfigfsTree::uncompressedDir())) {
        auto f = std::find_if(frames.begin(), frames.end(),
                              [&](const FrameSpec& s) { return s.name == name; });
        if (f->width * f->height == 640 * 480) expected.emplace_back(f->width, f->height);
    }
    expected.emplace_back(1280, 720);
    ASSERT_EQ(config.formats.size(), 1u);
    EXPECT_THAT(sizes(config.formats[0]), ElementsAreArray(expected));
}

// One attribute of one frame that is made unusable, either by new content or by removal.
struct BrokenFrameCase {
    const char* what;
    const char* attribute;
    std::optional<std::string> content;  // nullopt removes the file
};

void PrintTo(const BrokenFrameCase& c, std::ostream* os) {
    *os << c.what;
}

class UvcConfigBrokenFrame : public testing::TestWithParam<BrokenFrameCase> {};

TEST_P(UvcConfigBrokenFrame, IsDroppedAndItsNeighboursStay) {
    const FrameSpec broken = frame(640, 480);
    // The broken frame lies between its neighbours in area, so dropping it must close the gap
    // without disturbing either side.
    FunctionSpec spec = yuyvWith({frame(320, 240), broken, frame(1280, 720)});
    spec.mjpeg = uvctest::standardFrames();  // no format directory missing: no log expected
    ConfigfsTree tree(spec);
    const std::string file = uncompressedFile(broken, GetParam().attribute);
    if (GetParam().content) {
        tree.writeFile(file, *GetParam().content);
    } else {
        tree.removeFile(file);
    }
    // Must exist before the configuration, since the constructor does the reading and the logging.
    LogCapture log;
    UvcConfig config(tree.functionDir());

    ASSERT_EQ(config.formats.size(), 2u);
    EXPECT_THAT(sizes(config.formats[0]), ElementsAre(Size{320, 240}, Size{1280, 720}));
    // A broken frame is dropped silently, unlike an attribute that is no regular file, which the
    // next suite expects to be logged.
    EXPECT_THAT(log.messages(kTag), testing::IsEmpty());
}

// Missing, empty and unreadable text all end the same way. A width of 0 and a negative height drop
// the frame as well, so a frame that stays has a real size and at least one interval.
INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigBrokenFrame,
        testing::Values(BrokenFrameCase{"EmptyIntervals", "dwFrameInterval", ""},
                        BrokenFrameCase{"NoIntervals", "dwFrameInterval", std::nullopt},
                        BrokenFrameCase{"OnlyNonNumericIntervals", "dwFrameInterval", "fast\n\n"},
                        BrokenFrameCase{"NoWidth", "wWidth", std::nullopt},
                        BrokenFrameCase{"NoHeight", "wHeight", std::nullopt},
                        BrokenFrameCase{"ZeroWidth", "wWidth", "0\n"},
                        BrokenFrameCase{"NonNumericWidth", "wWidth", "wide\n"},
                        BrokenFrameCase{"NegativeHeight", "wHeight", "-480\n"}),
        [](const testing::TestParamInfo<BrokenFrameCase>& info) { return info.param.what; });

// Something other than an attribute under an attribute's name: a hand-made tree may hold
// anything. None is read: the frame or format it belongs to is left out, with one line.
enum class NotAnAttribute { Fifo, DevZero, Directory, Oversized };

// What to put in place of an attribute, and which uncompressed frames must be left afterwards.
struct NotAnAttributeCase {
    const char* what;
    const char* attribute;  // in the 640x480 frame's directory, or in the format's with "../"
    NotAnAttribute kind;
    std::vector<Size> expectedYuyvFrames;  // empty: the uncompressed format is left out
};

void PrintTo(const NotAnAttributeCase& c, std::ostream* os) {
    *os << c.what;
}

class UvcConfigNotAnAttribute : public testing::TestWithParam<NotAnAttributeCase> {};

TEST_P(UvcConfigNotAnAttribute, LeavesItsFrameOrFormatOutWithOneLine) {
    const FrameSpec broken = frame(640, 480);
    FunctionSpec spec = yuyvWith({frame(320, 240), broken});
    spec.mjpeg = uvctest::standardFrames();
    ConfigfsTree tree(spec);
    const std::string file = tree.path(uncompressedFile(broken, GetParam().attribute));
    // The real attribute has to go first: mkfifo, create_symlink and create_directory cannot
    // replace an existing file.
    std::filesystem::remove(file);
    switch (GetParam().kind) {
        case NotAnAttribute::Fifo:
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            break;
        // Reached through a symbolic link and without an end, so a reader that went on to the end
        // of the file would never finish.
        case NotAnAttribute::DevZero:
            std::filesystem::create_symlink("/dev/zero", file);
            break;
        case NotAnAttribute::Directory:
            std::filesystem::create_directory(file);
            break;
        // A configfs text attribute fits in one memory page, commonly 4096 bytes, and 5001 bytes
        // are more than that.
        case NotAnAttribute::Oversized:
            tree.writeFile(uncompressedFile(broken, GetParam().attribute),
                           std::string(5000, '1') + "\n");
            break;
    }
    LogCapture log;
    // A FIFO nobody writes to would block the reader for good: the test waits for it, bounded.
    auto reading = std::async(std::launch::async,
                              [&] { return std::make_unique<UvcConfig>(tree.functionDir()); });
    const auto start = std::chrono::steady_clock::now();
    // Thirty seconds leave room for a slow machine. The limit turns a hang into a failure that
    // names the path.
    if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Unblocks the reader so that the test can end.
        int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);
        // With its only writer gone the FIFO reports its end, and the blocked reader returns. That
        // has to happen before the test leaves, because the future of std::async waits for its
        // task when it is destroyed.
        close(writer);
        FAIL() << "reading the tree blocked on " << file;
    }
    // Hands over the finished configuration, and would rethrow here whatever the constructor threw
    // on the other thread.
    std::unique_ptr<UvcConfig> config = reading.get();
    printf("read in %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count()));

    const auto& expected = GetParam().expectedYuyvFrames;
    // An empty expectation means that the uncompressed format is gone altogether and MJPEG stands
    // alone; otherwise both formats remain.
    ASSERT_EQ(config->formats.size(), expected.empty() ? 1u : 2u);
    if (!expected.empty()) {
        EXPECT_THAT(sizes(config->formats[0]), ElementsAreArray(expected));
    }
    // MJPEG is the last format in both outcomes and must come through untouched.
    EXPECT_EQ(config->formats.back().fourcc, kMjpg);
    // The path is normalised because cases with "../" build it through the frame's directory,
    // while the log names the attribute's own place. ElementsAre with one matcher also demands
    // that there is just one such line.
    EXPECT_THAT(linesWith(log, "is not an attribute"),
                ElementsAre(testing::StartsWith(
                        std::filesystem::path(file).lexically_normal().string())));
}

// A bad interval list or width costs only the 640x480 frame, which leaves 320x240. A bad GUID or
// format index costs the whole uncompressed format, hence the empty lists.
INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigNotAnAttribute,
        testing::Values(
                NotAnAttributeCase{
                        "FifoIntervals", "dwFrameInterval", NotAnAttribute::Fifo, {{320, 240}}},
                NotAnAttributeCase{"DevZeroIntervals",
                                   "dwFrameInterval",
                                   NotAnAttribute::DevZero,
                                   {{320, 240}}},
                NotAnAttributeCase{
                        "DirectoryWidth", "wWidth", NotAnAttribute::Directory, {{320, 240}}},
                NotAnAttributeCase{"OversizedIntervals",
                                   "dwFrameInterval",
                                   NotAnAttribute::Oversized,
                                   {{320, 240}}},
                NotAnAttributeCase{"FifoGuid", "../guidFormat", NotAnAttribute::Fifo, {}},
                NotAnAttributeCase{
                        "DevZeroFormatIndex", "../bFormatIndex", NotAnAttribute::DevZero, {}}),
        [](const testing::TestParamInfo<NotAnAttributeCase>& info) { return info.param.what; });

// The area is a 32-bit product: 65536 x 65536 wraps to 0 and is dropped like an empty frame.
TEST(UvcConfigRead, DropsFrameWhoseAreaWrapsTo32BitZero) {
    // 65536 * 65536 is 2 to the power of 32, whose low 32 bits are all 0. The ordinary frame
    // beside it keeps the format alive.
    ConfigfsTree tree(yuyvWith({frame(320, 240), frame(65536, 65536)}));
    UvcConfig config(tree.functionDir());
    ASSERT_EQ(config.formats.size(), 1u);
    EXPECT_THAT(sizes(config.formats[0]), ElementsAre(Size{320, 240}));
}

// The raw text of dwFrameInterval and the numbers that must come out of it, in order.
struct IntervalsCase {
    const char* what;
    std::string content;
    std::vector<uint32_t> expected;
};

void PrintTo(const IntervalsCase& c, std::ostream* os) {
    *os << c.what;
}

class UvcConfigIntervals : public testing::TestWithParam<IntervalsCase> {};

TEST_P(UvcConfigIntervals, ParsesEachLine) {
    const FrameSpec f = frame(640, 480);
    ConfigfsTree tree(yuyvWith({f}));
    // Replaces the list that the tree wrote itself, since a case needs control over line ends and
    // blank lines.
    tree.writeFile(uncompressedFile(f, "dwFrameInterval"), GetParam().content);
    UvcConfig config(tree.functionDir());

    ASSERT_EQ(config.formats.size(), 1u);
    ASSERT_EQ(config.formats[0].frames.size(), 1u);
    EXPECT_EQ(config.formats[0].frames[0].intervals, GetParam().expected);
}

// A line counts by the number it starts with, so "333333 fps" gives 333333, while a line with no
// number is skipped and does not end the list. A written 0 is a number and stays. 4294967297 is 2
// to the power of 32 plus 1, and its low 32 bits are 1.
INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigIntervals,
        testing::Values(
                IntervalsCase{"EachLineEndingInNewline", "666666\n1000000\n", {666666, 1000000}},
                IntervalsCase{"LastLineWithoutNewline", "666666\n1000000", {666666, 1000000}},
                IntervalsCase{"SingleValueWithoutNewline", "333333", {333333}},
                IntervalsCase{"LeadingWhiteSpace", "  333333\n", {333333}},
                IntervalsCase{"TrailingText", "333333 fps\n", {333333}},
                IntervalsCase{"BlankLineSkipped", "666666\n\n1000000\n", {666666, 1000000}},
                IntervalsCase{
                        "NonNumericLineSkipped", "666666\nfast\n1000000\n", {666666, 1000000}},
                IntervalsCase{"ZeroKept", "0\n", {0}},
                IntervalsCase{"TruncatedTo32Bits", "4294967297\n", {1}}),
        [](const testing::TestParamInfo<IntervalsCase>& info) { return info.param.what; });

// One function attribute, the text to give it and the field in which the result must appear.
struct AttributeCase {
    const char* what;
    const char* attribute;
    std::optional<std::string> content;  // nullopt removes the file
    // A pointer to member, so one test body can check whichever field a case names.
    uint32_t UvcConfig::*field;
    uint32_t expected;
};

void PrintTo(const AttributeCase& c, std::ostream* os) {
    *os << c.what;
}

class UvcConfigAttribute : public testing::TestWithParam<AttributeCase> {};

TEST_P(UvcConfigAttribute, ReadsAsDecimalOrZero) {
    ConfigfsTree tree(uvctest::yuyvFunction());
    // Paths here are relative to the function directory, which lets the cases reach streaming and
    // control attributes alike.
    if (GetParam().content) {
        tree.writeFile(GetParam().attribute, *GetParam().content);
    } else {
        tree.removeFile(GetParam().attribute);
    }
    UvcConfig config(tree.functionDir());

    EXPECT_EQ(config.*GetParam().field, GetParam().expected);
    // A bad attribute stops nothing else.
    ASSERT_EQ(config.formats.size(), 1u);
    // Both frames of the function must still be there, so a bad number in a function attribute
    // does not stop the formats from being read.
    EXPECT_EQ(config.formats[0].frames.size(), 2u);
}

// Text that is no decimal number gives 0, as does a negative one, which does not wrap to a huge
// value. 4294967299 is 2 to the power of 32 plus 3, so 3 remains in 32 bits. "0x0150" is read as
// decimal: the digits stop at the x, which leaves 0.
INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigAttribute,
        testing::Values(AttributeCase{"MaxPacketMissing", "streaming_maxpacket", std::nullopt,
                                      &UvcConfig::streamingMaxPacket, 0},
                        AttributeCase{"MaxPacketNotANumber", "streaming_maxpacket", "big\n",
                                      &UvcConfig::streamingMaxPacket, 0},
                        AttributeCase{"MaxPacketNegative", "streaming_maxpacket", "-1\n",
                                      &UvcConfig::streamingMaxPacket, 0},
                        AttributeCase{"MaxPacketSpacedWithoutNewline", "streaming_maxpacket",
                                      " 3072", &UvcConfig::streamingMaxPacket, 3072},
                        AttributeCase{"IntervalTruncatedTo32Bits", "streaming_interval",
                                      "4294967299\n", &UvcConfig::streamingInterval, 3},
                        AttributeCase{"MaxBurstMissing", "streaming_maxburst", std::nullopt,
                                      &UvcConfig::streamingMaxBurst, 0},
                        AttributeCase{"BcdUvcMissing", "control/header/h/bcdUVC", std::nullopt,
                                      &UvcConfig::bcdUVC, 0},
                        AttributeCase{"BcdUvcInHexIsNotDecimal", "control/header/h/bcdUVC",
                                      "0x0150\n", &UvcConfig::bcdUVC, 0}),
        [](const testing::TestParamInfo<AttributeCase>& info) { return info.param.what; });

// The bytes of guidFormat and the pixel format that must be chosen for them.
struct GuidCase {
    const char* what;
    std::optional<std::string> guid;  // nullopt removes guidFormat
    uint32_t expected;                // 0: not recognised
};

void PrintTo(const GuidCase& c, std::ostream* os) {
    *os << c.what;
}

class UvcConfigGuid : public testing::TestWithParam<GuidCase> {};

TEST_P(UvcConfigGuid, ChoosesTheFourcc) {
    ConfigfsTree tree(uvctest::yuyvFunction());
    const std::string file = ConfigfsTree::uncompressedDir() + "/guidFormat";
    if (GetParam().guid) {
        tree.writeFile(file, *GetParam().guid);
    } else {
        tree.removeFile(file);
    }
    LogCapture log;
    UvcConfig config(tree.functionDir());

    if (GetParam().expected == 0) {
        // The uncompressed format is the only one in this tree, so refusing its GUID leaves the
        // list empty.
        EXPECT_TRUE(config.formats.empty());
        // Going through c_str cuts the text at its first NUL byte, as the log line does with a
        // GUID that has binary bytes after its letters.
        const std::string shown = GetParam().guid ? GetParam().guid->c_str() : "";
        EXPECT_THAT(linesWith(log, "Unknown format"), ElementsAre("Unknown format found " + shown));
    } else {
        ASSERT_EQ(config.formats.size(), 1u);
        EXPECT_EQ(config.formats[0].fourcc, GetParam().expected);
        EXPECT_THAT(linesWith(log, "Unknown format"), testing::IsEmpty());
    }
}

// The letters are looked for among the bytes and not just at the front: NV12 is found after four
// NUL bytes, and it wins where YUY2 stands before it. Content shorter than four bytes cannot match
// and is refused like an unknown GUID.
INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigGuid,
        testing::Values(GuidCase{"Yuy2", uvctest::guidBytes("YUY2"), kYuyv},
                        GuidCase{"Nv12", uvctest::guidBytes("NV12"), kNv12},
                        GuidCase{"BothSpellOutsGiveNv12",
                                 "YUY2NV12" + uvctest::guidBytes("").substr(8), kNv12},
                        GuidCase{"Nv12AfterNulBytes", std::string("\0\0\0\0NV12", 8), kNv12},
                        GuidCase{"Unknown", uvctest::guidBytes("I420"), 0},
                        GuidCase{"ShorterThanFourBytes", std::string("NV1"), 0},
                        GuidCase{"Empty", std::string(), 0}, GuidCase{"Missing", std::nullopt, 0}),
        [](const testing::TestParamInfo<GuidCase>& info) { return info.param.what; });

// The text of bBitsPerPixel and the bytes per pixel it must give.
struct BitsCase {
    const char* what;
    std::string content;
    float expected;
};

void PrintTo(const BitsCase& c, std::ostream* os) {
    *os << c.what;
}

class UvcConfigBitsPerPixel : public testing::TestWithParam<BitsCase> {};

TEST_P(UvcConfigBitsPerPixel, GivesBytesPerPixel) {
    ConfigfsTree tree(uvctest::nv12Function());
    tree.writeFile(ConfigfsTree::uncompressedDir() + "/bBitsPerPixel", GetParam().content);
    UvcConfig config(tree.functionDir());
    // The format is kept even when the text gives 0, so a bad value here affects the frame size
    // and not whether the format is offered.
    ASSERT_EQ(config.formats.size(), 1u);
    EXPECT_FLOAT_EQ(config.formats[0].bytes_per_pixel, GetParam().expected);
}

// The value is divided by 8 without rounding, so 12 bits give 1.5 bytes. Empty text and words
// count as 0 bits.
INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigBitsPerPixel,
        testing::Values(BitsCase{"Sixteen", "16\n", 2.0f}, BitsCase{"Twelve", "12\n", 1.5f},
                        BitsCase{"TwentyFour", "24", 3.0f}, BitsCase{"Empty", "", 0.0f},
                        BitsCase{"NotANumber", "many\n", 0.0f}),
        [](const testing::TestParamInfo<BitsCase>& info) { return info.param.what; });

TEST(UvcConfigRead, UncompressedComesBeforeMjpeg) {
    ConfigfsTree tree(uvctest::yuyvAndMjpegFunction());
    UvcConfig config(tree.functionDir());

    ASSERT_EQ(config.formats.size(), 2u);
    EXPECT_EQ(config.formats[0].fourcc, kYuyv);
    EXPECT_EQ(config.formats[1].fourcc, kMjpg);
    // MJPEG has no bits attribute to go by; a fixed 1.0 makes the maximum frame size equal to
    // width times height.
    EXPECT_FLOAT_EQ(config.formats[1].bytes_per_pixel, 1.0f);
    EXPECT_THAT(sizes(config.formats[1]), ElementsAre(Size{640, 480}, Size{1280, 720}));
}

// A format directory without frames is left out before its GUID is looked at: an unknown GUID
// there logs nothing.
TEST(UvcConfigRead, MjpegAloneIsFormatOneAndTheEmptyUncompressedIsNotRead) {
    FunctionSpec spec = uvctest::mjpegFunction();
    // A GUID that is not recognised and an odd bit count, but no frames: reading either value
    // would show up as a log line or an extra format.
    spec.uncompressed = UncompressedSpec{"I420", 99, {}};
    ConfigfsTree tree(spec);
    LogCapture log;
    UvcConfig config(tree.functionDir());

    ASSERT_EQ(config.formats.size(), 1u);
    EXPECT_EQ(config.formats[0].fourcc, kMjpg);
    EXPECT_THAT(log.messages(kTag), testing::IsEmpty());
    // MJPEG answers to number 1 here, as the empty format before it takes up no number. Frame 2 is
    // the larger one, 1280x720.
    EXPECT_TRUE(config.setVideoStreamConfig(1, 2, 333333));
    EXPECT_EQ(config.getFormatName(), "MJPG");
    EXPECT_EQ(config.getWidth(), 1280u);
}

TEST(UvcConfigRead, UnknownGuidWithMjpegLogsOnceAndMjpegIsFormatOne) {
    FunctionSpec spec = uvctest::yuyvAndMjpegFunction();
    // This time the uncompressed format does have frames, so its GUID is read, refused and logged
    // once.
    spec.uncompressed->guid4 = "H264";
    ConfigfsTree tree(spec);
    LogCapture log;
    UvcConfig config(tree.functionDir());

    ASSERT_EQ(config.formats.size(), 1u);
    EXPECT_EQ(config.formats[0].fourcc, kMjpg);
    EXPECT_THAT(log.messages(kTag), ElementsAre("Unknown format found H264"));
}

TEST(UvcConfigRead, MissingFormatDirectoriesAreLoggedAndLeaveNoFormats) {
    // Neither format is described, so both format directories are missing while the function
    // directory itself exists.
    FunctionSpec spec;
    ConfigfsTree tree(spec);
    LogCapture log;
    UvcConfig config(tree.functionDir());

    EXPECT_FALSE(config.hasFormats());
    // The attributes of the function are read even though no format is found.
    EXPECT_EQ(config.streamingMaxPacket, 1024u);
    // The order is fixed as well: uncompressed, then MJPEG, then the summary that tells the user
    // what to do.
    EXPECT_THAT(log.messages(kTag),
                ElementsAre("opendir (" + tree.path(ConfigfsTree::uncompressedDir()) +
                                    ") returned null: No such file or directory",
                            "opendir (" + tree.path(ConfigfsTree::mjpegDir()) +
                                    ") returned null: No such file or directory",
                            "The UVC function " + tree.functionDir() +
                                    " offers the host no format (YUYV, NV12 or MJPEG frames "
                                    "linked into streaming/header/h): create it with "
                                    "uvc-gadget-setup, or give it formats"));
    // An existing function without formats fails this check, so passing it takes more than a
    // directory that is there.
    EXPECT_FALSE(UvcConfig::checkFunction(tree.functionDir()));
}

// A wrong --uvc-function is one line that names the setting, not a line per directory.
TEST(UvcConfigRead, MissingFunctionDirectoryLeavesEverythingZero) {
    ConfigfsTree tree(uvctest::yuyvFunction());
    // Shows that the same path passes while the directory is there, so the lines below can be put
    // down to its removal.
    EXPECT_TRUE(UvcConfig::checkFunction(tree.functionDir()));
    std::filesystem::remove_all(tree.functionDir());
    LogCapture log;
    UvcConfig config(tree.functionDir());

    // Matching the complete list proves that no opendir line for the format directories comes
    // before or after this one.
    EXPECT_THAT(log.messages(kTag),
                ElementsAre("The UVC function " + tree.functionDir() +
                            " does not exist: --uvc-function (UVC_FUNCTION in gadget.conf) must "
                            "name the gadget's function directory in configfs"));
    EXPECT_FALSE(config.hasFormats());
    // The fields are 0 and not the 1024 or similar that a created function would show, because
    // there is nothing to read them from.
    EXPECT_EQ(config.streamingInterval, 0u);
    EXPECT_EQ(config.streamingMaxBurst, 0u);
    EXPECT_EQ(config.streamingMaxPacket, 0u);
    EXPECT_EQ(config.bcdUVC, 0u);
}

TEST(UvcConfigRead, OnlyTheFormatDirectoriesUAndMAreSeen) {
    ConfigfsTree tree(uvctest::yuyvFunction());
    // The extra frames have a width, a height and an interval, so nothing but the names of their
    // format directories, nv and m2, can keep them out here. Trees built with layout accept other
    // names.
    for (const char* dir : {"streaming/uncompressed/nv/320x240/", "streaming/mjpeg/m2/320x240/"}) {
        tree.writeFile(std::string(dir) + "wWidth", "320\n");
        tree.writeFile(std::string(dir) + "wHeight", "240\n");
        tree.writeFile(std::string(dir) + "dwFrameInterval", "666666\n");
    }
    UvcConfig config(tree.functionDir());

    ASSERT_EQ(config.formats.size(), 1u);
    EXPECT_THAT(sizes(config.formats[0]), ElementsAre(Size{640, 480}, Size{1280, 720}));
}

// bFrameIndex is 8 bits wide: frames the host cannot name are not offered.
TEST(UvcConfigRead, KeepsTheSmallest255FramesOfAFormat) {
    std::vector<FrameSpec> frames;
    // Creates the widest frame first, against the order expected back. With a height of 2 the
    // areas run from 600 down to 2, all different, so the 255 smallest are exactly the widths 1 to
    // 255.
    for (uint32_t width = 300; width >= 1; width--) frames.push_back(frame(width, 2));
    ConfigfsTree tree(yuyvWith(frames));
    LogCapture log;
    UvcConfig config(tree.functionDir());

    ASSERT_EQ(config.formats.size(), 1u);
    ASSERT_EQ(config.formats[0].frames.size(), 255u);
    EXPECT_EQ(config.formats[0].frames.front().width, 1u);
    EXPECT_EQ(config.formats[0].frames.back().width, 255u);
    // One line reports the cut and names both the limit and the number found.
    EXPECT_THAT(linesWith(log, "255"), ElementsAre(testing::HasSubstr("300 frames")));

    uvc_streaming_control ctrl;
    config.fillMaxCtrl(&ctrl);
    // The last frame kept has the highest number that fits into bFrameIndex; one more would wrap
    // to 0 in the control record.
    EXPECT_EQ(ctrl.bFrameIndex, 255);
    // The number reported as the maximum must also be accepted when the host sends it back.
    EXPECT_TRUE(config.setVideoStreamConfig(1, 255, 666666));
    EXPECT_EQ(config.getWidth(), 255u);
}

// ---- Numbering as the kernel does it, which the host uses ----

// One format as the host names it: its number, its code and its frames' sizes by frame number.
struct HostFormat {
    int index;
    uint32_t fourcc;
    std::vector<Size> frames;  // frame n + 1 at position n
};

// A tree layout, the numbers under which its formats and frames must be reachable, and format
// numbers that must be refused.
struct NumberingCase {
    const char* what;
    FunctionSpec spec;
    std::vector<HostFormat> expected;  // every format the daemon serves
    std::vector<int> refused;          // format numbers the host sees but the daemon refuses
};

void PrintTo(const NumberingCase& c, std::ostream* os) {
    *os << c.what;
}

// Describes a tree with linked set, in which numbers come from the tree and not from frame areas.
// An empty mjpeg list leaves that format without frames.
FunctionSpec layout(std::optional<UncompressedSpec> uncompressed, std::vector<FrameSpec> mjpeg,
                    const std::string& mjpegName = "m") {
    FunctionSpec spec;
    spec.uncompressed = std::move(uncompressed);
    spec.mjpeg = std::move(mjpeg);
    spec.mjpegName = mjpegName;
    spec.linked = true;
    return spec;
}

// Takes the description by value and returns the changed copy, so calls can be nested in the case
// table. Its frames run from large to small, which sets them apart from a list sorted by area.
FunctionSpec withNv12(FunctionSpec spec, const std::string& name) {
    spec.moreUncompressed.push_back(
            UncompressedSpec{"NV12", 12, {frame(640, 480), frame(320, 240)}, name});
    return spec;
}

// Swaps the linking order and leaves the rest alone, which shows that format numbers follow the
// links and not the kind of format.
FunctionSpec mjpegFirst(FunctionSpec spec) {
    spec.mjpegLinkedFirst = true;
    return spec;
}

// This order contradicts sorting by area. A reader that sorted would give number 1 to 640x480 and
// fail.
const std::vector<FrameSpec> kLargestFirst = {frame(1280, 720), frame(640, 480)};
const std::vector<FrameSpec> kSmallestFirst = {frame(640, 480), frame(1280, 720)};

class UvcConfigNumbering : public testing::TestWithParam<NumberingCase> {};

// The daemon answers for exactly the numbers the host uses: each format and frame number selects
// that format and size, the control names them back, and numbers it cannot serve are refused.
TEST_P(UvcConfigNumbering, FollowsTheKernelsNumbers) {
    ConfigfsTree tree(GetParam().spec);
    UvcConfig config(tree.functionDir());
    // Works on the commit slot, so the getters below read back what each selection has just stored
    // there.
    config.setControlSelector(UvcConfig::kCommitControl);

    // Counts first, so a format served in addition to the expected ones is noticed even though no
    // number below would reach it.
    ASSERT_EQ(config.formats.size(), GetParam().expected.size());
    for (const HostFormat& format : GetParam().expected) {
        for (size_t f = 0; f < format.frames.size(); ++f) {
            const int frameIndex = static_cast<int>(f + 1);
            SCOPED_TRACE("format " + std::to_string(format.index) + " frame " +
                         std::to_string(frameIndex));
            // The interval need not be on a frame's list, as it is snapped to the nearest entry;
            // only the two indexes decide whether the call succeeds.
            ASSERT_TRUE(config.setVideoStreamConfig(format.index, frameIndex, 333333));
            EXPECT_EQ(config.getFormat(), format.fourcc);
            EXPECT_EQ((Size{config.getWidth(), config.getHeight()}), format.frames[f]);
            uvc_streaming_control ctrl;
            config.fillCurCtrl(&ctrl);
            // The control must name the numbers that were sent. An answer with the position in the
            // daemon's own list would differ as soon as a number is left unused.
            EXPECT_EQ(ctrl.bFormatIndex, format.index);
            EXPECT_EQ(ctrl.bFrameIndex, frameIndex);
        }
        // One past the last frame must be refused, which shows that a format has no frames beyond
        // the expected ones.
        EXPECT_FALSE(config.setVideoStreamConfig(format.index,
                                                 static_cast<int>(format.frames.size() + 1), 1));
    }
    // Frame number 1 is the least likely to be refused for its own sake, so the refusal comes from
    // the format number.
    for (int refused : GetParam().refused) EXPECT_FALSE(config.setVideoStreamConfig(refused, 1, 1));
}

// FramesCreatedLargestFirst expects 1280x720 as frame 1, since it was created first.
// SecondUncompressedBesideU places NV12 between YUYV and MJPEG and so moves MJPEG from 2 to 3.
// MjpegLinkedFirst gives MJPEG number 1 and YUYV number 2. The refused lists hold the number after
// the last format, and in the case with an unknown GUID also number 1.
INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigNumbering,
        testing::Values(
                NumberingCase{"FramesCreatedLargestFirst",
                              layout(UncompressedSpec{"YUY2", 16, kLargestFirst}, {}),
                              {{1, kYuyv, {{1280, 720}, {640, 480}}}},
                              {2}},
                NumberingCase{"DirectoriesOfAnyName",
                              layout(UncompressedSpec{"YUY2", 16, kSmallestFirst, "yuyv"},
                                     kLargestFirst, "mjpeg"),
                              {{1, kYuyv, {{640, 480}, {1280, 720}}},
                               {2, kMjpg, {{1280, 720}, {640, 480}}}},
                              {3}},
                NumberingCase{"SecondUncompressedBesideU",
                              withNv12(layout(UncompressedSpec{"YUY2", 16, kSmallestFirst},
                                              kSmallestFirst),
                                       "n"),
                              {{1, kYuyv, {{640, 480}, {1280, 720}}},
                               {2, kNv12, {{640, 480}, {320, 240}}},
                               {3, kMjpg, {{640, 480}, {1280, 720}}}},
                              {4}},
                NumberingCase{"MjpegLinkedFirst",
                              mjpegFirst(layout(UncompressedSpec{"YUY2", 16, kSmallestFirst},
                                                kLargestFirst)),
                              {{1, kMjpg, {{1280, 720}, {640, 480}}},
                               {2, kYuyv, {{640, 480}, {1280, 720}}}},
                              {}},
                // The host still sees the format it cannot be served: MJPEG keeps number 2.
                NumberingCase{"UnknownGuidKeepsItsNumber",
                              layout(UncompressedSpec{"I420", 12, kSmallestFirst}, kSmallestFirst),
                              {{2, kMjpg, {{640, 480}, {1280, 720}}}},
                              {1, 3}},
                // u and m with frames created smallest first: the numbers of a reader without the
                // attributes.
                NumberingCase{"PlainTreeAsBefore",
                              layout(UncompressedSpec{"YUY2", 16, kSmallestFirst}, kSmallestFirst),
                              {{1, kYuyv, {{640, 480}, {1280, 720}}},
                               {2, kMjpg, {{640, 480}, {1280, 720}}}},
                              {3}}),
        [](const testing::TestParamInfo<NumberingCase>& info) { return info.param.what; });

// A frame number the host knows but whose frame the daemon drops stays unused: its neighbours
// keep theirs.
TEST(UvcConfigRead, DroppedFrameLeavesItsNumberUnused) {
    // Created second, so it has frame number 2 between 1280x720 as 1 and 640x480 as 3.
    const FrameSpec broken = frame(800, 600);
    ConfigfsTree tree(
            layout(UncompressedSpec{"YUY2", 16, {frame(1280, 720), broken, frame(640, 480)}}, {}));
    tree.writeFile(uncompressedFile(broken, "dwFrameInterval"), "");
    UvcConfig config(tree.functionDir());

    // Refused although two frames are left: the daemon must not move 640x480 up to number 2,
    // because the host still knows it as 3.
    EXPECT_FALSE(config.setVideoStreamConfig(1, 2, 333333));
    ASSERT_TRUE(config.setVideoStreamConfig(1, 3, 333333));
    EXPECT_EQ(config.getWidth(), 640u);
    uvc_streaming_control ctrl;
    config.fillMaxCtrl(&ctrl);
    // The maximum names the highest frame number and not the number of frames, which is 2. That
    // frame is the smaller one here, since last means last by number: 640 * 480 * 2 = 614400
    // bytes.
    EXPECT_EQ(ctrl.bFrameIndex, 3);
    EXPECT_EQ(le32toh(ctrl.dwMaxVideoFrameSize), 640u * 480u * 2u);
    config.fillMinCtrl(&ctrl);
    EXPECT_EQ(ctrl.bFrameIndex, 1);
}

// Where a number is missing (or two collide) that level falls back to ordering by area and
// numbering from 1.
TEST(UvcConfigRead, MissingOrDuplicateFrameNumbersFallBackToArea) {
    // No content removes the second frame's number; "1" makes it collide with the first frame,
    // which was created first and so has that number.
    const std::optional<std::string> contents[] = {std::nullopt, "1\n"};
    for (const std::optional<std::string>& content : contents) {
        ConfigfsTree tree(layout(UncompressedSpec{"YUY2", 16, kLargestFirst}, {}));
        const std::string file = uncompressedFile(kLargestFirst[1], "bFrameIndex");
        if (content) {
            tree.writeFile(file, *content);
        } else {
            tree.removeFile(file);
        }
        UvcConfig config(tree.functionDir());
        ASSERT_EQ(config.formats.size(), 1u);
        // Area order turns the creation order round, so the result cannot come from numbers that
        // were still partly used.
        EXPECT_THAT(sizes(config.formats[0]), ElementsAre(Size{640, 480}, Size{1280, 720}));
        // Numbering starts again from 1 in the new order, so frame 1 is now 640x480 and no longer
        // 1280x720.
        ASSERT_TRUE(config.setVideoStreamConfig(1, 1, 333333));
        EXPECT_EQ(config.getWidth(), 640u);
    }
}

}  // namespace

// ---- The video control interface's units ----

TEST(UvcConfigRead, ReadsTheUnitsAsTheKernelShowsThem) {
    ConfigfsTree tree(uvctest::yuyvFunction());
    UvcConfig config(tree.functionDir());
    EXPECT_EQ(config.cameraTerminal.id, 1);
    EXPECT_EQ(config.cameraTerminal.controls, 0x02u);  // auto-exposure mode
    EXPECT_EQ(config.processingUnit.id, 2);
    EXPECT_EQ(config.processingUnit.controls, 0x01u);  // brightness
    EXPECT_EQ(config.outputTerminalId, 3);
    // The argument is a bit position counted from 0. The bitmap 0x01 has bit 0 set and bit 1
    // clear.
    EXPECT_TRUE(config.processingUnit.advertises(0));
    EXPECT_FALSE(config.processingUnit.advertises(1));
}

// The text of bmControls, one decimal number to a line, and the bitmap that must be put together
// from it.
struct BitmapCase {
    const char* name;
    const char* text;
    uint32_t controls;
};

class UvcConfigControlBitmap : public testing::TestWithParam<BitmapCase> {};

TEST_P(UvcConfigControlBitmap, IsOneByteALineLowestFirst) {
    ConfigfsTree tree(uvctest::yuyvFunction());
    tree.writeFile("control/processing/default/bmControls", GetParam().text);
    UvcConfig config(tree.functionDir());
    EXPECT_EQ(config.processingUnit.controls, GetParam().controls);
}

// The first line is the lowest byte: 127, 23 and 6 are 0x7F, 0x17 and 0x06, which makes 0x06177F.
// A fifth line has no place in 32 bits and is ignored, and 257 keeps its low eight bits, 1. A line
// that is no number still takes up its byte, so the 1 after "x" lands in the second one and gives
// 0x0100.
INSTANTIATE_TEST_SUITE_P(Bitmaps, UvcConfigControlBitmap,
                         testing::Values(BitmapCase{"ThreeBytes", "127\n23\n6\n", 0x06177Fu},
                                         BitmapCase{"NoFinalNewline", "1\n2", 0x0201u},
                                         BitmapCase{"OnlyFourBytesCount", "1\n1\n1\n1\n255\n",
                                                    0x01010101u},
                                         BitmapCase{"AByteIsEightBits", "257\n", 0x01u},
                                         BitmapCase{"NotANumberIsZero", "x\n1\n", 0x0100u},
                                         BitmapCase{"Empty", "", 0u}),
                         [](const testing::TestParamInfo<BitmapCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(UvcConfigRead, AUnitWithoutItsNumberAdvertisesNothing) {
    ConfigfsTree tree(uvctest::yuyvFunction());
    // Removes the camera terminal's id and leaves its bmControls file as it was.
    tree.removeFile("control/terminal/camera/default/bTerminalID");
    UvcConfig config(tree.functionDir());
    EXPECT_EQ(config.cameraTerminal.id, 0);
    // Bit 1 is the one set for this terminal in the untouched tree, so it is the missing id that
    // turns the answer to false.
    EXPECT_FALSE(config.cameraTerminal.advertises(1));
    // The processing unit has its own id and goes on advertising brightness; one incomplete unit
    // does not silence the other.
    EXPECT_TRUE(config.processingUnit.advertises(0));
}
