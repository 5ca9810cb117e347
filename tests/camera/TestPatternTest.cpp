// The test pattern: deterministic rendering, its sequence code read back from every layout a
// host receives, and the pixel-exact frame checks.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pattern/Jpeg.h>
#include <pattern/TestPattern.h>

#include "TestFiles.h"

namespace {

using namespace uvcbridge::pattern;
using cameratest::chromaHeight;
using cameratest::chromaWidth;
using cameratest::daemonYuyv;
using cameratest::packedNv12;

struct Size {
    uint32_t width, height;
};

// Common camera sizes, odd ones, and the smallest that carries the code.
const Size kSizes[] = {{1920, 1080}, {640, 480}, {641, 481}, {176, 144}, {97, 35}, {48, 16}};
// No bits set, the lowest one, a mix and all of them, so that a reversed bit order or a cell stuck
// at one value shows.
const uint32_t kSequences[] = {0, 1, 0x12345678, 0xFFFFFFFF};

// Labels a failure inside the nested loops, as in "640x480 #42".
std::string name(const Size& size, uint32_t sequence) {
    return std::to_string(size.width) + "x" + std::to_string(size.height) + " #" +
           std::to_string(sequence);
}

// Planes with rows longer than the picture, the spare bytes set to a sentinel.
struct PaddedNv12 {
    static constexpr uint8_t kSentinel = 0xA7;
    // Being odd, it makes the strides unaligned for even widths: 640 gives 653 for both planes.
    // For 641 they are 654 and 655, so a renderer that mixes up the two strides is caught.
    static constexpr size_t kPadding = 13;
    uint32_t width, height;
    // Members are initialised in the order they are declared, and the vectors below are sized from
    // these strides, so the strides must stay above them.
    size_t yStride, uvStride;
    std::vector<uint8_t> y, uv;

    PaddedNv12(uint32_t w, uint32_t h)
        : width(w),
          height(h),
          yStride(w + kPadding),
          uvStride(2 * chromaWidth(w) + kPadding),
          y(yStride * h, kSentinel),
          uv(uvStride * chromaHeight(h), kSentinel) {}

