/*
 * Checks the parcel form of AudioSessionInfo: a size item that counts itself, then five 32-bit
 * values, 24 bytes in full. Single tests cover the written layout, the round trip and the
 * stability. Two parameterised suites then give the reader hand-built blocks with fitting, odd or
 * impossible sizes, and the writer a parcel with limited room. The reader's cases start from the
 * marker values 101 to 105, so a member that still holds its marker was not read.
 */
#include <media/AudioSessionInfo.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <vector>

#include <binder/Parcel.h>
#include <binder/Parcelable.h>
#include <gtest/gtest.h>
#include <utils/Errors.h>

namespace android {
namespace media {
namespace {

using Values = std::vector<int32_t>;

Values valuesOf(const AudioSessionInfo& info) {
    return {info.value1, info.value2, info.value3, info.value4, info.value5};
}

/* Members that no block in these tests carries, to show which ones a read touched. */
AudioSessionInfo untouchedInfo() {
    AudioSessionInfo info;
    info.value1 = 101;
    info.value2 = 102;
    info.value3 = 103;
    info.value4 = 104;
    info.value5 = 105;
    return info;
}

// A failed ASSERT_EQ returns from this helper only: the failure is recorded, but the calling test
// goes on.
void writeInts(Parcel& parcel, std::initializer_list<int32_t> ints) {
    for (int32_t value : ints) ASSERT_EQ(parcel.writeInt32(value), OK);
}

/* The parcel's data as 32-bit items. */
Values intsOf(const Parcel& parcel) {
    // The copy starts at the parcel's first byte whatever the data position is, and does not move
    // it. The division drops a trailing part of an item.
    Values ints(parcel.dataSize() / sizeof(int32_t));
    std::memcpy(ints.data(), parcel.data(), ints.size() * sizeof(int32_t));
    return ints;
}

/* One integer ahead of every block, so that a block never starts at 0. */
constexpr size_t kStart = 4;
// One int32 fills the 4 bytes of kStart, so the two must change together.
constexpr int32_t kLead = 99;

TEST(AudioSessionInfo, WritesSizePrefixedBlock) {
    AudioSessionInfo info;
    info.value1 = 1;
    info.value2 = 2;
    info.value3 = 3;
    info.value4 = 4;
    info.value5 = 5;

    Parcel parcel;
    writeInts(parcel, {kLead});
    const Parcelable& parcelable = info;
    EXPECT_EQ(parcelable.writeToParcel(&parcel), OK);

    // 24 is 4 bytes of size plus 5 times 4 bytes of values. The position must end behind the
    // block, at 28, not behind the size item.
    EXPECT_EQ(intsOf(parcel), (Values{kLead, 24, 1, 2, 3, 4, 5}));
    EXPECT_EQ(parcel.dataPosition(), kStart + 24);
}

TEST(AudioSessionInfo, ReadsBackWhatItWrote) {
    AudioSessionInfo written;
    written.value1 = -1;
    written.value2 = INT32_MAX;
    written.value3 = INT32_MIN;
    written.value4 = 0;
    written.value5 = 42;

    Parcel parcel;
    writeInts(parcel, {kLead});
    ASSERT_EQ(written.writeToParcel(&parcel), OK);
    writeInts(parcel, {77});

    // Writing left the position at 32, the end of the data. Going back to 0 instead would make the
    // read take the lead integer 99 as the size.
    parcel.setDataPosition(kStart);
    AudioSessionInfo read = untouchedInfo();
    Parcelable& parcelable = read;
    EXPECT_EQ(parcelable.readFromParcel(&parcel), OK);

    EXPECT_EQ(valuesOf(read), valuesOf(written));
    EXPECT_EQ(parcel.readInt32(), 77) << "the read must end right after the block";
}

TEST(AudioSessionInfo, HasLocalStability) {
    AudioSessionInfo info;
    const Parcelable& parcelable = info;
    EXPECT_EQ(parcelable.getStability(), Parcelable::Stability::STABILITY_LOCAL);
}

/* A block as some writer left it, and what reading it must give. */
struct ReadCase {
    const char* label;
    // The size item comes first, then the data behind it, which may be more or less than the size
    // claims.
    std::vector<int32_t> block;
    status_t status;
    Values values;
    /* Where the read leaves the position, relative to the block's start. */
    std::optional<size_t> end;
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
    return os << c.label;
}

class ReadBlock : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBlock, FillsKnownFieldsAndEndsAfterBlock) {
    const ReadCase& c = GetParam();

    Parcel parcel;
    writeInts(parcel, {kLead});
    // Written out here because a vector does not convert to the initializer_list that writeInts
    // takes.
    for (int32_t item : c.block) ASSERT_EQ(parcel.writeInt32(item), OK);
    parcel.setDataPosition(kStart);

