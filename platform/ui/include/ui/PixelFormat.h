#pragma once

// Pixel formats: the HAL values of <system/graphics.h>, as libui names them.

#include <cstdint>

#include <system/graphics.h>

namespace android {

using PixelFormat = int32_t;

enum : PixelFormat {
    PIXEL_FORMAT_UNKNOWN = 0,
    PIXEL_FORMAT_RGBA_8888 = HAL_PIXEL_FORMAT_RGBA_8888,
    PIXEL_FORMAT_RGBX_8888 = HAL_PIXEL_FORMAT_RGBX_8888,
    PIXEL_FORMAT_RGB_888 = HAL_PIXEL_FORMAT_RGB_888,
    PIXEL_FORMAT_RGB_565 = HAL_PIXEL_FORMAT_RGB_565,
    PIXEL_FORMAT_BGRA_8888 = HAL_PIXEL_FORMAT_BGRA_8888,
};

// Bytes of one pixel of a packed single-plane format; 0 for any other format
// (planar YCbCr, BLOB, unknown).
uint32_t bytesPerPixel(PixelFormat format);

}  // namespace android
