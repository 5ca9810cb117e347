// The probe/commit selection and the streaming control records the host reads.

#include "UvcConfig.h"

#include <linux/videodev2.h>

#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <endian/LittleEndian.h>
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

using android::UvcConfig;
using testing::ElementsAre;
using uvctest::ConfigfsTree;
using uvctest::FrameSpec;
using uvctest::FunctionSpec;
using uvctest::LogCapture;
using uvctest::UncompressedSpec;

constexpr uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kMjpg = V4L2_PIX_FMT_MJPEG;
constexpr char kTag[] = "UVC-Config";
// The offsets that expectedRecord fills end at 33, the last byte of a record of this size.
constexpr size_t kControlSize = 34;

// fill copies sizeof(uvc_streaming_control) bytes into a Record of kControlSize, so the two sizes
// must agree or the copy would run past the array.
static_assert(sizeof(uvc_streaming_control) == kControlSize, "the UVC 1.1 control record");

using Record = std::array<uint8_t, kControlSize>;
using FillOperation = void (UvcConfig::*)(uvc_streaming_control*) const;

// The fields that differ between records; the rest is fixed by the control's definition.
struct ExpectedControl {
    uint8_t formatIndex;
    uint8_t frameIndex;
    uint32_t frameInterval;
    uint32_t maxVideoFrameSize;
    uint32_t maxPayloadTransferSize;
};

// Built from the wire layout (little-endian, byte offsets of the UVC control), independently of
// the C structure.
Record expectedRecord(const ExpectedControl& e) {
    // Starting from zeros also states what the remaining bytes must be: offsets 1, 8 to 17 and 26
    // to 29 are not set below, so a fill that leaves anything there fails the comparison.
    Record r{};
    auto put32 = [&r](size_t offset, uint32_t value) { uvcbridge::writeLe32(&r[offset], value); };
    r[0] = 1;  // bmHint
    r[2] = e.formatIndex;
    r[3] = e.frameIndex;
    put32(4, e.frameInterval);
    put32(18, e.maxVideoFrameSize);
    put32(22, e.maxPayloadTransferSize);
    r[30] = 3;  // bmFramingInfo
    r[31] = 1;  // bPreferedVersion
    r[32] = 0;  // bMinVersion
    r[33] = 1;  // bMaxVersion
    return r;
}

// Runs one fill method on a poisoned structure and returns its raw bytes. Comparing bytes rather
// than fields catches a field at the wrong offset as well as one left unwritten.
Record fill(const UvcConfig& config, FillOperation operation) {
    uvc_streaming_control ctrl;
    memset(&ctrl, 0x5a, sizeof(ctrl));  // every byte must be written
    (config.*operation)(&ctrl);
    Record r;
    memcpy(r.data(), &ctrl, sizeof(ctrl));
    return r;
}

FrameSpec frame(uint32_t width, uint32_t height, std::vector<uint32_t> intervals) {
    return {width, height, std::move(intervals), {}};
}

// Five uncompressed frames and three MJPEG frames, so the frame counts of the formats differ.
FunctionSpec negotiationFunction() {
    // The tests below depend on these numbers. Frame indexes count from 1 in list order, so format
    // 1 frame 5 is 800x600 and format 2 frame 3 is 1280x720. Several frames offer a single
    // interval, which shows snapping with no choice, and the others offer two or three.
    FunctionSpec spec;
    spec.uncompressed =
            UncompressedSpec{"YUY2",
                             16,
                             {frame(640, 480, {400000, 666666, 1000000}), frame(720, 480, {666666}),
                              frame(720, 576, {666666}), frame(768, 576, {666666}),
                              frame(800, 600, {400000, 666666})}};
    spec.mjpeg = {frame(320, 240, {333333}), frame(640, 480, {333333, 666666}),
                  frame(1280, 720, {666666, 1000000})};
    // Comes back as the maximum payload transfer size in the expected records. It differs from the
    // 1024 seen where a test leaves maxPacket alone.
    spec.maxPacket = 3072;
    return spec;
}

class UvcConfigNegotiation : public testing::Test {
protected:
    // Must be declared before mConfig, whose constructor reads the directory this member has
    // created.
    ConfigfsTree mTree{negotiationFunction()};
    UvcConfig mConfig{mTree.functionDir()};
};