    // Writes over the previous picture without resetting the padding, so `paddingIntact` covers
    // all renderings since construction.
    void render(uint32_t sequence) {
        renderNv12(sequence, width, height, y.data(), yStride, uv.data(), uvStride);
    }
    // Looks only at the bytes after each row's pixels, since a pixel may hold the sentinel's value
    // by right. At 97x35 these are bytes 97 to 109 of a luma row and 98 to 110 of each of the 18
    // chroma rows.
    bool paddingIntact() const {
        for (uint32_t row = 0; row < height; ++row)
            for (size_t x = width; x < yStride; ++x)
                if (y[row * yStride + x] != kSentinel) return false;
        for (uint32_t row = 0; row < chromaHeight(height); ++row)
            for (size_t x = 2 * chromaWidth(width); x < uvStride; ++x)
                if (uv[row * uvStride + x] != kSentinel) return false;
        return true;
    }
};

// Paints code cell `index` of a packed luma plane with one value.
void paintCell(std::vector<uint8_t>* luma, const Size& size, uint32_t index, uint8_t value) {
    // This is 0 when the frame is too small for the code, and then nothing is painted.
    const uint32_t cell = codeCellSize(size.width, size.height);
    // Cells lie twelve to a row from the top left corner: index 33 is in cell row 33 / 12 = 2 and
    // column 33 % 12 = 9. The plane must be packed, as the picture's width serves as its stride.
    for (uint32_t row = 0; row < cell; ++row)
        memset(luma->data() + (index / 12 * cell + row) * size_t{size.width} + index % 12 * cell,
               value, cell);
}

// Takes the pixel in the middle of the cell, using the same index layout as `paintCell`. The frame
// must be large enough to carry the code.
uint8_t cellValue(const std::vector<uint8_t>& luma, const Size& size, uint32_t index) {
    const uint32_t cell = codeCellSize(size.width, size.height);
    return luma[(index / 12 * cell + cell / 2) * size_t{size.width} + index % 12 * cell + cell / 2];
}

TEST(TestPatternTest, RenderingIsDeterministicAndStaysInsideTheRows) {
    for (const Size& size : kSizes) {
        // Both start with the same sentinel, so the whole vectors can be compared, padding
        // included.
        PaddedNv12 first(size.width, size.height), second(size.width, size.height);
        first.render(42);
        second.render(42);
        EXPECT_EQ(first.y, second.y) << name(size, 42);
        EXPECT_EQ(first.uv, second.uv) << name(size, 42);
        EXPECT_TRUE(first.paddingIntact()) << name(size, 42);

        // `first` still holds frame 42. One step in the sequence has to change the luma at every
        // size, even where the code takes up much of the frame.
        second.render(43);
        EXPECT_NE(first.y, second.y) << name(size, 43);
    }
}

TEST(TestPatternTest, TheSquareMovesOutsideTheCode) {
    const Size size{640, 480};
    std::vector<uint8_t> first = packedNv12(0, size.width, size.height);
    std::vector<uint8_t> later = packedNv12(10, size.width, size.height);
    // The code is four rows of cells high. Comparing only the luma below it means the changed
    // sequence bits cannot account for the difference; the moving square must.
    const size_t codeRows = 4 * codeCellSize(size.width, size.height);
    const size_t lumaSize = size_t{size.width} * size.height;
    EXPECT_FALSE(std::equal(first.begin() + codeRows * size.width, first.begin() + lumaSize,
                            later.begin() + codeRows * size.width));
}

TEST(TestPatternTest, SequenceReadsBackFromNv12AndYuyv) {
    for (const Size& size : kSizes) {
        for (uint32_t sequence : kSequences) {
            PaddedNv12 frame(size.width, size.height);
            frame.render(sequence);
            // Starts as the complement of the expected value, so a reader that reports success
            // without storing anything fails for every sequence, 0 included.
            uint32_t read = ~sequence;
            EXPECT_TRUE(
                    readSequenceLuma(size.width, size.height, frame.y.data(), frame.yStride, &read))
                    << name(size, sequence);
            EXPECT_EQ(read, sequence) << name(size, sequence);

            // The tightest stride. At odd widths the last pixel pair is cut short, and the reader
            // must not need its missing bytes.
            const size_t stride = 2 * size_t{size.width};
            std::vector<uint8_t> yuyv = daemonYuyv(sequence, size.width, size.height, stride);
            // Reset, or the value left by the luma reader would hide a YUYV reader that stores
            // nothing.
            read = ~sequence;
            EXPECT_TRUE(readSequenceYuyv(size.width, size.height, yuyv.data(), stride, &read))
                    << name(size, sequence);
            EXPECT_EQ(read, sequence) << name(size, sequence);
        }
    }
}

TEST(TestPatternTest, SequenceSurvivesJpegCompression) {
    for (const Size& size : kSizes) {
        // Quality 20 is the hard case: coarse compression smears the cell edges, most of all in
        // the 48x16 frame, where twelve cells across leave at most 4 pixels for each.
        for (int quality : {20, kDefaultJpegQuality}) {
            const uint32_t sequence = 0x89ABCDEF;
            std::vector<uint8_t> jpeg = encodeJpeg(sequence, size.width, size.height, quality);
            uint32_t read = 0;
            EXPECT_TRUE(readSequenceJpeg(jpeg.data(), jpeg.size(), &read))
                    << name(size, sequence) << " quality " << quality;
            EXPECT_EQ(read, sequence) << name(size, sequence) << " quality " << quality;
        }
    }
}

TEST(TestPatternTest, FramesTooSmallForTheCodeCarryNone) {
    // One column short, one row short, and the smallest picture there is: the code needs 48x16,
    // and missing either dimension is enough to drop it.
    for (const Size& size : {Size{47, 16}, Size{48, 15}, Size{1, 1}}) {
        EXPECT_EQ(codeCellSize(size.width, size.height), 0u) << name(size, 0);
        // Rendering still has to work at these sizes; only the code is left out. A 1x1 frame is 3
        // bytes, one luma and one chroma pair.
        std::vector<uint8_t> frame = packedNv12(5, size.width, size.height);
        uint32_t read = 0;
        EXPECT_FALSE(readSequenceLuma(size.width, size.height, frame.data(), size.width, &read))
                << name(size, 5);
    }
}

TEST(TestPatternTest, DamagedCodeIsRejected) {
    const Size size{320, 240};
    const uint32_t sequence = 0x0F0F1234;
    // A data bit, a CRC bit, a marker bit; then a cell that is neither dark nor light.
    struct Damage {
        uint32_t cell;
        bool flip;
    };
    for (const Damage& damage :
         {Damage{3, true}, Damage{33, true}, Damage{45, true}, Damage{10, false}}) {
        // Rendered anew for each case, so that one damaged cell is tested at a time.
        std::vector<uint8_t> luma = packedNv12(sequence, size.width, size.height);
        // 251 is 16 + 235, so the subtraction swaps limited range's black and white: 16 becomes
        // 235 and 235 becomes 16. The flipped cell is then perfectly legible and just carries the
        // wrong bit. The 126 lies about halfway between the two.
        uint8_t value = damage.flip ? uint8_t(251 - cellValue(luma, size, damage.cell)) : 126;
        paintCell(&luma, size, damage.cell, value);
        uint32_t read = 0;
        EXPECT_FALSE(readSequenceLuma(size.width, size.height, luma.data(), size.width, &read))
                << "cell " << damage.cell;
    }
    // Every cell reads the same here, at the ends of limited and of full range. A plain black
    // picture must not pass for sequence 0, nor a plain white one for all bits set.
    for (uint8_t flat : {uint8_t{0}, uint8_t{16}, uint8_t{235}, uint8_t{255}}) {
        std::vector<uint8_t> luma(size_t{size.width} * size.height, flat);
        uint32_t read = 0;
        EXPECT_FALSE(readSequenceLuma(size.width, size.height, luma.data(), size.width, &read))
                << "flat " << int(flat);
    }
}

TEST(TestPatternTest, CheckNv12AcceptsOnlyTheExactFrame) {
    for (const Size& size : {Size{640, 480}, Size{97, 35}}) {
        const uint32_t sequence = 77;
        // The daemon's NV12 layout: luma rows, then chroma rows, all at one stride.
        const size_t stride = size.width + 3 + size.width % 2;
        // The stride is 643 for 640x480. For 97x35 it is 97 + 3 + 1 = 101, which leaves room for
        // the 98 bytes of a chroma row.
        const size_t lumaBytes = stride * size.height;
        // The fill stays in the padding after rendering, so the check passes only if it leaves the
        // padding out of the comparison.
        std::vector<uint8_t> frame(lumaBytes + stride * chromaHeight(size.height), 0x55);
        renderNv12(sequence, size.width, size.height, frame.data(), stride,
                   frame.data() + lumaBytes, stride);
        std::string mismatch;
        EXPECT_TRUE(checkNv12(sequence, size.width, size.height, frame.data(), frame.size(), stride,
                              &mismatch))
                << mismatch;
        // The neighbouring sequence must not pass, and the text argument may be left out.
        EXPECT_FALSE(checkNv12(sequence + 1, size.width, size.height, frame.data(), frame.size(),
                               stride));

        // Only the last row's pixels need to be there, not its padding.
        const size_t shortest = frame.size() - (stride - 2 * chromaWidth(size.width));
        // At 97x35 the buffer has 101 * (35 + 18) = 5353 bytes, of which the last 3 are padding:
        // 5350 are enough and 5349 are not.
        EXPECT_TRUE(checkNv12(sequence, size.width, size.height, frame.data(), shortest, stride));
        EXPECT_FALSE(checkNv12(sequence, size.width, size.height, frame.data(), shortest - 1,
                               stride, &mismatch));
        EXPECT_NE(mismatch.find("too short"), std::string::npos) << mismatch;

        // The first and last pixel bytes of each plane, where a loop that stops one row or column
        // early would miss the damage. At 97x35 they are 0, 3530, 3535 and 5349.
        for (size_t offset : {size_t{0}, lumaBytes - stride + size.width - 1, lumaBytes,
                              frame.size() - stride + 2 * chromaWidth(size.width) - 1}) {
            std::vector<uint8_t> damaged = frame;
            // Changes the byte by a single level, so any tolerance in the comparison would let it
            // through.
            damaged[offset] ^= 1;
            EXPECT_FALSE(checkNv12(sequence, size.width, size.height, damaged.data(),
                                   damaged.size(), stride, &mismatch))
                    << "offset " << offset;
            EXPECT_FALSE(mismatch.empty());
        }
    }
}

TEST(TestPatternTest, CheckYuyvMatchesTheDaemonConversion) {
    for (const Size& size : {Size{640, 480}, Size{641, 481}, Size{176, 144}}) {
        const uint32_t sequence = 1234;
        // Rows without padding, then rows with 8 bytes of it. For 641 pixels the first is 1282
        // bytes, two short of the whole pairs that the conversion writes.
        for (size_t stride : {2 * size_t{size.width}, 2 * size_t{size.width} + 8}) {
            std::vector<uint8_t> yuyv = daemonYuyv(sequence, size.width, size.height, stride);
            std::string mismatch;
            EXPECT_TRUE(checkYuyv(sequence, size.width, size.height, yuyv.data(), yuyv.size(),
                                  stride, &mismatch))
                    << name(size, sequence) << " stride " << stride << ": " << mismatch;
            EXPECT_FALSE(checkYuyv(sequence + 1, size.width, size.height, yuyv.data(), yuyv.size(),
                                   stride));
            // Takes off the last row's padding and one byte more, so the final pixel byte is
            // missing: 1 byte less at the tight stride, 9 at the padded one.
            EXPECT_FALSE(checkYuyv(sequence, size.width, size.height, yuyv.data(),
                                   yuyv.size() - 1 - (stride - 2 * size.width), stride));

            // A chroma byte of the last pixel pair, then a luma byte in the middle.
            for (size_t offset :
                 {2 * size_t{size.width} - 1, size.height / 2 * stride + size.width}) {
                // A fresh copy each time, so that each damaged byte has to be found by itself.
                std::vector<uint8_t> damaged = yuyv;
                damaged[offset] ^= 4;
                EXPECT_FALSE(checkYuyv(sequence, size.width, size.height, damaged.data(),
                                       damaged.size(), stride))
                        << name(size, sequence) << " offset " << offset;
            }
        }
    }
}

// The brightness moves the picture's luma by its amount (within limited range), never its
// chroma or the code: every frame still reads back, and checks tell one brightness from another.
TEST(TestPatternTest, BrightnessMovesThePicturesLumaAndKeepsTheCode) {
    const uint32_t width = 640, height = 480, sequence = 77;
    const std::vector<uint8_t> plain = packedNv12(sequence, width, height);
    const size_t lumaSize = size_t{width} * height;
    // Averages the luma only, as chroma would dilute the change that the loop below looks for.
    auto mean = [&](const std::vector<uint8_t>& frame) {
        uint64_t sum = 0;
        for (size_t i = 0; i < lumaSize; ++i) sum += frame[i];
        return static_cast<double>(sum) / lumaSize;
    };
    // Works as a starting point because limited range begins at 16, so even the darkest frame has
    // a higher mean.
    double previous = 0;
    // Has to stay in rising order: each mean is compared with the one before it.
    for (int brightness : {kMinBrightness, -20, 0, 20, kMaxBrightness}) {
        SCOPED_TRACE(brightness);
        std::vector<uint8_t> frame(plain.size());
        renderNv12(sequence, width, height, frame.data(), width, frame.data() + lumaSize,
                   2 * chromaWidth(width), brightness);
        EXPECT_GT(mean(frame), previous);
        previous = mean(frame);
        uint32_t read = 0;
        ASSERT_TRUE(readSequenceLuma(width, height, frame.data(), width, &read));
        EXPECT_EQ(read, sequence);
        // Everything from `lumaSize` on is chroma, which must equal the plain frame's byte for
        // byte.
        EXPECT_TRUE(std::equal(frame.begin() + lumaSize, frame.end(), plain.begin() + lumaSize));
        for (size_t i = 0; i < lumaSize; ++i) {
            // Widened to int so that a negative sum is clamped instead of wrapping: 16 - 20 is -4
            // and becomes 16, while 180 + 20 gives 200.
            const int moved = std::clamp(int{plain[i]} + brightness, 16, 235);
            // The code's cells keep their black and white; everything else moves.
            ASSERT_TRUE(frame[i] == moved || frame[i] == plain[i]) << "pixel " << i;
        }
        // The brightness follows the text argument, so a null has to be passed to reach it.
        EXPECT_TRUE(checkNv12(sequence, width, height, frame.data(), frame.size(), width, nullptr,
                              brightness));
        // Without the argument the check assumes brightness 0, so it must accept that frame and
        // refuse the other four.
        EXPECT_EQ(checkNv12(sequence, width, height, frame.data(), frame.size(), width),
                  brightness == 0);
    }
    // The bars' white moves up with the brightness until limited range's top.
    std::vector<uint8_t> bright(plain.size());
    renderNv12(sequence, width, height, bright.data(), width, bright.data() + lumaSize,
               2 * chromaWidth(width), kMaxBrightness);
    // The first pixel of row 200 lies below the code, in the leftmost bar. Moving 180 up to 235
    // takes 55 levels, so `kMaxBrightness` must be at least that for the next check to hold.
    EXPECT_EQ(plain[200 * width], 180);
    EXPECT_EQ(bright[200 * width], 235);
}

}  // namespace
