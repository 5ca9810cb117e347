// The JPEG file source: folder order, looping, passing JPEGs through and decoding them.

#include <filesystem>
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
using cameratest::stream;

// Checks the source that plays JPEG files, from one file or a folder, against pattern frames whose
// sequence number can be read back from the picture. Tests write such frames into the fixture's
// temporary folder, open a source on it and compare the numbers that come out with the order
// expected. MJPG streams get the file's bytes, NV12 streams the decoded picture. Failures are
// expected at three points: making the source, starting the stream, or fetching a frame.
constexpr uint32_t kWidth = 160, kHeight = 120;

class JpegSourceTest : public ::testing::Test {
protected:
    // Writes pattern frame `sequence` as a JPEG named `name` and returns its bytes.
    std::vector<uint8_t> writeFrame(const std::string& name, uint32_t sequence,
                                    uint32_t width = kWidth, uint32_t height = kHeight) {
        std::vector<uint8_t> jpeg = pattern::encodeJpeg(sequence, width, height);
        mDir.write(name, jpeg);
        return jpeg;
    }

    // A failed start is recorded but the source is still returned, and null comes back if it could
    // not be made. ASSERT macros need a void function, so callers check for null themselves.
    std::unique_ptr<FrameSource> openStarted(const std::string& path, const char* format) {
        std::string error;
        auto source = makeFrameSource("jpeg:" + path, &error);
        EXPECT_NE(source, nullptr) << error;
        if (source != nullptr) {
            EXPECT_TRUE(source->start(stream(kWidth, kHeight, format), &error)) << error;
        }
        return source;
    }

    // The sequence number of the next JPEG the source delivers; its bytes go to `bytes`.
    uint32_t nextSequence(FrameSource* source, std::vector<uint8_t>* bytes = nullptr) {
        std::vector<uint8_t> blob(kWidth * kHeight * 2);
        std::string error;
        // The sequence argument stays 0, because the files and their order decide which frame
        // comes next.
        ssize_t size = source->nextJpeg(0, blob.data(), blob.size(), &error);
        EXPECT_GT(size, 0) << error;
        // Leaves before the resize, where a size of -1 cast to size_t would become a huge length.
        // ~0u matches no sequence the tests write.
        if (size <= 0) return ~0u;
        blob.resize(size_t(size));
        uint32_t sequence = ~0u;
        EXPECT_TRUE(pattern::readSequenceJpeg(blob.data(), blob.size(), &sequence));
        if (bytes != nullptr) *bytes = blob;
        return sequence;
    }

    cameratest::TempDir mDir;
};

TEST_F(JpegSourceTest, FolderPlaysItsJpegsInNameOrderAndLoops) {
    // Names sort as text, so "10.jpg" comes before "2.jpg"; sorting by number would deliver
    // sequence 2 first.
    const std::vector<uint8_t> first = writeFrame("10.jpg", 1);
    writeFrame("2.jpg", 2);
    writeFrame("a.JPEG", 3);
    writeFrame("b.jpg", 4);
    writeFrame("c.jpeg", 5);
    mDir.write("notes.txt", "not a frame");
    mDir.write("d.png", "not a frame");
    // A directory with a matching extension must be passed over too, or it would come up as a
    // sixth entry after c.jpeg.
    std::filesystem::create_directory(mDir.path() + "/e.jpg");

    auto source = openStarted(mDir.path(), "MJPG");
    ASSERT_NE(source, nullptr);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(nextSequence(source.get(), &bytes), 1u);
    EXPECT_EQ(bytes, first);  // passed through as it is
    // Sequence 1 was taken above, so four more frames finish the folder, and the following 1 and 2
    // show it starting over in the same order.
    for (uint32_t sequence : {2u, 3u, 4u, 5u, 1u, 2u})
        EXPECT_EQ(nextSequence(source.get()), sequence);
}

TEST_F(JpegSourceTest, OneFileRepeats) {
    auto source =
            openStarted(mDir.write("still.jpg", pattern::encodeJpeg(9, kWidth, kHeight)), "MJPG");
    ASSERT_NE(source, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nextSequence(source.get()), 9u);
}

