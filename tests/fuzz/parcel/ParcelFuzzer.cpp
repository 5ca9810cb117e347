// Parcel reads and AudioSessionInfo blocks from any bytes: the records a parcel holds are read one
// after another from a chosen start, each one read must survive a write and read back, and a
// write into a parcel that cannot grow fails cleanly.
//
// Input: one byte of settings (start item, capacity limit), then the parcel's data.

#include <cstdint>

#include <binder/Parcel.h>
#include <media/AudioSessionInfo.h>
#include <utils/Errors.h>

#include "FuzzCheck.h"

namespace {

using android::OK;
using android::Parcel;
using android::media::AudioSessionInfo;

bool sameValues(const AudioSessionInfo& a, const AudioSessionInfo& b) {
    return a.value1 == b.value1 && a.value2 == b.value2 && a.value3 == b.value3 &&
           a.value4 == b.value4 && a.value5 == b.value5;
}

// Writes the record into a parcel of at most `limit` bytes and, when that worked, reads it back.
void checkRoundTrip(const AudioSessionInfo& info, size_t limit) {
    Parcel parcel;
    parcel.limitDataCapacity(limit);
    if (info.writeToParcel(&parcel) != OK) return;
    FUZZ_CHECK(parcel.dataSize() <= limit);

    parcel.setDataPosition(0);
    AudioSessionInfo back;
    FUZZ_CHECK(back.readFromParcel(&parcel) == OK);
    FUZZ_CHECK(sameValues(info, back));
    FUZZ_CHECK(parcel.dataPosition() == parcel.dataSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t startItem = data[0] & 0x0f;
    const size_t limit = (data[0] >> 4) * 4;  // 0 to 60 bytes: short of and beyond one record

    Parcel parcel;
    FUZZ_CHECK(parcel.setData(data + 1, size - 1) == OK);
    parcel.setDataPosition(startItem * 4);

    // A reader of consecutive records stops at the first one it cannot take.
    for (;;) {
        const size_t start = parcel.dataPosition();
        AudioSessionInfo info;
        if (info.readFromParcel(&parcel) != OK) break;
        FUZZ_CHECK(parcel.dataPosition() >= start);
        checkRoundTrip(info, limit);
        checkRoundTrip(info, SIZE_MAX);
        // An empty block leaves the position where it was; its reader would loop for ever.
        if (parcel.dataPosition() == start || parcel.dataAvail() == 0) break;
    }
    return 0;
}
