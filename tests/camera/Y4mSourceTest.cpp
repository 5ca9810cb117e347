// The Y4M file source: header and frame parsing, damaged and cut-off files, looping.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <camera/FrameSource.h>
#include <pattern/Jpeg.h>
#include <pattern/TestPattern.h>

#include "StreamFixtures.h"
#include "TestFiles.h"

namespace {

using namespace uvcbridge;
using namespace uvcbridge::camera;
using cameratest::chromaHeight;
using cameratest::chromaWidth;
using cameratest::packedI420;

// Chroma is 33x25, so a frame is 65 * 49 + 2 * 33 * 25 = 4835 bytes. Rounding down to 32x24 would
// shift every frame after the first.
constexpr uint32_t kWidth = 65, kHeight = 49;  // odd, so that chroma rounding shows

// The defaults match the clip that `y4mFile` writes; tests pass other sizes to provoke a refusal.
StreamConfig nv12Stream(uint32_t width = kWidth, uint32_t height = kHeight) {
    return cameratest::stream(width, height, "NV12");
}

// A Y4M file whose frame k is pattern frame 100 + k.
std::string y4mFile(uint32_t frames,
                    const std::string& header = "YUV4MPEG2 W65 H49 F30:1 Ip A1:1 C420jpeg",
                    const std::string& frameLine = "FRAME") {
    // The pixel data is 65x49 whatever `header` says, so a header meant to be accepted has to
    // state that size. With no frames the result is the header line alone.
    std::string file = header + "\n";
    for (uint32_t k = 0; k < frames; ++k) {
        // Counting from 100 keeps the sequence in the picture apart from the frame's index in the
        // file.
        std::vector<uint8_t> i420 = packedI420(100 + k, kWidth, kHeight);
        file += frameLine + "\n";
        file.append(i420.begin(), i420.end());
    }
    return file;
}

// GoogleTest creates a new object of this class for each test, so no test sees the files of
// another.
class Y4mSourceTest : public ::testing::Test {
protected:
    // The prefix selects the kind of source and the rest is the path. Tests expect null with a
    // text in `error` when the content is refused at this point, before any stream starts.
    std::unique_ptr<FrameSource> open(const std::string& content, std::string* error) {
        return makeFrameSource("y4m:" + mDir.write("clip.y4m", content), error);
    }

    // Delivers one frame into strided planes and checks it is pattern frame `sequence`,
    // unchanged, with the bytes after each row untouched.
    void expectFrame(FrameSource* source, uint32_t sequence) {
        // The strides are 72 and 73, so a source that uses one for both planes, or assumes packed
        // rows, is caught.
        const size_t yStride = kWidth + 7, uvStride = 2 * chromaWidth(kWidth) + 7;
        const size_t lumaBytes = yStride * kHeight;
        std::vector<uint8_t> frame(lumaBytes + uvStride * chromaHeight(kHeight), 0x5A);
        std::string error;
        // A fatal failure here leaves only this helper; the test that called it carries on.
        ASSERT_TRUE(source->nextNv12(0, frame.data(), yStride, frame.data() + lumaBytes, uvStride,
                                     &error))
                << error;
        // Collects the pixels without their padding: 65 bytes a luma row, 66 a chroma row, 4835 in
        // all.
        std::vector<uint8_t> packed;
        for (uint32_t row = 0; row < kHeight; ++row) {
            packed.insert(packed.end(), &frame[row * yStride], &frame[row * yStride + kWidth]);
            // The byte right after the row's pixels must still hold the fill.
            EXPECT_EQ(frame[row * yStride + kWidth], 0x5A);
        }
        for (uint32_t row = 0; row < chromaHeight(kHeight); ++row) {
            const uint8_t* line = &frame[lumaBytes + row * uvStride];
            packed.insert(packed.end(), line, line + 2 * chromaWidth(kWidth));
        }
        EXPECT_TRUE(
                pattern::checkNv12(sequence, kWidth, kHeight, packed.data(), packed.size(), kWidth))
                << "expected frame " << sequence;
    }