TEST_F(JpegSourceTest, Nv12StreamsGetTheDecodedPicture) {
    writeFrame("a.jpg", 21);
    writeFrame("b.jpg", 22);
    auto source = openStarted(mDir.path(), "NV12");
    ASSERT_NE(source, nullptr);
    // Strides of 176 bytes for 160 pixel rows make the decoder honour the stride; rows packed
    // tightly would garble the code read back below.
    const size_t yStride = kWidth + 16, uvStride = kWidth + 16;
    // Asking for 21 again after 22 checks that looping works for decoded frames as well.
    for (uint32_t sequence : {21u, 22u, 21u}) {
        std::vector<uint8_t> y(yStride * kHeight), uv(uvStride * kHeight / 2);
        std::string error;
        ASSERT_TRUE(source->nextNv12(0, y.data(), yStride, uv.data(), uvStride, &error)) << error;
        uint32_t read = ~0u;
        EXPECT_TRUE(pattern::readSequenceLuma(kWidth, kHeight, y.data(), yStride, &read));
        EXPECT_EQ(read, sequence);
    }
}

TEST_F(JpegSourceTest, RefusesFoldersWithoutJpegs) {
    std::string error;
    EXPECT_EQ(makeFrameSource("jpeg:" + mDir.path(), &error), nullptr);
    EXPECT_NE(error.find("no *.jpg or *.jpeg"), std::string::npos) << error;
    // A missing path gets a different message from a folder that exists but holds no JPEGs.
    EXPECT_EQ(makeFrameSource("jpeg:" + mDir.path() + "/missing", &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST_F(JpegSourceTest, RefusesFilesThatDoNotFitTheStream) {
    struct Case {
        const char* format;
        std::vector<uint8_t> content;
        const char* named;
    };
    // The 320x240 files are sound JPEGs of the wrong size for a 160x120 stream, and the last case
    // is a fitting file with a format the source does not offer.
    const Case cases[] = {
            {"MJPG", pattern::encodeJpeg(1, 320, 240), "320x240"},
            {"NV12", pattern::encodeJpeg(1, 320, 240), "320x240"},
            {"MJPG", {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, "not a readable JPEG"},
            {"H264", pattern::encodeJpeg(1, kWidth, kHeight), "H264"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto source = makeFrameSource("jpeg:" + mDir.write("frame.jpg", c.content), &error);
        // Making the source succeeds even for text that is no JPEG; the content is held against
        // the stream only in start.
        ASSERT_NE(source, nullptr) << error;
        EXPECT_FALSE(source->start(stream(kWidth, kHeight, c.format), &error)) << c.named;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

// A bad file later in the folder stops the stream with its name, when it comes up.
TEST_F(JpegSourceTest, ReportsABadFileWhenItsTurnComes) {
    writeFrame("a.jpg", 1);
    // Only the second file has the wrong size, so openStarted succeeds and the first frame plays
    // before the error shows.
    writeFrame("b.jpg", 2, 320, 240);
    auto source = openStarted(mDir.path(), "MJPG");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(nextSequence(source.get()), 1u);
    std::vector<uint8_t> blob(kWidth * kHeight * 2);
    std::string error;
    EXPECT_EQ(source->nextJpeg(0, blob.data(), blob.size(), &error), -1);
    EXPECT_NE(error.find("b.jpg is 320x240"), std::string::npos) << error;
}

TEST_F(JpegSourceTest, RefusesABufferTooSmall) {
    auto source =
            openStarted(mDir.write("still.jpg", pattern::encodeJpeg(9, kWidth, kHeight)), "MJPG");
    ASSERT_NE(source, nullptr);
    // Start cannot foresee this failure, as the buffer's capacity is first known when nextJpeg is
    // called.
    std::vector<uint8_t> blob(64);
    std::string error;
    EXPECT_EQ(source->nextJpeg(0, blob.data(), blob.size(), &error), -1);
    EXPECT_NE(error.find("does not fit"), std::string::npos) << error;
}

}  // namespace
