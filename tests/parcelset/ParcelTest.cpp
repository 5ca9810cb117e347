/*
 * The parcel behaviour that AudioSessionInfo's wire form depends on.
 */
#include <binder/Parcel.h>

#include <cstdint>

#include <gtest/gtest.h>
#include <utils/Errors.h>

namespace android {
namespace {

TEST(Parcel, ReadPastEndReportsNotEnoughDataAndStays) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeInt32(7), OK);
    parcel.setDataPosition(0);

    int32_t value = -1;
    EXPECT_EQ(parcel.readInt32(&value), OK);
    EXPECT_EQ(value, 7);

    // A failed read leaves both the output, still 7, and the position as they were.
    EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
    EXPECT_EQ(value, 7);
    // This form has no status: at the end of the data it gives 0, just like a stored 0.
    EXPECT_EQ(parcel.readInt32(), 0);
    EXPECT_EQ(parcel.dataPosition(), 4u);
}

TEST(Parcel, ReadsNoPartialItem) {
    const uint8_t bytes[6] = {1, 0, 0, 0, 2, 0};
    Parcel parcel;
    ASSERT_EQ(parcel.setData(bytes, sizeof(bytes)), OK);

    EXPECT_EQ(parcel.readInt32(), 1);
    // Two bytes are left, less than an item, so the next read must fail rather than fill up the
    // missing bytes.
    EXPECT_EQ(parcel.dataAvail(), 2u);
    int32_t value = -1;
    EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
    EXPECT_EQ(value, -1);

    // A position behind the data is accepted, and the 6 - 64 bytes left count as 0 instead of
    // wrapping round. A block whose size reaches past the data relies on this.
    parcel.setDataPosition(64);
    EXPECT_EQ(parcel.dataAvail(), 0u);
    EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
}

TEST(Parcel, RewrittenItemKeepsSize) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeInt32(0), OK);
    ASSERT_EQ(parcel.writeInt32(5), OK);

    parcel.setDataPosition(0);
    ASSERT_EQ(parcel.writeInt32(8), OK);
    // Overwriting moves the position to just behind the item, not to the end of the data, so a
    // writer that fills in an earlier size must set the position itself afterwards.
    EXPECT_EQ(parcel.dataPosition(), 4u);
    EXPECT_EQ(parcel.dataSize(), 8u);

    parcel.setDataPosition(0);
    EXPECT_EQ(parcel.readInt32(), 8);
    EXPECT_EQ(parcel.readInt32(), 5);
}

TEST(Parcel, RefusingToGrowFailsWriteAndKeepsData) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeInt32(1), OK);
    // The 4 bytes written fit within 6, but a second item would need 8.
    parcel.limitDataCapacity(6);

    EXPECT_EQ(parcel.writeInt32(2), NO_MEMORY);
    EXPECT_EQ(parcel.dataSize(), 4u);
    EXPECT_EQ(parcel.dataPosition(), 4u);

    parcel.setDataPosition(0);
    EXPECT_EQ(parcel.writeInt32(3), OK) << "rewriting needs no growth";
    parcel.setDataPosition(0);
    EXPECT_EQ(parcel.readInt32(), 3);
}

} /* namespace */
} /* namespace android */
