// Which dataspaces have color aspects that can be reported.

#include <media/stagefright/foundation/ColorUtils.h>

#include <gtest/gtest.h>

namespace android {
namespace {

// Runs a table of dataspace values through ColorUtils::convertDataSpaceToV0, which rewrites its
// argument in place and returns a verdict on it. Each row therefore checks two things: the
// returned flag against reportable and the rewritten value against out. Legacy values such as
// HAL_DATASPACE_JFIF must come back in their V0 form, while values already in that form, and those
// answered with false, must come back unchanged.
TEST(ColorUtilsTest, ConvertDataSpaceToV0) {
    const struct {
        uint32_t in;
        uint32_t out;
        bool reportable;
    } cases[] = {
            {HAL_DATASPACE_JFIF, HAL_DATASPACE_V0_JFIF, true},  // legacy values are converted
            {HAL_DATASPACE_BT709, HAL_DATASPACE_V0_BT709, true},
            {HAL_DATASPACE_SRGB, HAL_DATASPACE_V0_SRGB, true},
            {HAL_DATASPACE_V0_JFIF, HAL_DATASPACE_V0_JFIF, true},
            {HAL_DATASPACE_BT2020_ITU, HAL_DATASPACE_BT2020_ITU, true},
            {HAL_DATASPACE_RANGE_FULL, HAL_DATASPACE_RANGE_FULL, true},
            {HAL_DATASPACE_UNKNOWN, HAL_DATASPACE_UNKNOWN, false},
            {HAL_DATASPACE_ARBITRARY, HAL_DATASPACE_ARBITRARY, false},
            {HAL_DATASPACE_DEPTH, HAL_DATASPACE_DEPTH, false},
            {HAL_DATASPACE_V0_JFIF | 0x1, HAL_DATASPACE_V0_JFIF | 0x1, false},  // extra bits
            {12u << HAL_DATASPACE_STANDARD_SHIFT, 12u << HAL_DATASPACE_STANDARD_SHIFT, false},
            {9u << HAL_DATASPACE_TRANSFER_SHIFT, 9u << HAL_DATASPACE_TRANSFER_SHIFT, false},
            {4u << HAL_DATASPACE_RANGE_SHIFT, 4u << HAL_DATASPACE_RANGE_SHIFT, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, since the call overwrites it; c.in stays intact for the
        // failure messages.
        android_dataspace dataSpace = static_cast<android_dataspace>(c.in);
        EXPECT_EQ(c.reportable, ColorUtils::convertDataSpaceToV0(dataSpace)) << std::hex << c.in;
        EXPECT_EQ(c.out, static_cast<uint32_t>(dataSpace)) << std::hex << c.in;
    }
}

}  // namespace
}  // namespace android
