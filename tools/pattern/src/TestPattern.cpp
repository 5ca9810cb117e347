#include "pattern/TestPattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

namespace uvcbridge::pattern {

namespace {

constexpr uint32_t kCodeColumns = 12;
constexpr uint32_t kCodeRows = 4;
constexpr uint32_t kCodeCells = kCodeColumns * kCodeRows;
constexpr uint32_t kMaxCellSize = 16;
constexpr uint32_t kMinCellSize = 4;
constexpr uint32_t kSequenceBits = 32;
constexpr uint32_t kCrcShift = 32;
constexpr uint32_t kMarkerShift = 40;
constexpr uint64_t kMarker = 0xA5;

constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kNeutralChroma = 128;
// A code cell reads as dark or light only when its mean is clearly on one side; anything in
// between means the picture is not ours or is damaged.
constexpr uint32_t kDarkAtMost = 100;
constexpr uint32_t kLightAtLeast = 152;

struct Yuv {
    uint8_t y, u, v;
};

// 75% colour bars, BT.601 limited range.
constexpr std::array<Yuv, 8> kBars = {{{180, 128, 128},
                                       {162, 44, 142},
                                       {131, 156, 44},
                                       {112, 72, 58},
                                       {84, 184, 198},
                                       {65, 100, 212},
                                       {35, 212, 114},
                                       {16, 128, 128}}};

uint32_t evenFloor(uint32_t value) {
    return value & ~1u;
}
uint32_t chromaWidth(uint32_t width) {
    return (width + 1) / 2;
}
uint32_t chromaHeight(uint32_t height) {
    return (height + 1) / 2;
}

// Where the parts of a frame of one size go. Every edge that chroma could straddle is even.
struct Layout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t cell = 0;     // side of a code cell; 0 when there is no code
    uint32_t barsEnd = 0;  // first row of the grey ramp
    uint32_t block = 0;    // side of the moving square; 0 when there is none
    uint32_t blockTop = 0;
    uint32_t blockTravel = 0;  // last column the square may start at

    Layout(uint32_t w, uint32_t h) : width(w), height(h) {
        cell = codeCellSize(w, h);
        uint32_t codeBottom = cell * kCodeRows;
        barsEnd = evenFloor(h / 4 * 3);
        uint32_t below = h - codeBottom;
        block = evenFloor(std::min(w, below) / 3);
        if (block < 2) block = 0;
        blockTop = evenFloor(codeBottom + (below - block) / 2);
        blockTravel = w - block;
    }

