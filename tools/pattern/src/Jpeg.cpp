#include "pattern/Jpeg.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jerror.h>
#include <jpeglib.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include "pattern/TestPattern.h"

// libjpeg reports errors by calling error_exit, which must not return; here it jumps back to the
// setjmp of the operation under way. Those operations keep every C++ object they own outside the
// jump's reach (declared before the setjmp) and only call C code after it.

namespace uvcbridge::pattern {

namespace {

struct ErrorTrap {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    char warning[JMSG_LENGTH_MAX];
};

ErrorTrap* trapOf(j_common_ptr info) { return reinterpret_cast<ErrorTrap*>(info->err); }

[[noreturn]] void jumpOnError(j_common_ptr info) {
    (*info->err->format_message)(info, trapOf(info)->message);
    longjmp(trapOf(info)->jump, 1);
}

// Warnings (level -1) are corrupt data that the decoder papered over; they are kept so that the
// operation can fail with them. Trace messages are dropped.
void keepWarning(j_common_ptr info, int level) {
    if (level >= 0) return;
    if (info->err->num_warnings++ == 0) (*info->err->format_message)(info, trapOf(info)->warning);
}

jpeg_error_mgr* initTrap(ErrorTrap* trap) {
    jpeg_std_error(&trap->manager);
    trap->manager.error_exit = jumpOnError;
    trap->manager.emit_message = keepWarning;
    trap->message[0] = '\0';
    trap->warning[0] = '\0';
    return &trap->manager;
}

bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

// Decompresses into rows of width * components bytes; header only when `pixels` is null.
bool decompress(const uint8_t* jpeg, size_t size, J_COLOR_SPACE space, std::vector<uint8_t>* pixels,
                uint32_t* width, uint32_t* height, std::string* error) {
    jpeg_decompress_struct info;
    ErrorTrap trap;
    info.err = initTrap(&trap);
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&info);
        return fail(error, std::string("not a readable JPEG: ") + trap.message);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg, size);
    jpeg_read_header(&info, TRUE);
    if (info.image_width > kMaxJpegDimension || info.image_height > kMaxJpegDimension) {
        jpeg_destroy_decompress(&info);
        return fail(error, "JPEG of " + std::to_string(info.image_width) + "x" +
                                   std::to_string(info.image_height) + " is too large");
    }
    *width = info.image_width;
    *height = info.image_height;
    if (pixels == nullptr) {
        jpeg_destroy_decompress(&info);
        return true;
    }
    info.out_color_space = space;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    const size_t rowBytes = size_t{info.output_width} * info.output_components;
    pixels->resize(rowBytes * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels->data() + info.output_scanline * rowBytes;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    const bool clean = info.err->num_warnings == 0;
    jpeg_destroy_decompress(&info);
    if (!clean) return fail(error, std::string("damaged JPEG: ") + trap.warning);
    return true;
}

// A compression destination that grows a vector. Growing reports running out of memory the
// libjpeg way, so no exception crosses the library.
struct VectorDestination {
    jpeg_destination_mgr manager;  // first: libjpeg hands back a pointer to it
    std::vector<uint8_t>* bytes;