TEST_F(UvcConfigNegotiation, StartsOnTheFirstFrameOfTheFirstFormat) {
    EXPECT_EQ(mConfig.getWidth(), 640u);
    EXPECT_EQ(mConfig.getHeight(), 480u);
    EXPECT_EQ(mConfig.getFormat(), kYuyv);
    EXPECT_EQ(mConfig.getFormatName(), "YUYV");
    // The starting interval is the middle entry of the 640x480 list, so it can be confused neither
    // with the last one, which the minimum record reports, nor with the first.
    EXPECT_EQ(mConfig.getFrameInterval(), 666666u);
    EXPECT_TRUE(mConfig.hasFormats());
}

TEST_F(UvcConfigNegotiation, CommitSlotIsSeparateFromTheProbeSlot) {
    // Selector 2 makes the commit slot active and 1 the probe slot. Setting a stream configuration
    // and reading it back both work on whichever slot is active.
    mConfig.setControlSelector(2);
    EXPECT_TRUE(mConfig.setVideoStreamConfig(1, 5, 400000));
    EXPECT_EQ(mConfig.controlSelector, 2);
    EXPECT_EQ(mConfig.getWidth(), 800u);
    EXPECT_EQ(mConfig.getHeight(), 600u);
    EXPECT_EQ(mConfig.getFrameInterval(), 400000u);
    // The frame size is width times height times two bytes per pixel: 800 * 600 * 2 = 960000.
    EXPECT_EQ(fill(mConfig, &UvcConfig::fillCurCtrl),
              expectedRecord({1, 5, 400000, 800 * 600 * 2, 3072}));

    // The probe slot still holds the starting selection, which shows that the commit above did not
    // write through to it.
    mConfig.setControlSelector(1);
    EXPECT_EQ(mConfig.controlSelector, 1);
    EXPECT_EQ(mConfig.getWidth(), 640u);
    EXPECT_EQ(mConfig.getFrameInterval(), 666666u);

    // The probe slot now gets another format as well as another size, so the check at the end
    // would notice any field shared between the slots.
    EXPECT_TRUE(mConfig.setVideoStreamConfig(2, 3, 1000000));
    const UvcConfig::StreamParams probe = mConfig.getActiveParams();
    EXPECT_EQ(probe.width, 1280u);
    EXPECT_EQ(probe.height, 720u);
    EXPECT_EQ(probe.fourcc, kMjpg);
    EXPECT_EQ(probe.frameInterval, 1000000u);
    EXPECT_EQ(probe.formatName, "MJPG");

    mConfig.setControlSelector(2);
    EXPECT_EQ(mConfig.getWidth(), 800u);
    EXPECT_EQ(mConfig.getFormatName(), "YUYV");
}

// The host's interval becomes the nearest of the frame's list, at probe and at commit alike, and
// GET_CUR reports it: 0 has no rate, 1 would make the camera run at a million frames a second.
TEST_F(UvcConfigNegotiation, IntervalIsSnappedToTheNearestOfTheFrame) {
    // Worked for 640x480: 533333 lies 133333 away from both 400000 and 666666, and the tie goes to
    // the shorter. 533334 is 133334 from the first and 133332 from the second, so it becomes
    // 666666. Values outside the list end at its nearest edge.
    const struct {
        int frame;
        uint32_t sent;
        uint32_t stored;
    } cases[] = {
            // 640x480 offers 400000, 666666 and 1000000.
            {1, 0, 400000},      {1, 1, 400000},      {1, 0xFFFFFFFF, 1000000},
            {1, 533333, 400000},  // as near to 400000 as to 666666: the shorter
            {1, 533334, 666666}, {1, 666666, 666666}, {1, 2000000, 1000000},
            {2, 123457, 666666},  // 720x480 offers 666666 only
    };
    for (int selector : {1, 2}) {
        mConfig.setControlSelector(selector);
        for (const auto& c : cases) {
            SCOPED_TRACE("selector " + std::to_string(selector) + ", " + std::to_string(c.sent));
            // An interval that is not on the list is no error: the call succeeds and stores the
            // snapped value.
            EXPECT_TRUE(mConfig.setVideoStreamConfig(1, c.frame, c.sent));
            EXPECT_EQ(mConfig.getFrameInterval(), c.stored);
            const Record cur = fill(mConfig, &UvcConfig::fillCurCtrl);
            // Puts the value together from its bytes, lowest first, so the check covers the order
            // on the wire. 400000 is 0x00061A80 and must arrive as 80 1A 06 00.
            EXPECT_EQ(uint32_t(cur[4]) | uint32_t(cur[5]) << 8 | uint32_t(cur[6]) << 16 |
                              uint32_t(cur[7]) << 24,
                      c.stored);
        }
    }
}

