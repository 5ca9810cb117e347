/*
 * A block that starts near the parcel's last position (INT32_MAX) cannot be
 * built in a real parcel without gigabytes of data. This program therefore
 * defines the Parcel operations that libparcelset calls itself: the dynamic
 * linker binds the library's calls to these definitions ahead of the
 * platform library's, so the shipped library reads from a scripted parcel.
 * Nothing else in this program may use a Parcel.
 */
#include <media/AudioSessionInfo.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/Errors.h>

namespace {

/* The scripted parcel: a position, and the items that reads give from it on. */
struct ScriptedParcel {
    size_t position = 0;
    std::vector<int32_t> items;
    size_t itemsRead = 0;
    bool positionSet = false;
};

ScriptedParcel gScript;

} /* namespace */

namespace android {

size_t Parcel::dataPosition() const {
    return gScript.position;
}

void Parcel::setDataPosition(size_t pos) const {
    /* The real parcel aborts here. */
    EXPECT_LE(pos, size_t{INT32_MAX}) << "position past the parcel's range";
    gScript.position = pos;
    gScript.positionSet = true;
}

status_t Parcel::readInt32(int32_t* value) const {
    if (gScript.itemsRead == gScript.items.size()) return NOT_ENOUGH_DATA;
    *value = gScript.items[gScript.itemsRead++];
    gScript.position += sizeof(int32_t);
    return OK;
}

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    readInt32(&value);
    return value;
}

namespace media {
namespace {

struct PositionCase {
    const char* label;
    size_t start;
    int32_t size;
    status_t status;
};

std::ostream& operator<<(std::ostream& os, const PositionCase& c) {
    return os << c.label;
}

class ReadAtHugePosition : public ::testing::TestWithParam<PositionCase> {};

TEST_P(ReadAtHugePosition, RejectsBlockEndingPastPositionRange) {
    const PositionCase& c = GetParam();
    gScript = ScriptedParcel{c.start, {c.size, 1, 2, 3, 4, 5}};

    AudioSessionInfo info;
    info.value1 = 101;
    Parcel parcel;
    EXPECT_EQ(info.readFromParcel(&parcel), c.status);

    if (c.status == OK) {
        EXPECT_EQ(info.value1, 1);
        EXPECT_EQ(gScript.position, c.start + static_cast<size_t>(c.size));
    } else {
        EXPECT_EQ(info.value1, 101);
        EXPECT_EQ(gScript.itemsRead, 1u) << "only the size may be read";
        EXPECT_FALSE(gScript.positionSet);
    }
}

INSTANTIATE_TEST_SUITE_P(AudioSessionInfo, ReadAtHugePosition,
                         ::testing::ValuesIn(std::vector<PositionCase>{
                                 {"EndsAtLastPosition", INT32_MAX - 24, 24, OK},
                                 {"EndsOnePastLastPosition", INT32_MAX - 23, 24, BAD_VALUE},
                                 {"LargestSizeFromStart", 0, INT32_MAX, OK},
                                 {"LargestSizeFromSecondItem", 4, INT32_MAX, BAD_VALUE},
                                 {"StartsPastLastPosition", SIZE_MAX - 24, 24, BAD_VALUE},
                                 {"LargestSizeOverflows", SIZE_MAX - 8, INT32_MAX, BAD_VALUE},
                         }),
                         [](const auto& info) { return std::string(info.param.label); });

} /* namespace */
} /* namespace media */
} /* namespace android */
