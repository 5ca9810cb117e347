/*
 * The frame checker decides whether the real-kernel tests pass, so it must catch the faults a
 * transfer makes: a changed byte, a lost tail, a frame sent twice, a frame of another size.
 */
#include "FrameCheck.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <pattern/Jpeg.h>
#include <pattern/JpegEncoder.h>
#include <pattern/TestPattern.h>

namespace uvcbridge::test {
namespace {

// Positional initialisers: the first value sets `pattern`, the second `tailMayBeCut`, and the
// remaining options keep their defaults. Reordering the first two members of StreamCheckOptions
// would silently change what both constants ask for.
const StreamCheckOptions kPattern{true, false};
const StreamCheckOptions kPatternCutTail{true, true};

std::vector<uint8_t> nv12Frame(uint32_t sequence, uint32_t width, uint32_t height) {
    // Packed layout: the luma rows have a stride of exactly `width`, and the interleaved chroma
    // follows directly after `width * height` bytes. The uncompressed stream is split by a fixed
    // frame size, so row padding here would shift every later frame.
    std::vector<uint8_t> frame(pattern::nv12FrameSize(width, height));
    pattern::renderNv12(sequence, width, height, frame.data(), width,
                        frame.data() + size_t{width} * height, width);
    return frame;
}

/* The daemon's conversion: NV12 to I420 to YUYV. */
std::vector<uint8_t> yuyvFrame(uint32_t sequence, uint32_t width, uint32_t height) {
    const std::vector<uint8_t> nv12 = nv12Frame(sequence, width, height);
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    std::vector<uint8_t> i420(nv12.size());
    uint8_t* u = i420.data() + size_t{width} * height;
    // The I420 planes lie back to back. At 64x48, U starts at 3072, V at 3072 + 32 * 24 = 3840,
    // and the buffer ends at 4608. The halving truncates, so width and height must be even for the
    // planes to fill the buffer.
    uint8_t* v = u + size_t{width / 2} * (height / 2);
    // The NV12 chroma stride is `w`, not `w / 2`: a row holds `w / 2` pairs of two bytes. The
    // separated U and V planes then have `w / 2` bytes a row.
    libyuv::NV12ToI420(nv12.data(), w, nv12.data() + size_t{width} * height, w, i420.data(), w, u,
                       w / 2, v, w / 2, w, h);
    std::vector<uint8_t> yuyv(2 * size_t{width} * height);
    libyuv::I420ToYUY2(i420.data(), w, u, w / 2, v, w / 2, yuyv.data(), 2 * w, w, h);
    return yuyv;
}

/* The camera client's pattern as the daemon hands it to the host. */
std::vector<uint8_t> cameraFrame(const FrameFormat& format, uint32_t sequence) {
    switch (format.fourcc) {
        case V4L2_PIX_FMT_YUYV:
            return yuyvFrame(sequence, format.width, format.height);
        case V4L2_PIX_FMT_NV12:
            return nv12Frame(sequence, format.width, format.height);
        default:
            // Any format other than the two above becomes a JPEG. No quality is passed, so these
            // frames match a check only while the encoder's default equals the default of
            // `StreamCheckOptions::jpegQuality`.
            return pattern::encodeJpeg(sequence, format.width, format.height);
    }
}

/* Streams of the frames FrameOf makes, for each format of the parameters. */
template <std::vector<uint8_t> (*FrameOf)(const FrameFormat&, uint32_t)>
class StreamTest : public testing::TestWithParam<FrameFormat> {
public:
    /* Frames with these sequence numbers, one after the other as a capture file holds them. */
    static std::vector<uint8_t> streamOf(const FrameFormat& format,
                                         std::initializer_list<uint32_t> sequences,
                                         std::vector<size_t>* offsets = nullptr) {
        std::vector<uint8_t> stream;
        for (uint32_t sequence : sequences) {
            // Taken before the frame is appended, so `offsets[i]` is where frame i starts. Tests
            // that damage a chosen frame need this because JPEG frames differ in length and their
            // starts can't be computed from the format.
            if (offsets) offsets->push_back(stream.size());
            const std::vector<uint8_t> frame = FrameOf(format, sequence);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        return stream;
    }
};

/* The stand-in gadget's frames. */
class FrameCheckTest : public StreamTest<makeFrame> {};

TEST_P(FrameCheckTest, AcceptsPatternFramesWithDrops) {
    // The gaps stand for dropped frames. 300 does not fit in one byte: a checker that kept only
    // the low eight bits would report 44 as the last number.
    const std::vector<uint8_t> stream = streamOf(GetParam(), {3, 4, 7, 300});

    const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.frames, 4u);
    EXPECT_EQ(result.firstSequence, 3u);
    EXPECT_EQ(result.lastSequence, 300u);
}

TEST_P(FrameCheckTest, AcceptsAFrameThatOvertookTheOneBefore) {
    // Only the step from 3 to 2 falls, so one frame counts as reordered; 4 after 2 rises again.
    const std::vector<uint8_t> stream = streamOf(GetParam(), {1, 3, 2, 4});

    const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.frames, 4u);
    EXPECT_EQ(result.reordered, 1u);
}

TEST_P(FrameCheckTest, RejectsOneChangedByteInTheMiddleFrame) {
    std::vector<size_t> offsets;
    std::vector<uint8_t> stream = streamOf(GetParam(), {0, 1, 2}, &offsets);
    // Halfway between the starts of frames 1 and 2, hence inside frame 1. For YUYV at 64x48 that
    // is (6144 + 12288) / 2 = 9216. The count of 1 below then shows that frame 0 passed and
    // checking stopped at the damaged one.
    const size_t middle = (offsets[1] + offsets[2]) / 2;
    stream[middle] ^= 0x01;

    const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

    EXPECT_NE(result.error, "");
    EXPECT_EQ(result.frames, 1u);
}

TEST_P(FrameCheckTest, RejectsALostTail) {
    std::vector<uint8_t> stream = streamOf(GetParam(), {0, 1});
    // Three bytes are enough to take the end marker off a JPEG, which is two bytes long, and to
    // leave an uncompressed frame short of its fixed size.
    stream.resize(stream.size() - 3);

    const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

    EXPECT_NE(result.error, "");
    EXPECT_EQ(result.frames, 1u);
}

TEST_P(FrameCheckTest, AcceptsACutTailOnlyWhenAskedTo) {
    std::vector<size_t> offsets;
    std::vector<uint8_t> stream = streamOf(GetParam(), {0, 1, 2}, &offsets);
    // Keeps two whole frames and the first 100 bytes of the third. The cut frame is neither an
    // error nor counted, so the result is 2.
    stream.resize(offsets[2] + 100);

    const StreamCheck cut = checkStream(GetParam(), stream.data(), stream.size(), kPatternCutTail);
    EXPECT_EQ(cut.error, "");
    EXPECT_EQ(cut.frames, 2u);

    // Frame 1 is complete, so the allowance for a cut tail must not excuse damage in it.
    stream[offsets[1] + 50] ^= 0x80;
    EXPECT_NE(checkStream(GetParam(), stream.data(), stream.size(), kPatternCutTail).error, "");
}

TEST_P(FrameCheckTest, RejectsARepeatedFrame) {
    const std::vector<uint8_t> stream = streamOf(GetParam(), {5, 6, 6});

    const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

    EXPECT_NE(result.error, "");
    EXPECT_EQ(result.frames, 2u);
}

TEST_P(FrameCheckTest, RejectsAFrameRepeatedLater) {
    // The second 5 is also lower than the 7 before it, and falling numbers are accepted here as
    // late frames. Comparing neighbours can't tell the two cases apart; the checker has to
    // remember the numbers it has seen.
    const std::vector<uint8_t> stream = streamOf(GetParam(), {5, 6, 7, 5});

    const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

    EXPECT_NE(result.error, "");
    EXPECT_EQ(result.frames, 3u);
}

TEST_P(FrameCheckTest, RejectsFramesOfAnotherSize) {
    FrameFormat other = GetParam();
    // Four frames of half the width hold as many bytes as two full ones: for YUYV, 4 * 3072 = 2 *
    // 6144. The stream therefore splits evenly, and an uncompressed format can be rejected only by
    // its content.
    other.width /= 2;
    const std::vector<uint8_t> stream = streamOf(other, {0, 1, 2, 3});

    EXPECT_NE(checkStream(GetParam(), stream.data(), stream.size(), kPattern).error, "");
    // A JPEG states its own dimensions, so the wrong size must be caught even with no pattern
    // asked for. Raw frames carry no size, which is why they are left out here.
    if (isCompressed(other.fourcc)) {
        EXPECT_NE(checkStream(GetParam(), stream.data(), stream.size(), {}).error, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameCheckTest,
                         testing::Values(FrameFormat{V4L2_PIX_FMT_YUYV, 64, 48},
                                         FrameFormat{V4L2_PIX_FMT_NV12, 64, 48},
                                         FrameFormat{V4L2_PIX_FMT_MJPEG, 640, 480},
                                         FrameFormat{V4L2_PIX_FMT_MJPEG, 1280, 720}),
                         [](const testing::TestParamInfo<FrameFormat>& info) {
                             // GoogleTest needs a unique name for each parameter, made of letters,
                             // digits and underscores. The size is part of it because two entries
                             // share the MJPEG format.
                             return fourccName(info.param.fourcc) + "_" +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(TestPatternTest, JpegCarriesItsSizeAndSequence) {
    const FrameFormat format{V4L2_PIX_FMT_MJPEG, 1280, 720};
    const std::vector<uint8_t> jpeg = makeFrame(format, 4242);

    const auto size = jpegSize(jpeg.data(), jpeg.size());
    // Fatal on failure, because the next lines dereference the optional.
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1280u);
    EXPECT_EQ(size->height, 720u);
    EXPECT_EQ(frameSequence(format, jpeg.data(), jpeg.size()), 4242u);
    // Guards the index below: with fewer than two bytes, `size() - 2` would wrap around. The last
    // two bytes must be the JPEG end-of-image marker, FF D9.
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xff);
    EXPECT_EQ(jpeg.back(), 0xd9);
}

/* The camera client's pattern as the daemon hands it to the host. */
class CameraPatternCheckTest : public StreamTest<cameraFrame> {
protected:
    // Quality and brightness stay at their defaults, which is what cameraFrame renders with. Tests
    // needing more set further fields on the returned copy.
    static StreamCheckOptions options(bool inOrder) {
        StreamCheckOptions options;
        options.cameraPattern = true;
        options.inOrder = inOrder;
        return options;
    }
};

TEST_P(CameraPatternCheckTest, AcceptsRisingSequencesWithGaps) {
    const std::vector<uint8_t> stream = streamOf(GetParam(), {3, 4, 7, 300});

    const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), options(true));

    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.frames, 4u);
    EXPECT_EQ(result.firstSequence, 3u);
    EXPECT_EQ(result.lastSequence, 300u);
}

