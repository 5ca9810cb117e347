/*
 * Rewrites a legacy dataspace code in place, then tests the result field by field to decide
 * whether it describes color aspects.
 */
#include <media/stagefright/foundation/ColorUtils.h>

#include <cstdint>

namespace android {

namespace {

constexpr uint32_t kAspectsMask =
        HAL_DATASPACE_STANDARD_MASK | HAL_DATASPACE_TRANSFER_MASK | HAL_DATASPACE_RANGE_MASK;

android_dataspace fromLegacy(android_dataspace dataSpace) {
    switch (dataSpace) {
        case HAL_DATASPACE_SRGB_LINEAR:
            return HAL_DATASPACE_V0_SRGB_LINEAR;
        case HAL_DATASPACE_SRGB:
            return HAL_DATASPACE_V0_SRGB;
        case HAL_DATASPACE_JFIF:
            return HAL_DATASPACE_V0_JFIF;
        case HAL_DATASPACE_BT601_625:
            return HAL_DATASPACE_V0_BT601_625;
        case HAL_DATASPACE_BT601_525:
            return HAL_DATASPACE_V0_BT601_525;
        case HAL_DATASPACE_BT709:
            return HAL_DATASPACE_V0_BT709;
        default:
            return dataSpace;
    }
}

}  // namespace

bool ColorUtils::convertDataSpaceToV0(android_dataspace& dataSpace) {
    dataSpace = fromLegacy(dataSpace);
    const uint32_t value = static_cast<uint32_t>(dataSpace);
    const uint32_t standard = value & HAL_DATASPACE_STANDARD_MASK;
    const uint32_t transfer = value & HAL_DATASPACE_TRANSFER_MASK;
    const uint32_t range = value & HAL_DATASPACE_RANGE_MASK;
    // Zero carries no aspect, and a bit outside the three fields marks another kind of code:
    // HAL_DATASPACE_ARBITRARY is 1, so it is rejected here. The fields are compared unshifted,
    // which works because the limit constants are already shifted to the position of their field.
    return value != 0 && (value & ~kAspectsMask) == 0 &&
           standard <= HAL_DATASPACE_STANDARD_ADOBE_RGB && transfer <= HAL_DATASPACE_TRANSFER_HLG &&
           range <= HAL_DATASPACE_RANGE_EXTENDED;
}

}  // namespace android