    cameratest::TempDir mDir;
};

TEST_F(Y4mSourceTest, PlaysFramesUnchangedAndLoops) {
    std::string error;
    auto source = open(y4mFile(3), &error);
    ASSERT_NE(source, nullptr) << error;
    ASSERT_TRUE(source->start(nv12Stream(), &error)) << error;
    // Seven reads of a three-frame file pass its end twice, so the jump back to the first frame is
    // tested more than once.
    for (uint32_t k : {100, 101, 102, 100, 101, 102, 100}) expectFrame(source.get(), k);

    // A new stream starts again at the first frame.
    source->stop();
    ASSERT_TRUE(source->start(nv12Stream(), &error)) << error;
    // After seven reads the next frame in line would have been 101, so 100 shows that the start
    // went back to the beginning.
    expectFrame(source.get(), 100);
}

TEST_F(Y4mSourceTest, AcceptsEveryFourTwoZeroTagAndFrameParameters) {
    // A header without a C tag counts as 4:2:0 as well.
    for (const char* chroma : {"", " C420", " C420mpeg2", " C420paldv"}) {
        std::string error;
        // Two spaces after the magic word and an unknown X tag have to be skipped, not refused.
        auto source = open(y4mFile(2, std::string("YUV4MPEG2  W65 H49 F25:1 XYSCSS=420") + chroma,
                                   "FRAME Ip XTAG=1"),
                           &error);
        ASSERT_NE(source, nullptr) << chroma << ": " << error;
        ASSERT_TRUE(source->start(nv12Stream(), &error)) << error;
        expectFrame(source.get(), 100);
        // The second frame is only found if the length of the first FRAME line is counted with its
        // parameters: 16 bytes here instead of 6.
        expectFrame(source.get(), 101);
    }
}

TEST_F(Y4mSourceTest, RefusesBadHeaders) {
    struct Case {
        std::string content;
        const char* named;
    };
    // The first three rows have no newline to end the header, and the long one makes sure the
    // search for it gives up. "W65x" needs the whole number checked, not just its leading digits,
    // and the huge height does not fit 32 bits. C420p10 begins like an accepted tag, so matching
    // on "C420" alone would let its deeper samples through.
    const Case cases[] = {
            {"", "no complete Y4M header"},
            {"YUV4MPEG2 W65 H49", "no complete Y4M header"},
            {std::string(5000, 'Y'), "no complete Y4M header"},
            {"YUV4MPEG W65 H49\nFRAME\n", "not a Y4M file"},
            {"P5 65 49 255\n", "not a Y4M file"},
            {"YUV4MPEG2 H49\nFRAME\n", "without W and H"},
            {"YUV4MPEG2 W65\nFRAME\n", "without W and H"},
            {"YUV4MPEG2 W0 H49\nFRAME\n", "invalid Y4M width"},
            {"YUV4MPEG2 W-65 H49\nFRAME\n", "invalid Y4M width"},
            {"YUV4MPEG2 W65x H49\nFRAME\n", "invalid Y4M width"},
            {"YUV4MPEG2 W65 H99999999999\nFRAME\n", "invalid Y4M height"},
            {"YUV4MPEG2 W65 H49 C422\nFRAME\n", "C422"},
            {"YUV4MPEG2 W65 H49 C420p10\nFRAME\n", "C420p10"},
            {"YUV4MPEG2 W65 H49 Cmono\nFRAME\n", "Cmono"},
    };
    for (const Case& c : cases) {
        std::string error;
        // Shortened so that the 5000-byte case does not flood the message.
        EXPECT_EQ(open(c.content, &error), nullptr) << c.content.substr(0, 40);
        EXPECT_NE(error.find(c.named), std::string::npos)
                << c.content.substr(0, 40) << " -> " << error;
    }
}

TEST_F(Y4mSourceTest, RefusesAFrameWithoutItsHeader) {
    std::string file = y4mFile(2);
    // Searches from the end to reach the last frame's line. The replacement has the same length,
    // so the file size stays right and only the marker is wrong.
    const std::string::size_type second = file.rfind("FRAME\n");
    file.replace(second, 6, "FRAMX\n");
    std::string error;
    // Opening already fails, although the first frame is sound: the frame lines are checked before
    // anything plays. The error counts frames from 0.
    EXPECT_EQ(open(file, &error), nullptr);
    EXPECT_NE(error.find("no FRAME header for frame 1"), std::string::npos) << error;
}

// A file cut off in the middle of a frame, or of a frame line, plays its complete frames.
TEST_F(Y4mSourceTest, CutOffFilesPlayTheirCompleteFrames) {
    const std::string whole = y4mFile(3);
    // The picture plus the 6 bytes of "FRAME\n": 4835 + 6 = 4841.
    const size_t frameBytes = pattern::nv12FrameSize(kWidth, kHeight) + 6;
    // These cut 1, 2420, 4840 and 4844 bytes. The third leaves just the "F" of the last frame
    // line; the fourth removes the last frame and 3 bytes of the one before, so a single frame
    // remains.
    for (size_t cut : {size_t{1}, frameBytes / 2, frameBytes - 1, frameBytes + 3}) {
        std::string error;
        auto source = open(whole.substr(0, whole.size() - cut), &error);
        ASSERT_NE(source, nullptr) << cut << ": " << error;
        ASSERT_TRUE(source->start(nv12Stream(), &error)) << error;
        const uint32_t frames = cut > frameBytes ? 1 : 2;
        // Plays the complete frames twice, so the loop has to turn at the last complete frame and
        // not at the end of the file.
        for (uint32_t k = 0; k < 2 * frames; ++k) expectFrame(source.get(), 100 + k % frames);
    }
}

TEST_F(Y4mSourceTest, RefusesFilesWithoutACompleteFrame) {
    const std::string one = y4mFile(1);
    // A header with nothing after it, and a lone frame missing its last byte: dropping the cut-off
    // frame leaves nothing to play, so the file is refused.
    for (const std::string& content : {y4mFile(0), one.substr(0, one.size() - 1)}) {
        std::string error;
        EXPECT_EQ(open(content, &error), nullptr);
        EXPECT_NE(error.find("no complete frame"), std::string::npos) << error;
    }
}

TEST_F(Y4mSourceTest, RefusesStreamsItCannotFeed) {
    std::string error;
    auto source = open(y4mFile(1), &error);
    ASSERT_NE(source, nullptr) << error;

    // The source does not scale. The error has to name both sizes, the file's and the stream's.
    EXPECT_FALSE(source->start(nv12Stream(64, 49), &error));
    EXPECT_NE(error.find("65x49"), std::string::npos) << error;
    EXPECT_NE(error.find("64x49"), std::string::npos) << error;

    // The same source is asked again after a refusal, now at the right size, so only the format
    // can be at fault.
    EXPECT_FALSE(source->start(cameratest::stream(kWidth, kHeight, "H264"), &error));
    EXPECT_NE(error.find("H264"), std::string::npos) << error;
}

// A raw source feeds an MJPEG stream with its frames encoded at the chosen quality: they decode
// near the file's frames, and are the very JPEGs of those frames.
TEST_F(Y4mSourceTest, MjpegStreamsAreItsFramesEncoded) {
    for (int quality : {85, 40}) {
        std::string error;
        SourceOptions options;
        // The quality belongs to the source and is set when it is made, not when a stream starts.
        options.jpegQuality = quality;
        auto source = makeFrameSource("y4m:" + mDir.write("clip.y4m", y4mFile(2)), &error, options);
        ASSERT_NE(source, nullptr) << error;
        ASSERT_TRUE(source->start(cameratest::stream(kWidth, kHeight, "MJPG"), &error)) << error;
        std::vector<uint8_t> blob(64 * 1024);
        // The third read wraps round, so the first frame must encode to the same bytes again.
        for (uint32_t k : {0u, 1u, 0u}) {
            const ssize_t size = source->nextJpeg(0, blob.data(), blob.size(), &error);
            ASSERT_GT(size, 0) << error;
            // Comparing with a fresh encoding works only because the encoder gives the same bytes
            // for the same frame and quality.
            const std::vector<uint8_t> want =
                    pattern::encodeJpeg(100 + k, kWidth, kHeight, quality);
            // Passing both ends of each range makes a difference in length count as a mismatch
            // too.
            EXPECT_TRUE(std::equal(want.begin(), want.end(), blob.begin(), blob.begin() + size))
                    << "quality " << quality << ", frame " << k;
            pattern::JpegDistance distance;
            ASSERT_TRUE(pattern::jpegDistanceToNv12(
                    blob.data(), size_t(size),
                    cameratest::packedNv12(100 + k, kWidth, kHeight).data(), kWidth, kHeight,
                    &distance, &error))
                    << error;
            // Coarser quality gets wider limits, 6 in place of 3 for luma and 8 in place of 5 for
            // chroma.
            EXPECT_LT(distance.luma, quality > 50 ? 3.0 : 6.0) << quality;  // of 255
            EXPECT_LT(distance.chroma, quality > 50 ? 5.0 : 8.0) << quality;
        }
        // A JPEG that does not fit the 10 bytes offered must be reported, not cut short.
        EXPECT_EQ(source->nextJpeg(0, blob.data(), 10, &error), -1);
        EXPECT_NE(error.find("exceeds"), std::string::npos) << error;
        std::vector<uint8_t> planes(pattern::nv12FrameSize(kWidth, kHeight));
        // A stream started as MJPG must not hand out raw frames, even though the source holds
        // them.
        EXPECT_FALSE(source->nextNv12(0, planes.data(), kWidth, planes.data() + kWidth * kHeight,
                                      2 * chromaWidth(kWidth), &error));
        source->stop();
        // After a stop the same source can serve the other format, again from its first frame.
        ASSERT_TRUE(source->start(nv12Stream(), &error)) << error;
        expectFrame(source.get(), 100);
    }
}

TEST_F(Y4mSourceTest, RefusesWhatIsNoFile) {
    std::string error;
    EXPECT_EQ(makeFrameSource("y4m:" + mDir.path() + "/missing.y4m", &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    // The path of an existing folder: it must be turned down for its kind, with another text than
    // a path that is missing.
    EXPECT_EQ(makeFrameSource("y4m:" + mDir.path(), &error), nullptr);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