    uint32_t blockLeft(uint32_t sequence) const {
        if (blockTravel == 0) return 0;
        uint64_t step = std::max<uint32_t>(2, evenFloor(width / 64));
        uint64_t period = 2 * uint64_t{blockTravel};
        uint64_t position = sequence * step % period;
        if (position > blockTravel) position = period - position;
        return evenFloor(static_cast<uint32_t>(position));
    }
};

uint8_t crc8(uint32_t value) {
    uint8_t crc = 0xFF;
    for (int i = 0; i < 4; ++i) {
        crc ^= static_cast<uint8_t>(value >> (8 * i));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07)
                               : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

// Cell i of the code is bit i: the sequence number, its CRC-8 and the marker.
uint64_t codeBits(uint32_t sequence) {
    return uint64_t{sequence} | uint64_t{crc8(sequence)} << kCrcShift | kMarker << kMarkerShift;
}

// A luma value moved by the brightness, within limited range.
uint8_t brighter(uint32_t luma, int brightness) {
    const int value =
            static_cast<int>(luma) + std::clamp(brightness, kMinBrightness, kMaxBrightness);
    return static_cast<uint8_t>(std::clamp<int>(value, kBlack, kWhite));
}

// The rows shared by every frame of a size: one luma and one chroma row for the bars, one each
// for the ramp. Each frame is then mostly row copies.
struct RowTemplates {
    std::vector<uint8_t> barsY, barsUv, rampY, rampUv;

    RowTemplates(uint32_t width, int brightness)
        : barsY(width),
          barsUv(2 * chromaWidth(width)),
          rampY(width),
          rampUv(2 * chromaWidth(width), kNeutralChroma) {
        // Pixel x is in bar x * 8 / width; filling bar by bar avoids a division per pixel.
        for (uint32_t bar = 0; bar < kBars.size(); ++bar) {
            const uint32_t start = barStart(bar, width), end = barStart(bar + 1, width);
            memset(barsY.data() + start, brighter(kBars[bar].y, brightness), end - start);
            // A chroma sample takes the colour of its left pixel.
            for (uint32_t cx = (start + 1) / 2; cx < (end + 1) / 2; ++cx) {
                barsUv[2 * cx] = kBars[bar].u;
                barsUv[2 * cx + 1] = kBars[bar].v;
            }
        }
        // Black to white in 16.16 fixed point.
        const uint32_t step = width > 1 ? ((kWhite - kBlack) << 16) / (width - 1) : 0;
        for (uint32_t x = 0; x < width; ++x)
            rampY[x] = brighter(static_cast<uint32_t>(kBlack + ((uint64_t{x} * step) >> 16)),
                                brightness);
    }

    // First pixel of `bar`, the smallest x with x * 8 / width == bar.
    static uint32_t barStart(uint32_t bar, uint32_t width) {
        return static_cast<uint32_t>((uint64_t{bar} * width + kBars.size() - 1) / kBars.size());
    }
};

void fillRect(uint8_t* plane, size_t stride, uint32_t left, uint32_t top, uint32_t width,
              uint32_t height, uint8_t value) {
    for (uint32_t row = top; row < top + height; ++row)
        memset(plane + row * stride + left, value, width);
}

void drawCode(const Layout& layout, uint32_t sequence, uint8_t* y, size_t yStride, uint8_t* uv,
              size_t uvStride) {
    const uint32_t cell = layout.cell;
    uint64_t bits = codeBits(sequence);
    for (uint32_t i = 0; i < kCodeCells; ++i) {
        uint8_t luma = (bits >> i) & 1 ? kWhite : kBlack;
        fillRect(y, yStride, i % kCodeColumns * cell, i / kCodeColumns * cell, cell, cell, luma);
    }
    // Cells are even-sized from the corner: the block's chroma is exactly its own.
    fillRect(uv, uvStride, 0, 0, kCodeColumns * cell, kCodeRows * cell / 2, kNeutralChroma);
}

void drawBlock(const Layout& layout, uint32_t sequence, int brightness, uint8_t* y, size_t yStride,
               uint8_t* uv, size_t uvStride) {
    const uint32_t side = layout.block;
    const uint32_t left = layout.blockLeft(sequence);
    const uint32_t top = layout.blockTop;
    const uint32_t inner = evenFloor(side / 2);
    const uint32_t margin = evenFloor((side - inner) / 2);
    fillRect(y, yStride, left, top, side, side, brighter(kBlack, brightness));
    fillRect(y, yStride, left + margin, top + margin, inner, inner, brighter(kWhite, brightness));
    fillRect(uv, uvStride, left, top / 2, side, side / 2, kNeutralChroma);
}

// Mean of the middle quarter of code cell i, as the reader sees it.
uint32_t cellMean(const Layout& layout, uint32_t i, const uint8_t* luma, size_t stride,
                  size_t step) {
    const uint32_t cell = layout.cell;
    const uint32_t left = i % kCodeColumns * cell + cell / 4;
    const uint32_t top = i / kCodeColumns * cell + cell / 4;
    const uint32_t side = cell / 2;
    uint32_t sum = 0;
    for (uint32_t row = top; row < top + side; ++row) {
        const uint8_t* p = luma + row * stride + left * step;
        for (uint32_t x = 0; x < side; ++x) sum += p[x * step];
    }
    return sum / (side * side);
}

// Luma samples `step` bytes apart (1 for planes, 2 for YUYV).
bool readCode(uint32_t width, uint32_t height, const uint8_t* luma, size_t stride, size_t step,
              uint32_t* sequence) {
    if (luma == nullptr || sequence == nullptr) return false;
    Layout layout(width, height);
    if (layout.cell == 0) return false;
    uint64_t bits = 0;
    for (uint32_t i = 0; i < kCodeCells; ++i) {
        uint32_t mean = cellMean(layout, i, luma, stride, step);
        if (mean >= kLightAtLeast)
            bits |= uint64_t{1} << i;
        else if (mean > kDarkAtMost)
            return false;
    }
    uint32_t value = static_cast<uint32_t>(bits & ((uint64_t{1} << kSequenceBits) - 1));
    if (bits != codeBits(value)) return false;
    *sequence = value;
    return true;
}

// Bytes that `rows` rows of `rowBytes` at `stride` span, false when that does not fit a size_t
// or the stride is shorter than a row.
bool spanOf(size_t stride, uint32_t rows, size_t rowBytes, size_t* span) {
    if (stride < rowBytes) return false;
    if (rows == 0) {
        *span = 0;
        return true;
    }
    size_t full = 0;
    return !__builtin_mul_overflow(stride, size_t{rows - 1}, &full) &&
           !__builtin_add_overflow(full, rowBytes, span);
}

bool compareRows(const char* plane, const uint8_t* got, size_t gotStride, const uint8_t* want,
                 size_t wantStride, uint32_t rows, size_t rowBytes, std::string* mismatch) {
    for (uint32_t row = 0; row < rows; ++row) {
        const uint8_t* g = got + row * gotStride;
        const uint8_t* w = want + row * wantStride;
        if (memcmp(g, w, rowBytes) == 0) continue;
        if (mismatch != nullptr) {
            size_t column = std::mismatch(g, g + rowBytes, w).first - g;
            *mismatch = std::string(plane) + " row " + std::to_string(row) + " byte " +
                        std::to_string(column) + ": got " + std::to_string(g[column]) +
                        ", expected " + std::to_string(w[column]);
        }
        return false;
    }
    return true;
}

bool fail(std::string* mismatch, const std::string& text) {
    if (mismatch != nullptr) *mismatch = text;
    return false;
}

// A tightly packed NV12 rendering.
struct Nv12Image {
    uint32_t width, height;
    std::vector<uint8_t> bytes;

    Nv12Image(uint32_t sequence, uint32_t w, uint32_t h, int brightness)
        : width(w), height(h), bytes(nv12FrameSize(w, h)) {
        renderNv12(sequence, w, h, y(), w, uv(), uvStride(), brightness);
    }
    uint8_t* y() { return bytes.data(); }
    uint8_t* uv() { return bytes.data() + size_t{width} * height; }
    size_t uvStride() const { return 2 * size_t{chromaWidth(width)}; }
};

}  // namespace

uint32_t codeCellSize(uint32_t width, uint32_t height) {
    uint32_t cell = evenFloor(std::min({kMaxCellSize, width / kCodeColumns, height / kCodeRows}));
    return cell >= kMinCellSize ? cell : 0;
}

size_t nv12FrameSize(uint32_t width, uint32_t height) {
    return size_t{width} * height + 2 * size_t{chromaWidth(width)} * chromaHeight(height);
}

void renderNv12(uint32_t sequence, uint32_t width, uint32_t height, uint8_t* y, size_t yStride,
                uint8_t* uv, size_t uvStride, int brightness) {
    if (width == 0 || height == 0 || y == nullptr || uv == nullptr) return;
    const Layout layout(width, height);
    const RowTemplates rows(width, brightness);
    for (uint32_t row = 0; row < height; ++row) {
        const auto& source = row < layout.barsEnd ? rows.barsY : rows.rampY;
        memcpy(y + row * yStride, source.data(), width);
    }
    for (uint32_t row = 0; row < chromaHeight(height); ++row) {
        const auto& source = 2 * row < layout.barsEnd ? rows.barsUv : rows.rampUv;
        memcpy(uv + row * uvStride, source.data(), source.size());
    }
    if (layout.cell != 0) drawCode(layout, sequence, y, yStride, uv, uvStride);
    if (layout.block != 0) drawBlock(layout, sequence, brightness, y, yStride, uv, uvStride);
}

bool readSequenceLuma(uint32_t width, uint32_t height, const uint8_t* luma, size_t stride,
                      uint32_t* sequence) {
    return readCode(width, height, luma, stride, 1, sequence);
}

bool readSequenceYuyv(uint32_t width, uint32_t height, const uint8_t* yuyv, size_t stride,
                      uint32_t* sequence) {
    return readCode(width, height, yuyv, stride, 2, sequence);
}

bool checkNv12(uint32_t sequence, uint32_t width, uint32_t height, const uint8_t* frame,
               size_t size, size_t stride, std::string* mismatch, int brightness) {
    if (width == 0 || height == 0 || frame == nullptr) return fail(mismatch, "empty frame");
    Nv12Image want(sequence, width, height, brightness);
    const size_t uvStride = std::max(stride, want.uvStride());
    size_t lumaRows = 0, chromaRows = 0;
    if (!spanOf(stride, height, stride, &lumaRows) ||
        !spanOf(uvStride, chromaHeight(height), want.uvStride(), &chromaRows) || stride < width ||
        lumaRows > size || chromaRows > size - lumaRows)
        return fail(mismatch, "frame of " + std::to_string(size) + " bytes is too short for " +
                                      std::to_string(width) + "x" + std::to_string(height) +
                                      " NV12 at stride " + std::to_string(stride));
    return compareRows("luma", frame, stride, want.y(), width, height, width, mismatch) &&
           compareRows("chroma", frame + lumaRows, uvStride, want.uv(), want.uvStride(),
                       chromaHeight(height), want.uvStride(), mismatch);
}

bool checkYuyv(uint32_t sequence, uint32_t width, uint32_t height, const uint8_t* frame,
               size_t size, size_t stride, std::string* mismatch, int brightness) {
    if (width == 0 || height == 0 || frame == nullptr) return fail(mismatch, "empty frame");
    const size_t rowBytes = 2 * size_t{width};
    size_t span = 0;
    if (!spanOf(stride, height, rowBytes, &span) || span > size)
        return fail(mismatch, "frame of " + std::to_string(size) + " bytes is too short for " +
                                      std::to_string(width) + "x" + std::to_string(height) +
                                      " YUYV at stride " + std::to_string(stride));
    Nv12Image nv12(sequence, width, height, brightness);
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const int cw = static_cast<int>(chromaWidth(width));
    const size_t planeSize = size_t{chromaWidth(width)} * chromaHeight(height);
    std::vector<uint8_t> i420(size_t{width} * height + 2 * planeSize);
    uint8_t* iy = i420.data();
    uint8_t* iu = iy + size_t{width} * height;
    uint8_t* iv = iu + planeSize;
    libyuv::NV12ToI420(nv12.y(), w, nv12.uv(), static_cast<int>(nv12.uvStride()), iy, w, iu, cw, iv,
                       cw, w, h);
    // I420ToYUY2 writes a whole pixel pair at the end of an odd-width row.
    const int wantStride = 4 * cw;
    std::vector<uint8_t> want(size_t(wantStride) * height);
    libyuv::I420ToYUY2(iy, w, iu, cw, iv, cw, want.data(), wantStride, w, h);
    return compareRows("yuyv", frame, stride, want.data(), wantStride, height, rowBytes, mismatch);
}

}  // namespace uvcbridge::pattern