// A pair of numbers to refuse and the exact log line for it. One number of each pair is valid, so
// the line tells which check refused it.
struct RejectedCase {
    const char* what;
    int formatIndex;
    int frameIndex;
    // Compared as the whole line, and it must be the only one logged under the tag.
    const char* log;
};

// googletest finds this by argument lookup and uses it to show the parameter; without it a failure
// would print the bytes of the structure.
void PrintTo(const RejectedCase& c, std::ostream* os) {
    *os << c.what;
}

class UvcConfigRejected : public UvcConfigNegotiation,
                          public testing::WithParamInterface<RejectedCase> {};

TEST_P(UvcConfigRejected, ChangesNothing) {
    // Moves away from the starting selection first, so that a refused call that reset the
    // configuration would show up too.
    ASSERT_TRUE(mConfig.setVideoStreamConfig(2, 2, 333333));
    const Record before = fill(mConfig, &UvcConfig::fillCurCtrl);
    // Starts after the accepted selection, so what it holds comes from the refused call alone.
    LogCapture log;

    // Interval 1 differs from the stored 333333: a refusal that still took over the interval, for
    // instance by snapping it to 400000 for format 1 frame 1, would change the record.
    EXPECT_FALSE(mConfig.setVideoStreamConfig(GetParam().formatIndex, GetParam().frameIndex, 1));
    EXPECT_THAT(log.messages(kTag), ElementsAre(GetParam().log));
    EXPECT_EQ(fill(mConfig, &UvcConfig::fillCurCtrl), before);
    EXPECT_EQ(mConfig.getFrameInterval(), 333333u);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigRejected,
        testing::Values(
                RejectedCase{"FormatZero", 0, 1, "Invalid format set: 0"},
                RejectedCase{"FormatPastTheLast", 3, 1, "Invalid format set: 3"},
                RejectedCase{"FormatNegative", -1, 1, "Invalid format set: -1"},
                RejectedCase{"FrameZero", 1, 0, "Invalid frameIndex(0) for format(1) set"},
                RejectedCase{"FramePastTheLast", 1, 6, "Invalid frameIndex(6) for format(1) set"},
                // MJPEG has fewer frames than the uncompressed format.
                RejectedCase{"FramePastTheLastOfMjpeg", 2, 4,
                             "Invalid frameIndex(4) for format(2) set"},
                RejectedCase{"FrameNegative", 2, -3, "Invalid frameIndex(-3) for format(2) set"}),
        [](const testing::TestParamInfo<RejectedCase>& info) { return info.param.what; });

class UvcConfigUnsupportedSelector : public UvcConfigNegotiation,
                                     public testing::WithParamInterface<int> {};

TEST_P(UvcConfigUnsupportedSelector, IsKeptAndMakesTheProbeSlotActive) {
    // Gives the commit slot a size of its own, so 640 against 800 tells below which slot is being
    // read.
    mConfig.setControlSelector(2);
    ASSERT_TRUE(mConfig.setVideoStreamConfig(1, 5, 400000));
    LogCapture log;

    mConfig.setControlSelector(GetParam());
    EXPECT_THAT(
            log.messages(kTag),
            ElementsAre("Unsupported control selector set: " + std::to_string(GetParam()) + "!"));
    // The selector is kept as sent, even though the slot chosen for it is the probe slot, number
    // 0.
    EXPECT_EQ(mConfig.controlSelector, GetParam());
    EXPECT_EQ(activeSlotOf(mConfig), 0);
    EXPECT_EQ(mConfig.getWidth(), 640u);

    // Writes now go to the probe slot too.
    ASSERT_TRUE(mConfig.setVideoStreamConfig(1, 2, 666666));
    // The commit slot must still hold 800x600; the write made under the unsupported selector shows
    // up under selector 1 instead, as 720.
    mConfig.setControlSelector(2);
    EXPECT_EQ(mConfig.getWidth(), 800u);
    mConfig.setControlSelector(1);
    EXPECT_EQ(mConfig.getWidth(), 720u);
}

// The values next to the two supported selectors on either side, one further up and a negative
// one.
INSTANTIATE_TEST_SUITE_P(Selectors, UvcConfigUnsupportedSelector, testing::Values(0, 3, 7, -1));