    static VectorDestination* of(j_compress_ptr info) {
        return reinterpret_cast<VectorDestination*>(info->dest);
    }
    static void init(j_compress_ptr info) {
        VectorDestination* dest = of(info);
        dest->manager.next_output_byte = dest->bytes->data();
        dest->manager.free_in_buffer = dest->bytes->size();
    }
    static boolean grow(j_compress_ptr info) {
        VectorDestination* dest = of(info);
        const size_t full = dest->bytes->size();
        bool grown = true;
        try {
            dest->bytes->resize(2 * full);
        } catch (const std::bad_alloc&) {
            grown = false;
        }
        if (!grown) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
        dest->manager.next_output_byte = dest->bytes->data() + full;
        dest->manager.free_in_buffer = full;
        return TRUE;
    }
    static void term(j_compress_ptr info) {
        VectorDestination* dest = of(info);
        dest->bytes->resize(dest->bytes->size() - dest->manager.free_in_buffer);
    }
};

// Limited-range (16-235, chroma 16-240) to full-range samples.
constexpr uint8_t widen(int value, int low, int high, int centre) {
    int clamped = std::clamp(value, low, high) - centre;
    int range = high - low;
    int numerator = clamped * 255;
    int scaled = numerator >= 0 ? (2 * numerator + range) / (2 * range)
                                : -((-2 * numerator + range) / (2 * range));
    int offset = centre == 16 ? 0 : 128;
    return static_cast<uint8_t>(std::clamp(scaled + offset, 0, 255));
}

template <int Low, int High, int Centre>
constexpr std::array<uint8_t, 256> widenTable() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = widen(i, Low, High, Centre);
    return table;
}

constexpr auto kWidenLuma = widenTable<16, 235, 16>();
constexpr auto kWidenChroma = widenTable<16, 240, 128>();

uint32_t roundUp16(uint32_t value) { return (value + 15) & ~15u; }

// The three planes of a JPEG's 4:2:0 raw data, padded to whole 16x16 MCUs by repeating the last
// column and row, which is what libjpeg itself would encode for the edge.
struct RawPlanes {
    uint32_t width, height;
    uint32_t paddedWidth, paddedHeight;
    std::vector<uint8_t> y, cb, cr;

    RawPlanes(uint32_t sequence, uint32_t w, uint32_t h)
        : width(w),
          height(h),
          paddedWidth(roundUp16(w)),
          paddedHeight(roundUp16(h)),
          y(size_t{paddedWidth} * paddedHeight),
          cb(chromaSize()),
          cr(chromaSize()) {
        const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<uint8_t> uv(2 * size_t{cw} * ch);
        renderNv12(sequence, w, h, y.data(), paddedWidth, uv.data(), 2 * cw);
        for (uint32_t row = 0; row < h; ++row) {
            uint8_t* line = y.data() + size_t{row} * paddedWidth;
            for (uint32_t x = 0; x < w; ++x) line[x] = kWidenLuma[line[x]];
        }
        for (uint32_t row = 0; row < ch; ++row) {
            const uint8_t* source = uv.data() + 2 * size_t{row} * cw;
            for (uint32_t x = 0; x < cw; ++x) {
                cb[size_t{row} * chromaStride() + x] = kWidenChroma[source[2 * x]];
                cr[size_t{row} * chromaStride() + x] = kWidenChroma[source[2 * x + 1]];
            }
        }
        pad(y.data(), paddedWidth, w, h, paddedHeight);
        pad(cb.data(), chromaStride(), cw, ch, paddedHeight / 2);
        pad(cr.data(), chromaStride(), cw, ch, paddedHeight / 2);
    }

    uint32_t chromaStride() const { return paddedWidth / 2; }
    size_t chromaSize() const { return size_t{paddedWidth / 2} * (paddedHeight / 2); }

    static void pad(uint8_t* plane, size_t stride, uint32_t width, uint32_t height,
                    uint32_t paddedHeight) {
        for (uint32_t row = 0; row < height; ++row) {
            uint8_t* line = plane + row * stride;
            memset(line + width, line[width - 1], stride - width);
        }
        for (uint32_t row = height; row < paddedHeight; ++row)
            memcpy(plane + row * stride, plane + (height - 1) * stride, stride);
    }
};