TEST_P(CameraPatternCheckTest, RejectsOneChangedByteInTheMiddleFrame) {
    std::vector<size_t> offsets;
    std::vector<uint8_t> stream = streamOf(GetParam(), {0, 1, 2}, &offsets);
    // For MJPEG the comparison is byte for byte, so this flipped bit must fail even if the decoded
    // picture would look the same.
    stream[(offsets[1] + offsets[2]) / 2] ^= 0x01;

    const StreamCheck result =
            checkStream(GetParam(), stream.data(), stream.size(), options(false));

    EXPECT_NE(result.error, "");
    EXPECT_EQ(result.frames, 1u);
}

TEST_P(CameraPatternCheckTest, RejectsAFallingSequenceOnlyWhenInOrder) {
    const std::vector<uint8_t> stream = streamOf(GetParam(), {1, 3, 2, 4});

    const StreamCheck loose = checkStream(GetParam(), stream.data(), stream.size(), options(false));
    EXPECT_EQ(loose.error, "");
    EXPECT_EQ(loose.reordered, 1u);

    // The strict run accepts 1 and 3 and stops at 2, so two frames are counted.
    const StreamCheck strict = checkStream(GetParam(), stream.data(), stream.size(), options(true));
    EXPECT_NE(strict.error, "");
    EXPECT_EQ(strict.frames, 2u);
}