// A selection to make, the fill method to call after it and the record that must result.
struct FillCase {
    const char* what;
    int formatIndex;  // 0: no selection made
    int frameIndex;
    // The interval as the host sends it; the record may hold another one after snapping.
    uint32_t interval;
    FillOperation operation;
    ExpectedControl expected;
};

void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.what;
}

class UvcConfigFill : public UvcConfigNegotiation, public testing::WithParamInterface<FillCase> {};

TEST_P(UvcConfigFill, WritesTheControlRecord) {
    const FillCase& c = GetParam();
    // Without a selection the record describes the state straight after construction, where the
    // interval is 666666.
    if (c.formatIndex != 0) {
        ASSERT_TRUE(mConfig.setVideoStreamConfig(c.formatIndex, c.frameIndex, c.interval));
    }
    EXPECT_EQ(fill(mConfig, c.operation), expectedRecord(c.expected));
}

// The selected frame differs from the expected one in the minimum, default and maximum cases, so a
// fill that used the current frame would fail. CurOnYuyv sends 555555 and gets 666666, the one
// interval 768x576 offers. Uncompressed sizes count two bytes per pixel and MJPEG sizes one: 640 *
// 480 * 2 = 614400 against 320 * 240 = 76800.
INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigFill,
        testing::Values(
                // Minimum and default: the first frame with the last interval of its list.
                FillCase{"MinOnYuyv",
                         1,
                         4,
                         666666,
                         &UvcConfig::fillMinCtrl,
                         {1, 1, 1000000, 640 * 480 * 2, 3072}},
                FillCase{"DefaultOnYuyv",
                         1,
                         4,
                         666666,
                         &UvcConfig::fillDefaultCtrl,
                         {1, 1, 1000000, 640 * 480 * 2, 3072}},
                // Maximum: the last frame with the first interval of its list.
                FillCase{"MaxOnYuyv",
                         1,
                         2,
                         666666,
                         &UvcConfig::fillMaxCtrl,
                         {1, 5, 400000, 800 * 600 * 2, 3072}},
                FillCase{"CurOnYuyv",
                         1,
                         4,
                         555555,
                         &UvcConfig::fillCurCtrl,
                         {1, 4, 666666, 768 * 576 * 2, 3072}},
                FillCase{"CurBeforeNegotiation",
                         0,
                         0,
                         0,
                         &UvcConfig::fillCurCtrl,
                         {1, 1, 666666, 640 * 480 * 2, 3072}},
                FillCase{"MinOnMjpeg",
                         2,
                         3,
                         666666,
                         &UvcConfig::fillMinCtrl,
                         {2, 1, 333333, 320 * 240, 3072}},
                FillCase{"DefaultOnMjpeg",
                         2,
                         2,
                         666666,
                         &UvcConfig::fillDefaultCtrl,
                         {2, 1, 333333, 320 * 240, 3072}},
                FillCase{"MaxOnMjpegCountsItsOwnFrames",
                         2,
                         1,
                         333333,
                         &UvcConfig::fillMaxCtrl,
                         {2, 3, 666666, 1280 * 720, 3072}},
                FillCase{"CurOnMjpeg",
                         2,
                         2,
                         666666,
                         &UvcConfig::fillCurCtrl,
                         {2, 2, 666666, 640 * 480, 3072}}),
        [](const testing::TestParamInfo<FillCase>& info) { return info.param.what; });

TEST_F(UvcConfigNegotiation, FillsWriteOnlyTheUvc11Record) {
    // Hands each method a buffer longer than the record: 48 bytes, of which it may write the first
    // 34.
    for (FillOperation operation : {&UvcConfig::fillMinCtrl, &UvcConfig::fillDefaultCtrl,
                                    &UvcConfig::fillMaxCtrl, &UvcConfig::fillCurCtrl}) {
        std::array<uint8_t, 48> buffer;
        buffer.fill(0xaa);
        (mConfig.*operation)(reinterpret_cast<uvc_streaming_control*>(buffer.data()));
        // Bytes 34 to 47 must keep the filler. A method that cleared or wrote a longer structure
        // would damage whatever its caller keeps behind the record.
        for (size_t i = kControlSize; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0xaa) << i;
    }
}

