// JPEG pictures of the pattern, their decoding, and the RGB and PNG pictures of frames.

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pattern/Jpeg.h>
#include <pattern/Rgb.h>
#include <pattern/TestPattern.h>

#include "TestFiles.h"

namespace {

using namespace uvcbridge::pattern;
using cameratest::chromaWidth;
using cameratest::daemonYuyv;
using cameratest::packedNv12;

// `size` must not be zero: 0/0 gives NaN, and then every comparison with a limit fails. Both
// buffers must hold at least `size` bytes. For {10, 20} against {12, 19} the sum is 2 + 1 and the
// result 1.5.
double meanAbsoluteDifference(const uint8_t* a, const uint8_t* b, size_t size) {
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += static_cast<uint64_t>(std::abs(int(a[i]) - int(b[i])));
    return double(sum) / double(size);
}

// Looks at every byte pair instead of walking the segments. Inside compressed scan data 0xFF is
// followed only by 0x00 or a restart marker, so the scan gives no false hit for 0xC0 or 0xC2.
// Writing `i + 1 < size` rather than `i < size - 1` keeps an empty vector from wrapping round.
bool hasMarker(const std::vector<uint8_t>& jpeg, uint8_t marker) {
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
    return false;
}

TEST(JpegTest, EncodingIsDeterministicBaseline) {
    std::vector<uint8_t> first = encodeJpeg(9, 641, 481);
    // Must stop the test on failure: `first.size() - 2` further down would wrap round for an empty
    // result.
    ASSERT_GT(first.size(), 4u);
    EXPECT_EQ(first, encodeJpeg(9, 641, 481));
    EXPECT_NE(first, encodeJpeg(10, 641, 481));
    // The fourth argument is the quality. The check holds only while the default is not itself 50.
    EXPECT_NE(first, encodeJpeg(9, 641, 481, 50));

    // The start marker FF D8 must be the very first bytes and the end marker FF D9 the very last,
    // so nothing precedes or trails the picture.
    EXPECT_EQ(first[0], 0xFF);
    EXPECT_EQ(first[1], 0xD8);
    EXPECT_EQ(first[first.size() - 2], 0xFF);
    EXPECT_EQ(first[first.size() - 1], 0xD9);
    EXPECT_TRUE(hasMarker(first, 0xC0));   // baseline frame
    EXPECT_FALSE(hasMarker(first, 0xC2));  // not progressive

    // With odd sizes the header has to give the true picture size; one rounded up to whole 8-pixel
    // blocks would read 648x488.
    uint32_t width = 0, height = 0;
    EXPECT_TRUE(readJpegSize(first.data(), first.size(), &width, &height));
    EXPECT_EQ(width, 641u);
    EXPECT_EQ(height, 481u);
}

TEST(JpegTest, EncodingRefusesSizesOutOfRange) {
    EXPECT_TRUE(encodeJpeg(0, 0, 480).empty());
    EXPECT_TRUE(encodeJpeg(0, 640, 0).empty());
    // One past the limit in the width alone, with a valid height, so that only the upper bound can
    // cause the refusal.
    EXPECT_TRUE(encodeJpeg(0, kMaxJpegDimension + 1, 16).empty());
}

// The range is widened on encoding and narrowed on decoding: the round trip must come back near
// the rendering, luma and chroma (a swapped or unconverted plane is far off on the bars).
TEST(JpegTest, DecodingToNv12ComesBackNearTheRendering) {
    // The second size is odd both ways: 97x35 has 49x18 chroma samples, so a luma row takes 97
    // bytes and a chroma row 98. A decoder using one stride for both planes fails there.
    for (auto [width, height] : {std::pair{640u, 480u}, std::pair{97u, 35u}}) {
        std::vector<uint8_t> jpeg = encodeJpeg(3, width, height, 95);
        std::vector<uint8_t> want = packedNv12(3, width, height);
        std::vector<uint8_t> got(want.size());
        std::string error;
        ASSERT_TRUE(decodeJpegNv12(jpeg.data(), jpeg.size(), width, height, got.data(), width,
                                   got.data() + size_t{width} * height, 2 * chromaWidth(width),
                                   &error))
                << error;
        // The planes are measured apart because chroma is only about a third of the bytes:
        // averaged over the whole frame, a chroma error would count for a third of its size.
        const size_t luma = size_t{width} * height;
        EXPECT_LT(meanAbsoluteDifference(got.data(), want.data(), luma), 2.0) << width;
        EXPECT_LT(meanAbsoluteDifference(got.data() + luma, want.data() + luma, want.size() - luma),
                  2.0)
                << width;
    }
}

TEST(JpegTest, DecodingToNv12RefusesAnotherSize) {
    std::vector<uint8_t> jpeg = encodeJpeg(3, 64, 48);
    // Sized for the 64x64 asked for, not for the 64x48 of the JPEG, so the buffer fits the call's
    // arguments and only the size mismatch is left to refuse.
    std::vector<uint8_t> planes(nv12FrameSize(64, 64));
    std::string error;
    EXPECT_FALSE(decodeJpegNv12(jpeg.data(), jpeg.size(), 64, 64, planes.data(), 64,
                                planes.data() + 64 * 64, 64, &error));
    // The error has to name the size found in the JPEG, not just the one requested.
    EXPECT_NE(error.find("64x48"), std::string::npos) << error;
}

TEST(JpegTest, DamagedJpegsFailToDecode) {
    std::vector<uint8_t> good = encodeJpeg(5, 320, 240);
    // The first half still begins like a proper JPEG, so a look at the leading bytes is not enough
    // to refuse it.
    std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
    std::vector<uint8_t> noise(1000);
    // Starts with 11, 48, which is no JPEG start marker. The cast wraps at 256, so the noise is
    // the same on every run.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 37 + 11);
    for (const auto& bytes : {cut, noise, std::vector<uint8_t>{}}) {
        std::vector<uint8_t> luma;
        uint32_t width = 0, height = 0, sequence = 0;
        std::string error;
        EXPECT_FALSE(decodeJpegLuma(bytes.data(), bytes.size(), &luma, &width, &height, &error))
                << bytes.size();
        // A failure must also leave a text, even for the empty input.
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(readSequenceJpeg(bytes.data(), bytes.size(), &sequence)) << bytes.size();
    }
}

TEST(RgbTest, BarsComeOutInTheirColours) {
    const uint32_t width = 640, height = 480;
    std::vector<uint8_t> nv12 = packedNv12(0, width, height);
    std::vector<uint8_t> rgb;
    // The chroma stride may equal `width` here only because 640 is even; an odd width needs `2 *
    // chromaWidth(width)`.
    ASSERT_TRUE(rgbFromNv12(width, height, nv12.data(), width, nv12.data() + width * height, width,
                            &rgb));
    ASSERT_EQ(rgb.size(), 3u * width * height);
    // Row 200 is below the code and above the moving square; bars are 80 pixels wide.
    auto pixelAt = [&](uint32_t x) { return &rgb[(200 * width + x) * 3]; };
    struct Bar {
        uint32_t x;
        int r, g, b;
    };
    // Each x is the middle of a bar: 440 / 80 is 5.5, so bar 5. White has luma 180 in limited
    // range, and (180 - 16) * 255 / 219 gives 191. The red and blue bars catch swapped chroma or
    // swapped channels, which a grey bar cannot show.
    for (const Bar& bar : {Bar{40, 191, 191, 191}, Bar{120, 191, 191, 0}, Bar{440, 191, 0, 0},
                           Bar{520, 0, 0, 191}}) {
        const uint8_t* p = pixelAt(bar.x);
        EXPECT_NEAR(p[0], bar.r, 8) << bar.x;
        EXPECT_NEAR(p[1], bar.g, 8) << bar.x;
        EXPECT_NEAR(p[2], bar.b, 8) << bar.x;
    }
}

TEST(RgbTest, YuyvAndJpegGiveTheSamePictureAsNv12) {
    for (auto [width, height] : {std::pair{640u, 480u}, std::pair{641u, 481u}}) {
        const uint32_t cw = chromaWidth(width);
        std::vector<uint8_t> nv12 = packedNv12(8, width, height);
        std::vector<uint8_t> fromNv12, fromYuyv, fromJpeg;
        ASSERT_TRUE(rgbFromNv12(width, height, nv12.data(), width,
                                nv12.data() + size_t{width} * height, 2 * cw, &fromNv12));

        // Tightly packed, so that reading past an odd-width row would leave the buffer.
        std::vector<uint8_t> yuyv = daemonYuyv(8, width, height, 2 * size_t{width});
        // For 641 pixels a row is 1282 bytes: 320 whole pairs, then the last pixel's Y and U. Its
        // V has no room, so the converter must manage without it.
        ASSERT_TRUE(rgbFromYuyv(width, height, yuyv.data(), 2 * size_t{width}, &fromYuyv));
        // The difference below reads both buffers over one size, so unequal sizes must end the
        // test first.
        ASSERT_EQ(fromYuyv.size(), fromNv12.size());
        EXPECT_LT(meanAbsoluteDifference(fromYuyv.data(), fromNv12.data(), fromNv12.size()), 0.5);

        std::vector<uint8_t> jpeg = encodeJpeg(8, width, height, 95);
        uint32_t jpegWidth = 0, jpegHeight = 0;
        ASSERT_TRUE(rgbFromJpeg(jpeg.data(), jpeg.size(), &fromJpeg, &jpegWidth, &jpegHeight));
        EXPECT_EQ(jpegWidth, width);
        EXPECT_EQ(jpegHeight, height);
        ASSERT_EQ(fromJpeg.size(), fromNv12.size());
        // The limit is wider than the 0.5 for YUYV, which carries the same samples in another
        // order, while JPEG loses some detail.
        EXPECT_LT(meanAbsoluteDifference(fromJpeg.data(), fromNv12.data(), fromNv12.size()), 3.0);
    }
}

TEST(RgbTest, PngHoldsThePicture) {
    cameratest::TempDir dir;
    const uint32_t width = 33, height = 17;
    std::vector<uint8_t> rgb(3 * width * height);
    // Values wrap at 256 and neighbours differ by 7, so swapped channels show. Rows are 99 bytes,
    // no multiple of four, so row padding left in the file would show too.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
    const std::string path = dir.path() + "/frame.png";
    std::string error;
    ASSERT_TRUE(writePng(path, width, height, rgb.data(), &error)) << error;

    png_image image;
    // libpng's simplified API wants the struct zeroed and its version set before the first call.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
    // Must come after the begin call, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which works out the buffer size from this field.
    image.format = PNG_FORMAT_RGB;
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    std::vector<uint8_t> read(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, which makes the result comparable with `rgb` as
    // a whole.
    ASSERT_NE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr), 0) << image.message;
    EXPECT_EQ(read, rgb);
}

TEST(RgbTest, PngToAFolderThatIsNotThereFails) {
    cameratest::TempDir dir;
    std::vector<uint8_t> rgb(3 * 4 * 4);
    std::string error;
    // The parent folder does not exist and must not be created silently; the error has to carry
    // the path that failed.
    EXPECT_FALSE(writePng(dir.path() + "/missing/frame.png", 4, 4, rgb.data(), &error));
    EXPECT_NE(error.find("missing/frame.png"), std::string::npos) << error;
}

}  // namespace