TEST_P(CameraPatternCheckTest, RejectsARepeatedFrame) {
    const std::vector<uint8_t> stream = streamOf(GetParam(), {5, 6, 6});

    const StreamCheck result =
            checkStream(GetParam(), stream.data(), stream.size(), options(false));

    EXPECT_NE(result.error, "");
    EXPECT_EQ(result.frames, 2u);
}

// A camera client started again during the capture begins its pattern anew: each camera's run is
// checked on its own, and only where restarts are allowed.
TEST_P(CameraPatternCheckTest, ACameraStartedAgainBeginsANewRunOnlyWhenAllowed) {
    // The second 0 has been seen and is lower than the 2 before it, so it begins a new run: 0, 1,
    // 2 and then 0, 1, 3. The fall at that point counts as a restart, not as a reordered frame,
    // and passes although order is demanded.
    const std::vector<uint8_t> stream = streamOf(GetParam(), {0, 1, 2, 0, 1, 3});
    StreamCheckOptions allowed = options(true);
    allowed.restarts = true;

    const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), allowed);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.frames, 6u);
    EXPECT_EQ(result.restarts, 1u);
    EXPECT_EQ(result.reordered, 0u);

    EXPECT_NE(checkStream(GetParam(), stream.data(), stream.size(), options(false)).error, "");
    // Within a run, a repeat is still a repeat.
    const std::vector<uint8_t> repeated = streamOf(GetParam(), {0, 1, 1});
    // The second 1 has been seen but is not lower than the last number, so it doesn't qualify as a
    // restart.
    EXPECT_NE(checkStream(GetParam(), repeated.data(), repeated.size(), allowed).error, "");
}