    AudioSessionInfo info = untouchedInfo();
    EXPECT_EQ(info.readFromParcel(&parcel), c.status);
    EXPECT_EQ(valuesOf(info), c.values);
    // The cases that refuse the size leave this empty, so the position after BAD_VALUE is not
    // checked.
    if (c.end) {
        EXPECT_EQ(parcel.dataPosition(), kStart + *c.end);
    }
}

// Must repeat the markers that untouchedInfo sets.
const Values kUntouched = {101, 102, 103, 104, 105};

// A value is read while the position is still short of the block's end. With size 6, value1 starts
// at 4 and is read, value2 would start at 8 and is not, and the position then goes back from 8 to
// 6. With size 12 two values fit, and the data behind them is left alone. When the data runs out,
// the three values already read stay, and the position stays at 16, four items in.
INSTANTIATE_TEST_SUITE_P(
        AudioSessionInfo, ReadBlock,
        ::testing::ValuesIn(std::vector<ReadCase>{
                {"Exact", {24, 1, 2, 3, 4, 5, 6}, OK, {1, 2, 3, 4, 5}, 24},
                {"Short", {12, 1, 2, 3, 4, 5}, OK, {1, 2, 103, 104, 105}, 12},
                {"Long", {32, 1, 2, 3, 4, 5, 6, 7, 8}, OK, {1, 2, 3, 4, 5}, 32},
                {"UnalignedSize", {6, 1, 2}, OK, {1, 102, 103, 104, 105}, 6},
                {"SizeItemOnly", {4, 1, 2}, OK, kUntouched, 4},
                {"ZeroSize", {0, 1, 2}, OK, kUntouched, 0},
                {"NegativeSize", {-4, 1, 2, 3, 4, 5}, BAD_VALUE, kUntouched, std::nullopt},
                {"MostNegativeSize",
                 {INT32_MIN, 1, 2, 3, 4, 5},
                 BAD_VALUE,
                 kUntouched,
                 std::nullopt},
                /* A block may end at the parcel's last position, never past it: the parcel would
                   abort. */
                {"EndsAtLastPosition",
                 {INT32_MAX - int32_t{kStart}, 1, 2, 3, 4, 5},
                 OK,
                 {1, 2, 3, 4, 5},
                 INT32_MAX - kStart},
                {"EndsPastLastPosition",
                 {INT32_MAX - int32_t{kStart} + 1, 1, 2, 3, 4, 5},
                 BAD_VALUE,
                 kUntouched,
                 std::nullopt},
                {"LargestSize", {INT32_MAX, 1, 2, 3, 4, 5}, BAD_VALUE, kUntouched, std::nullopt},
                /* The parcel ends after the third value; the fourth read fails. */
                {"OutOfData", {24, 1, 2, 3}, NOT_ENOUGH_DATA, {1, 2, 3, 104, 105}, 16},
        }),
        [](const auto& info) { return std::string(info.param.label); });

/* A parcel that cannot grow past some size, and what a write into it leaves. */
struct WriteCase {
    const char* label;
    // Bytes available to the block alone; the test adds kStart for the lead integer.
    size_t capacity;
    status_t status;
    std::vector<int32_t> ints;
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) {
    return os << c.label;
}

class WriteIntoFullParcel : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteIntoFullParcel, StopsAtFailingWriteAndKeepsSizeZero) {
    const WriteCase& c = GetParam();

    AudioSessionInfo info;
    info.value1 = 1;
    info.value2 = 2;
    info.value3 = 3;
    info.value4 = 4;
    info.value5 = 5;

    Parcel parcel;
    writeInts(parcel, {kLead});
    parcel.limitDataCapacity(kStart + c.capacity);

    EXPECT_EQ(info.writeToParcel(&parcel), c.status);
    EXPECT_EQ(intsOf(parcel), c.ints);
}

// The size goes in as 0 and gets its real value only after the last member, so a write that fails
// midway leaves 0, which the reader takes as a block without values. With 12 bytes, the size and
// two values fit and the third fails. 24 bytes are enough because filling in the size overwrites
// its item and needs no more room.
INSTANTIATE_TEST_SUITE_P(AudioSessionInfo, WriteIntoFullParcel,
                         ::testing::ValuesIn(std::vector<WriteCase>{
                                 {"NoRoom", 0, NO_MEMORY, {kLead}},
                                 {"RoomForSizeOnly", 4, NO_MEMORY, {kLead, 0}},
                                 {"FailsAtThirdValue", 12, NO_MEMORY, {kLead, 0, 1, 2}},
                                 {"FailsAtFifthValue", 20, NO_MEMORY, {kLead, 0, 1, 2, 3, 4}},
                                 {"JustEnough", 24, OK, {kLead, 24, 1, 2, 3, 4, 5}},
                         }),
                         [](const auto& info) { return std::string(info.param.label); });

} /* namespace */
} /* namespace media */
} /* namespace android */