TEST_F(UvcConfigNegotiation, DefaultAndMinimumAreIdenticalForEveryFormat) {
    for (int format = 1; format <= 2; format++) {
        // 333333 is on the list of MJPEG frame 2 but not on that of 720x480, where it is snapped
        // to 666666. The selection succeeds for both formats either way.
        ASSERT_TRUE(mConfig.setVideoStreamConfig(format, 2, 333333));
        EXPECT_EQ(fill(mConfig, &UvcConfig::fillDefaultCtrl),
                  fill(mConfig, &UvcConfig::fillMinCtrl));
    }
}

// The text of bBitsPerPixel and the maximum frame size that must follow from it.
struct FrameSizeCase {
    const char* what;
    std::optional<std::string> bitsPerPixel;  // nullopt: MJPEG alone
    uint32_t expected;                        // for 640x480
};

void PrintTo(const FrameSizeCase& c, std::ostream* os) {
    *os << c.what;
}

class UvcConfigFrameSize : public testing::TestWithParam<FrameSizeCase> {};

TEST_P(UvcConfigFrameSize, FollowsBytesPerPixel) {
    const FrameSpec vga = frame(640, 480, {666666});
    FunctionSpec spec;
    if (GetParam().bitsPerPixel) {
        // The GUID stays NV12 even in the case with 16 bits, so the expected sizes show that the
        // calculation follows the attribute and not the pixel format.
        spec.uncompressed = UncompressedSpec{"NV12", 12, {vga}};
    } else {
        spec.mjpeg = {vga};
    }
    ConfigfsTree tree(spec);
    // The file is replaced before the configuration is built, because the constructor is what
    // reads the tree.
    if (GetParam().bitsPerPixel) {
        tree.writeFile(ConfigfsTree::uncompressedDir() + "/bBitsPerPixel",
                       *GetParam().bitsPerPixel);
    }
    UvcConfig config(tree.functionDir());

    uvc_streaming_control ctrl;
    config.fillCurCtrl(&ctrl);
    EXPECT_EQ(ctrl.dwMaxVideoFrameSize, GetParam().expected);
}

// 640 * 480 is 307200 pixels. Thirteen bits are 1.625 bytes, which gives 499200. Minus 16 bits
// would give a negative size and ends at 0; 1000000 bits are 125000 bytes per pixel, a product far
// above 32 bits, which ends at the largest value.
INSTANTIATE_TEST_SUITE_P(
        Cases, UvcConfigFrameSize,
        testing::Values(FrameSizeCase{"Yuyv16Bits", "16\n", 640 * 480 * 2},
                        FrameSizeCase{"Nv12TwelveBits", "12\n", 640 * 480 * 3 / 2},
                        FrameSizeCase{"ThirteenBits", "13\n", 499200},
                        FrameSizeCase{"Mjpeg", std::nullopt, 640 * 480},
                        // Hostile values: the float never converts outside 32 bits.
                        FrameSizeCase{"NegativeBits", "-16\n", 0},
                        FrameSizeCase{"HugeBits", "1000000\n", UINT32_MAX}),
        [](const testing::TestParamInfo<FrameSizeCase>& info) { return info.param.what; });

// With a single frame and a single interval, the minimum record can hold nothing but these. The
// frame size is 640 * 480 * 2 = 614400, and 1024 is the packet size of a function whose maxPacket
// is left alone.
TEST(UvcConfigText, ShowsTheMinimumRecordOfAYuyvFormat) {
    FunctionSpec spec;
    spec.uncompressed = UncompressedSpec{"YUY2", 16, {frame(640, 480, {666666})}};
    ConfigfsTree tree(spec);
    UvcConfig config(tree.functionDir());

    uvc_streaming_control ctrl;
    config.fillMinCtrl(&ctrl);
    EXPECT_EQ(UvcConfig::ctrlValsToString(&ctrl),
              "bmHint: 1 bFormatIndex: 1 bFrameIndex: 1 dwFrameInterval: 666666"
              " dwMaxVideoFrameSize: 614400 dwMaxPayloadTransferSize: 1024 bmFrameInfo: 3"
              " bPreferedVersion: 1 bMaxVersion: 1");
}