// A long capture counted: the ends carry the first and last sequence numbers, the frames between
// are counted and checked for their size only; a bad end frame still fails.
TEST_P(CameraPatternCheckTest, EndsOnlyChecksTheEndsAndCountsTheRest) {
    std::vector<size_t> offsets;
    // 7 after 9 would fail an ordinary in-order check. It passes here because the sequence numbers
    // between the ends are not looked at.
    std::vector<uint8_t> stream = streamOf(GetParam(), {4, 5, 9, 7, 12}, &offsets);
    StreamCheckOptions ends = options(true);
    ends.endsOnly = true;

    const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), ends);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.frames, 5u);
    EXPECT_EQ(result.firstSequence, 4u);
    EXPECT_EQ(result.lastSequence, 12u);

    // The last frame has no following offset, so the end of the stream serves as its upper bound.
    stream[(offsets[4] + stream.size()) / 2] ^= 0x01;
    EXPECT_NE(checkStream(GetParam(), stream.data(), stream.size(), ends).error, "");
}

TEST_P(CameraPatternCheckTest, RejectsTheStandInsFrames) {
    // These frames have the right format and size, so only their picture content can give them
    // away.
    std::vector<uint8_t> stream = makeFrame(GetParam(), 0);
    const std::vector<uint8_t> second = makeFrame(GetParam(), 1);
    stream.insert(stream.end(), second.begin(), second.end());

    EXPECT_NE(checkStream(GetParam(), stream.data(), stream.size(), options(false)).error, "");
}