bool compressRaw(RawPlanes& planes, int quality, std::vector<uint8_t>* out) {
    jpeg_compress_struct info;
    ErrorTrap trap;
    VectorDestination dest;
    out->resize(std::max<size_t>(4096, planes.y.size() / 4));
    dest.bytes = out;
    dest.manager.init_destination = VectorDestination::init;
    dest.manager.empty_output_buffer = VectorDestination::grow;
    dest.manager.term_destination = VectorDestination::term;
    info.err = initTrap(&trap);
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    info.dest = &dest.manager;
    info.image_width = planes.width;
    info.image_height = planes.height;
    info.input_components = 3;
    info.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, JCS_YCbCr);
    jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
    info.raw_data_in = TRUE;
    info.dct_method = JDCT_ISLOW;
    info.optimize_coding = FALSE;
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        info.comp_info[c].h_samp_factor = 1;
        info.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    JSAMPROW yRows[16], cbRows[8], crRows[8];
    JSAMPARRAY rows[3] = {yRows, cbRows, crRows};
    while (info.next_scanline < info.image_height) {
        const uint32_t top = info.next_scanline;
        for (uint32_t i = 0; i < 16; ++i)
            yRows[i] = planes.y.data() + size_t{top + i} * planes.paddedWidth;
        for (uint32_t i = 0; i < 8; ++i) {
            const size_t offset = size_t{top / 2 + i} * planes.chromaStride();
            cbRows[i] = planes.cb.data() + offset;
            crRows[i] = planes.cr.data() + offset;
        }
        jpeg_write_raw_data(&info, rows, 16);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

bool validSize(uint32_t width, uint32_t height) {
    return width > 0 && height > 0 && width <= kMaxJpegDimension && height <= kMaxJpegDimension;
}

}  // namespace

std::vector<uint8_t> encodeJpeg(uint32_t sequence, uint32_t width, uint32_t height, int quality) {
    std::vector<uint8_t> jpeg;
    if (!validSize(width, height)) return jpeg;
    RawPlanes planes(sequence, width, height);
    if (!compressRaw(planes, quality, &jpeg)) jpeg.clear();
    return jpeg;
}

bool readJpegSize(const uint8_t* jpeg, size_t size, uint32_t* width, uint32_t* height,
                  std::string* error) {
    return decompress(jpeg, size, JCS_UNKNOWN, nullptr, width, height, error);
}

bool decodeJpegLuma(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* luma, uint32_t* width,
                    uint32_t* height, std::string* error) {
    return decompress(jpeg, size, JCS_GRAYSCALE, luma, width, height, error);
}

bool decodeJpegRgb(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* rgb, uint32_t* width,
                   uint32_t* height, std::string* error) {
    return decompress(jpeg, size, JCS_RGB, rgb, width, height, error);
}

bool decodeJpegNv12(const uint8_t* jpeg, size_t size, uint32_t width, uint32_t height, uint8_t* y,
                    size_t yStride, uint8_t* uv, size_t uvStride, std::string* error) {
    std::vector<uint8_t> rgb;
    uint32_t jpegWidth = 0, jpegHeight = 0;
    if (!decodeJpegRgb(jpeg, size, &rgb, &jpegWidth, &jpegHeight, error)) return false;
    if (jpegWidth != width || jpegHeight != height)
        return fail(error, "JPEG is " + std::to_string(jpegWidth) + "x" +
                                   std::to_string(jpegHeight) + ", expected " +
                                   std::to_string(width) + "x" + std::to_string(height));
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> chroma(2 * size_t(cw) * ch);
    uint8_t* u = chroma.data();
    uint8_t* v = u + size_t(cw) * ch;
    // RAWToI420 writes luma straight into the caller's plane; only chroma needs interleaving.
    libyuv::RAWToI420(rgb.data(), 3 * w, y, static_cast<int>(yStride), u, cw, v, cw, w, h);
    libyuv::MergeUVPlane(u, cw, v, cw, uv, static_cast<int>(uvStride), cw, ch);
    return true;
}

bool readSequenceJpeg(const uint8_t* jpeg, size_t size, uint32_t* sequence) {
    std::vector<uint8_t> luma;
    uint32_t width = 0, height = 0;
    return decodeJpegLuma(jpeg, size, &luma, &width, &height) &&
           readSequenceLuma(width, height, luma.data(), width, sequence);
}

}  // namespace uvcbridge::pattern
