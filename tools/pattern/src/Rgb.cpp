/*
 * Converts NV12, YUYV and JPEG pictures to RGB and writes RGB pictures as PNG files. The raw
 * formats go through libyuv into tightly packed rows of 3 * width bytes, the same layout the PNG
 * writer reads. The functions share no state, so they can be called in any order.
 */
#include "pattern/Rgb.h"

#include <cstring>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <png.h>

#include "pattern/Jpeg.h"

namespace uvcbridge::pattern {

namespace {

bool validSize(uint32_t width, uint32_t height) {
    return width > 0 && height > 0 && width <= kMaxJpegDimension && height <= kMaxJpegDimension;
}

}  // namespace

// Bad arguments return before `rgb` is touched, but a failed conversion leaves it already resized.
bool rgbFromNv12(uint32_t width, uint32_t height, const uint8_t* y, size_t yStride,
                 const uint8_t* uv, size_t uvStride, std::vector<uint8_t>* rgb) {
    if (!validSize(width, height) || y == nullptr || uv == nullptr) return false;
    const int w = static_cast<int>(width);
    rgb->resize(3 * size_t{width} * height);
    // libyuv's "RAW" is R, G, B in memory.
    return libyuv::NV12ToRAW(y, static_cast<int>(yStride), uv, static_cast<int>(uvStride),
                             rgb->data(), 3 * w, w, static_cast<int>(height)) == 0;
}

bool rgbFromYuyv(uint32_t width, uint32_t height, const uint8_t* yuyv, size_t stride,
                 std::vector<uint8_t>* rgb) {
    if (!validSize(width, height) || yuyv == nullptr) return false;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // An odd-width row ends in half a pixel pair, but libyuv reads the whole pair: give it rows
    // with room for that.
    std::vector<uint8_t> padded;
    const uint8_t* source = yuyv;
    int sourceStride = static_cast<int>(stride);
    if (width % 2 != 0) {
        // A width of 5 has 10 bytes per row but needs 12 for three whole pairs. The missing second
        // luma and V of the last pair stay at 128, which is neutral for V.
        sourceStride = 2 * w + 2;
        padded.assign(size_t(sourceStride) * height, 128);
        for (uint32_t row = 0; row < height; ++row)
            memcpy(&padded[row * size_t(sourceStride)], yuyv + row * stride, 2 * size_t{width});
        source = padded.data();
    }
    std::vector<uint8_t> argb(4 * size_t{width} * height);
    rgb->resize(3 * size_t{width} * height);
    // The conversion takes two steps, through a temporary ARGB picture; libyuv returns 0 on
    // success, and a failed first step skips the second.
    return libyuv::YUY2ToARGB(source, sourceStride, argb.data(), 4 * w, w, h) == 0 &&
           libyuv::ARGBToRAW(argb.data(), 4 * w, rgb->data(), 3 * w, w, h) == 0;
}

bool rgbFromJpeg(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* rgb, uint32_t* width,
                 uint32_t* height) {
    return decodeJpegRgb(jpeg, size, rgb, width, height);
}

bool writePng(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgb,
              std::string* error) {
    if (!validSize(width, height) || rgb == nullptr) {
        if (error != nullptr) *error = "no picture to write";
        return false;
    }
    png_image image;
    // libpng's simplified interface expects a zeroed structure with its version set before use.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    // The positive row stride means the top row comes first in memory. Unlike libyuv, libpng
    // returns nonzero on success here.
    if (png_image_write_to_file(&image, path.c_str(), 0, rgb, 3 * static_cast<png_int_32>(width),
                                nullptr) != 0)
        return true;
    if (error != nullptr) *error = path + ": " + image.message;
    png_image_free(&image);
    return false;
}

}  // namespace uvcbridge::pattern