INSTANTIATE_TEST_SUITE_P(Formats, CameraPatternCheckTest,
                         testing::Values(FrameFormat{V4L2_PIX_FMT_YUYV, 64, 48},
                                         FrameFormat{V4L2_PIX_FMT_NV12, 64, 48},
                                         FrameFormat{V4L2_PIX_FMT_MJPEG, 64, 48},
                                         FrameFormat{V4L2_PIX_FMT_MJPEG, 320, 240}),
                         [](const testing::TestParamInfo<FrameFormat>& info) {
                             return fourccName(info.param.fourcc) + "_" +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

/*
 * The host's brightness shows in every frame: frames at one brightness pass only when the
 * checker expects that one, and their mean luma follows it.
 */
TEST(CameraPatternBrightnessTest, FramesMustShowTheBrightnessTheHostSet) {
    const FrameFormat format{V4L2_PIX_FMT_YUYV, 64, 48};
    // The first comparison is against 0, so even the darkest setting must leave some luma above
    // zero.
    double previous = 0;
    // The values must stay in rising order, since each mean luma is required to exceed the
    // previous one.
    for (int brightness : {-64, 0, 64}) {
        std::vector<uint8_t> stream;
        for (uint32_t sequence : {0u, 1u, 2u}) {
            std::vector<uint8_t> nv12(pattern::nv12FrameSize(64, 48));
            pattern::renderNv12(sequence, 64, 48, nv12.data(), 64, nv12.data() + 64 * 48, 64,
                                brightness);
            std::vector<uint8_t> i420(nv12.size());
            uint8_t* u = i420.data() + 64 * 48;
            uint8_t* v = u + 32 * 24;
            libyuv::NV12ToI420(nv12.data(), 64, nv12.data() + 64 * 48, 64, i420.data(), 64, u, 32,
                               v, 32, 64, 48);
            std::vector<uint8_t> yuyv(2 * 64 * 48);
            libyuv::I420ToYUY2(i420.data(), 64, u, 32, v, 32, yuyv.data(), 128, 64, 48);
            stream.insert(stream.end(), yuyv.begin(), yuyv.end());
        }
        StreamCheckOptions options;
        options.cameraPattern = true;
        options.brightness = brightness;
        const StreamCheck result = checkStream(format, stream.data(), stream.size(), options);
        EXPECT_EQ(result.error, "") << brightness;
        EXPECT_EQ(result.frames, 3u);
        EXPECT_GT(result.meanLuma, previous) << brightness;
        previous = result.meanLuma;
        // Picks an expected brightness that differs from the rendered one: 10 for frames at 0, and
        // 0 for frames at -64 or 64.
        options.brightness = brightness == 0 ? 10 : 0;
        EXPECT_NE(checkStream(format, stream.data(), stream.size(), options).error, "");
    }
}

/* A camera encoding at another quality than the host checks against is a real fault. */
TEST(CameraPatternJpegTest, RequiresTheCamerasQuality) {
    const FrameFormat format{V4L2_PIX_FMT_MJPEG, 320, 240};
    // The first check relies on the default quality not being 50. The same bytes pass once the
    // expected quality agrees.
    const std::vector<uint8_t> jpeg = pattern::encodeJpeg(7, 320, 240, 50);
    StreamCheckOptions options;
    options.cameraPattern = true;

    EXPECT_NE(checkStream(format, jpeg.data(), jpeg.size(), options).error, "");
    options.jpegQuality = 50;
    EXPECT_EQ(checkStream(format, jpeg.data(), jpeg.size(), options).error, "");
}

/*
 * MJPEG frames the camera client encoded from a raw recording it played in a loop: each must
 * decode near the recording's frame it shows; order and repeats are the loop's.
 */
TEST(RawRecordingCheckTest, EncodedFramesMustDecodeNearTheRecording) {
    const FrameFormat format{V4L2_PIX_FMT_MJPEG, 320, 240};
    std::vector<std::vector<uint8_t>> recording;
    // The index in the recording must equal the pattern number drawn in the frame, because the
    // checker looks up the source frame by the number it reads from the picture.
    for (uint32_t sequence = 0; sequence < 4; ++sequence) {
        std::vector<uint8_t> frame(pattern::nv12FrameSize(320, 240));
        pattern::renderNv12(sequence, 320, 240, frame.data(), 320, frame.data() + 320 * 240, 320);
        recording.push_back(frame);
    }
    StreamCheckOptions options;
    // Only a pointer is stored: `recording` must outlive the checks and stay unchanged between
    // them.
    options.sourceFrames = &recording;
    const auto streamOf = [&format](std::initializer_list<uint32_t> sequences) {
        return StreamTest<cameraFrame>::streamOf(format, sequences);
    };

    // Holds a fall from 3 to 0 and an immediate repeat of 2, both of which would be faults in the
    // pattern modes without restarts.
    const std::vector<uint8_t> looped = streamOf({2, 3, 0, 1, 2, 2});
    const StreamCheck result = checkStream(format, looped.data(), looped.size(), options);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.frames, 6u);

    /* A frame the recording does not hold. */
    const std::vector<uint8_t> outside = streamOf({1, 4});
    EXPECT_NE(checkStream(format, outside.data(), outside.size(), options).error, "");

    /* A frame brighter than the recording's (as a JPEG left in limited range would be). */
    std::vector<uint8_t> brighter = recording[1];
    // Changes luma only; the chroma after the first 320 * 240 bytes stays. The clamp keeps bright
    // pixels from wrapping: 252 + 6 would otherwise become 2 instead of 255.
    for (size_t i = 0; i < size_t{320} * 240; ++i)
        brighter[i] = uint8_t(std::min(255, brighter[i] + 6));
    pattern::JpegEncoder encoder;
    std::vector<uint8_t> jpeg(pattern::JpegEncoder::maxSize(320, 240));
    // The buffer starts at the encoder's upper bound and is then shrunk to the length returned, so
    // no unused bytes follow the image in the stream.
    jpeg.resize(encoder.encodeNv12(brighter.data(), 320, brighter.data() + 320 * 240, 320, 320, 240,
                                   pattern::kDefaultJpegQuality, jpeg.data(), jpeg.size(),
                                   nullptr));
    const StreamCheck off = checkStream(format, jpeg.data(), jpeg.size(), options);
    // Matches the message, not just any error: a frame that failed to decode or whose number could
    // not be read would otherwise satisfy the test without the brightness being compared.
    EXPECT_NE(off.error.find("away from the source"), std::string::npos) << off.error;
}

} /* namespace */
} /* namespace uvcbridge::test */
