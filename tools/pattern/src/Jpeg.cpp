/*
 * Encodes the test pattern as JPEG, decodes JPEGs to grey, RGB or NV12, and measures how far a
 * JPEG lies from the NV12 frame it should show. All decoding runs through decompress(), which
 * turns libjpeg's fatal errors and its warnings into a false result with a message. The NV12 path
 * decodes to RGB first and lets libyuv make the limited-range planes; the distance check builds on
 * it, and reading a sequence number needs the grey decode alone.
 */
#include "pattern/Jpeg.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include "pattern/JpegEncoder.h"
#include "pattern/TestPattern.h"

// libjpeg reports errors by calling error_exit, which must not return; here it jumps back to the
// setjmp of the operation under way. Those operations keep every C++ object they own outside the
// jump's reach (declared before the setjmp) and only call C code after it.

namespace uvcbridge::pattern {

namespace {

// libjpeg keeps a pointer into this struct, so it must stay in place for as long as the
// decompressor that uses it. trapOf() relies on `manager` being at offset 0 to get from that
// pointer to the other fields.
struct ErrorTrap {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    char warning[JMSG_LENGTH_MAX];
};

ErrorTrap* trapOf(j_common_ptr info) {
    return reinterpret_cast<ErrorTrap*>(info->err);
}

[[noreturn]] void jumpOnError(j_common_ptr info) {
    (*info->err->format_message)(info, trapOf(info)->message);
    // The 1 makes setjmp return a second time with a nonzero value, which takes decompress() into
    // its cleanup branch.
    longjmp(trapOf(info)->jump, 1);
}

// Warnings (level -1) are corrupt data that the decoder papered over; they are kept so that the
// operation can fail with them. Trace messages are dropped.
void keepWarning(j_common_ptr info, int level) {
    if (level >= 0) return;
    // Only the first warning's text is kept, as later ones are often its consequences; the count
    // covers them all, and decompress() tests it at the end.
    if (info->err->num_warnings++ == 0) (*info->err->format_message)(info, trapOf(info)->warning);
}

jpeg_error_mgr* initTrap(ErrorTrap* trap) {
    // jpeg_std_error fills in every handler, so the two replacements must come after it.
    jpeg_std_error(&trap->manager);
    trap->manager.error_exit = jumpOnError;
    trap->manager.emit_message = keepWarning;
    trap->message[0] = '\0';
    trap->warning[0] = '\0';
    return &trap->manager;
}

// The constant false lets a caller report and return in one statement; a null `error` drops the
// text.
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
    // The jump target must be set before the first libjpeg call, since even jpeg_create_decompress
    // can report an error through error_exit.
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&info);
        return fail(error, std::string("not a readable JPEG: ") + trap.message);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg, size);
    jpeg_read_header(&info, TRUE);
    // This comes before the pixel buffer is sized from the header's numbers, and so limits an RGB
    // picture to 16384 * 16384 * 3 = 805306368 bytes.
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
    // jpeg_read_header sets default decoding parameters, so these choices must follow it, and they
    // must precede jpeg_start_decompress, which acts on them.
    info.out_color_space = space;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    const size_t rowBytes = size_t{info.output_width} * info.output_components;
    pixels->resize(rowBytes * info.output_height);
    while (info.output_scanline < info.output_height) {
        // Rows are packed without padding: in a 5 pixel wide RGB picture, row 2 starts at byte 2 *
        // 15 = 30. jpeg_read_scanlines advances output_scanline, which moves the loop on.
        JSAMPROW row = pixels->data() + info.output_scanline * rowBytes;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    // Counted after jpeg_finish_decompress, because reading to the end of the image can still
    // raise warnings. A damaged JPEG therefore returns false although `pixels`, `width` and
    // `height` are already filled.
    const bool clean = info.err->num_warnings == 0;
    jpeg_destroy_decompress(&info);
    if (!clean) return fail(error, std::string("damaged JPEG: ") + trap.warning);
    return true;
}

bool validSize(uint32_t width, uint32_t height) {
    return width > 0 && height > 0 && width <= kMaxJpegDimension && height <= kMaxJpegDimension;
}

}  // namespace

std::vector<uint8_t> encodeJpeg(uint32_t sequence, uint32_t width, uint32_t height, int quality,
                                int brightness) {
    std::vector<uint8_t> jpeg;
    if (!validSize(width, height)) return jpeg;
    const size_t lumaSize = size_t{width} * height;
    std::vector<uint8_t> frame(nv12FrameSize(width, height));
    // Chroma rows hold whole U and V pairs, so an odd width of 5 needs rows of 2 * 3 = 6 bytes,
    // one more than the luma stride. The encoder call below must use the same stride.
    renderNv12(sequence, width, height, frame.data(), width, frame.data() + lumaSize,
               2 * size_t{(width + 1) / 2}, brightness);
    JpegEncoder encoder;
    jpeg.resize(JpegEncoder::maxSize(width, height));
    const size_t size = encoder.encodeNv12(frame.data(), width, frame.data() + lumaSize,
                                           2 * size_t{(width + 1) / 2}, width, height, quality,
                                           jpeg.data(), jpeg.size(), nullptr);
    // The buffer starts at the largest possible size and shrinks to what was written. A failed
    // encoding returns 0, so the result is empty then as well.
    jpeg.resize(size);
    return jpeg;
}