TEST(UvcConfigText, ShowsFieldsAsUnsignedNumbers) {
    uvc_streaming_control ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    // The values sit above the signed range of their fields: 0x8001 must read 32769 and not a
    // negative number, 200 and 255 exceed 127, and 4000000000 exceeds a signed 32-bit integer.
    ctrl.bmHint = 0x8001;
    ctrl.bFormatIndex = 200;
    ctrl.bFrameIndex = 255;
    ctrl.dwFrameInterval = 4000000000u;
    ctrl.dwMaxVideoFrameSize = 3000000000u;
    ctrl.dwMaxPayloadTransferSize = 65;
    ctrl.bmFramingInfo = 48;  // would print as '0' if shown as a character
    ctrl.bPreferedVersion = 2;
    ctrl.bMinVersion = 9;  // not shown
    ctrl.bMaxVersion = 128;
    EXPECT_EQ(UvcConfig::ctrlValsToString(&ctrl),
              "bmHint: 32769 bFormatIndex: 200 bFrameIndex: 255 dwFrameInterval: 4000000000"
              " dwMaxVideoFrameSize: 3000000000 dwMaxPayloadTransferSize: 65 bmFrameInfo: 48"
              " bPreferedVersion: 2 bMaxVersion: 128");
}

class UvcConfigWithoutFormats : public testing::Test {
protected:
    // An empty description creates no format directories, though the function directory and its
    // attributes exist.
    ConfigfsTree mTree{FunctionSpec{}};
    UvcConfig mConfig{mTree.functionDir()};
};

TEST_F(UvcConfigWithoutFormats, GettersAnswerZero) {
    // Covers both slots, as each of them has to cope with an empty format list.
    for (int selector : {1, 2}) {
        mConfig.setControlSelector(selector);
        EXPECT_FALSE(mConfig.hasFormats());
        EXPECT_EQ(mConfig.getWidth(), 0u);
        EXPECT_EQ(mConfig.getHeight(), 0u);
        EXPECT_EQ(mConfig.getFormat(), 0u);
        EXPECT_EQ(mConfig.getFrameInterval(), 0u);
        EXPECT_EQ(mConfig.getFormatName(), "");
    }
}

TEST_F(UvcConfigWithoutFormats, FillsDescribeNoFormat) {
    for (FillOperation operation : {&UvcConfig::fillMinCtrl, &UvcConfig::fillDefaultCtrl,
                                    &UvcConfig::fillMaxCtrl, &UvcConfig::fillCurCtrl}) {
        // Indexes, interval and frame size are 0, but the packet size is still the function's own
        // 1024 and the fixed fields are still written.
        EXPECT_EQ(fill(mConfig, operation), expectedRecord({0, 0, 0, 0, 1024}));
    }
}

TEST_F(UvcConfigWithoutFormats, RejectsEverySelection) {
    LogCapture log;
    // Even the lowest numbers are refused, and the format check comes first, so the line names the
    // format and not the frame.
    EXPECT_FALSE(mConfig.setVideoStreamConfig(1, 1, 666666));
    EXPECT_THAT(log.messages(kTag), ElementsAre("Invalid format set: 1"));
}

// The command thread reads while the poll thread commits: each read is one whole choice.
TEST_F(UvcConfigNegotiation, ReadsNeverMixTwoCommits) {
    mConfig.setControlSelector(2);
    // Fills the slot before the thread starts, since the starting selection of 640x480 at 666666
    // would count as mixed in an early read.
    ASSERT_TRUE(mConfig.setVideoStreamConfig(1, 1, 400000));
    constexpr int kRounds = 2000;

    std::thread poll([this] {
        // Even rounds commit 1280x720 MJPEG and odd rounds 640x480 YUYV. The two choices differ in
        // every value compared below, so a read torn between them matches neither.
        for (int i = 0; i < kRounds; i++) {
            mConfig.setControlSelector(2);
            if (i % 2) {
                mConfig.setVideoStreamConfig(1, 1, 400000);
            } else {
                mConfig.setVideoStreamConfig(2, 3, 1000000);
            }
        }
    });
    // Mismatches are counted and judged after the join: leaving the test early with the thread
    // still joinable would end the whole program.
    int mixed = 0;
    for (int i = 0; i < kRounds; i++) {
        // One call returns all the values together. Separate getters could each be right and still
        // straddle a commit made between them.
        const UvcConfig::StreamParams p = mConfig.getActiveParams();
        const bool yuyv = p.width == 640 && p.height == 480 && p.fourcc == kYuyv &&
                          p.frameInterval == 400000 && p.formatName == "YUYV";
        const bool mjpeg = p.width == 1280 && p.height == 720 && p.fourcc == kMjpg &&
                           p.frameInterval == 1000000 && p.formatName == "MJPG";
        if (!yuyv && !mjpeg) mixed++;
    }
    poll.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
