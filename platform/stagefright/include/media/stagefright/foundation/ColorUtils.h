#pragma once

#include <system/graphics.h>

namespace android {

struct ColorUtils {
    // Turns a legacy dataspace (HAL_DATASPACE_SRGB, _JFIF, _BT601_625,
    // _BT601_525, _BT709, _SRGB_LINEAR) into its standard/transfer/range form
    // and reports whether the result is such a form with at least one known
    // aspect and nothing else in it, i.e. whether its color aspects can be
    // reported. Other values (0, DEPTH, ARBITRARY, unknown codes) give false.
    static bool convertDataSpaceToV0(android_dataspace& dataSpace);
};

}  // namespace android