bool readJpegSize(const uint8_t* jpeg, size_t size, uint32_t* width, uint32_t* height,
                  std::string* error) {
    // The null `pixels` stops decompress() after the header, so the colour space is never used and
    // damage in the picture data goes unnoticed.
    return decompress(jpeg, size, JCS_UNKNOWN, nullptr, width, height, error);
}

bool decodeJpegLuma(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* luma, uint32_t* width,
                    uint32_t* height, std::string* error) {
    // For a YCbCr JPEG, grey output is the stored Y channel, so the luma stays in full range,
    // unlike that of decodeJpegNv12().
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
    // The size is checked before anything is written, so the caller's planes are untouched when
    // this function fails.
    if (jpegWidth != width || jpegHeight != height)
        return fail(error, "JPEG is " + std::to_string(jpegWidth) + "x" +
                                   std::to_string(jpegHeight) + ", expected " +
                                   std::to_string(width) + "x" + std::to_string(height));
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Holds U and then V, each cw * ch bytes: at 5x3, V starts at byte 6. MergeUVPlane then
    // interleaves them with U first, the order NV12 needs.
    std::vector<uint8_t> chroma(2 * size_t(cw) * ch);
    uint8_t* u = chroma.data();
    uint8_t* v = u + size_t(cw) * ch;
    // RAWToI420 writes luma straight into the caller's plane; only chroma needs interleaving.
    libyuv::RAWToI420(rgb.data(), 3 * w, y, static_cast<int>(yStride), u, cw, v, cw, w, h);
    libyuv::MergeUVPlane(u, cw, v, cw, uv, static_cast<int>(uvStride), cw, ch);
    return true;
}

namespace {

double meanAbsoluteDifference(const uint8_t* a, const uint8_t* b, size_t size) {
    uint64_t sum = 0;
    // The samples become int before the subtraction so that a negative difference survives until
    // std::abs: {10, 20} against {13, 19} gives (3 + 1) / 2 = 2.
    for (size_t i = 0; i < size; ++i) sum += static_cast<uint64_t>(std::abs(int(a[i]) - int(b[i])));
    return size == 0 ? 0 : double(sum) / double(size);
}

}  // namespace

bool jpegDistanceToNv12(const uint8_t* jpeg, size_t size, const uint8_t* nv12, uint32_t width,
                        uint32_t height, JpegDistance* distance, std::string* error) {
    // Both frames are tightly packed, so everything after the luma is chroma. U and V are compared
    // byte by byte in one mean, which makes swapped planes show up there while the luma still
    // matches.
    const size_t luma = size_t{width} * height, frame = nv12FrameSize(width, height);
    std::vector<uint8_t> decoded(frame);
    if (!decodeJpegNv12(jpeg, size, width, height, decoded.data(), width, decoded.data() + luma,
                        2 * size_t{(width + 1) / 2}, error))
        return false;
    distance->luma = meanAbsoluteDifference(decoded.data(), nv12, luma);
    distance->chroma = meanAbsoluteDifference(decoded.data() + luma, nv12 + luma, frame - luma);
    return true;
}

bool checkEncodedJpeg(const uint8_t* jpeg, size_t size, const uint8_t* nv12, uint32_t width,
                      uint32_t height, JpegDistance* distance, std::string* error) {
    if (!jpegDistanceToNv12(jpeg, size, nv12, width, height, distance, error)) return false;
    // Both limits are inclusive and must hold together; a good luma does not make up for bad
    // chroma.
    if (distance->luma <= kMaxEncodedLumaError && distance->chroma <= kMaxEncodedChromaError)
        return true;
    char text[160];
    snprintf(text, sizeof(text),
             "the JPEG decodes %.2f (luma) and %.2f (chroma) away from the source's frame, more "
             "than %.1f and %.1f",
             distance->luma, distance->chroma, kMaxEncodedLumaError, kMaxEncodedChromaError);
    return fail(error, text);
}

bool readSequenceJpeg(const uint8_t* jpeg, size_t size, uint32_t* sequence) {
    std::vector<uint8_t> luma;
    uint32_t width = 0, height = 0;
    // The decode must come first, as it sets the width and height that the second call reads. Grey
    // rows have one byte a pixel and no padding, so the stride equals the width.
    return decodeJpegLuma(jpeg, size, &luma, &width, &height) &&
           readSequenceLuma(width, height, luma.data(), width, sequence);
}

}  // namespace uvcbridge::pattern
