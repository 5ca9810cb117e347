#include <media/AudioSessionInfo.h>

#include <cstdint>

namespace android {
namespace media {

namespace {

/* A parcel aborts when its position is set above this, so no block may end beyond it. */
constexpr size_t kMaxPosition = INT32_MAX;

} /* namespace */

status_t AudioSessionInfo::writeToParcel(Parcel* parcel) const {
    const size_t start = parcel->dataPosition();

    /* Placeholder for the size; a parcel that cannot take it fails the next write too. */
    parcel->writeInt32(0);

    for (int32_t value : {value1, value2, value3, value4, value5}) {
        status_t status = parcel->writeInt32(value);
        if (status != OK) return status;
    }

    const size_t end = parcel->dataPosition();
    parcel->setDataPosition(start);
    parcel->writeInt32(static_cast<int32_t>(end - start));
    parcel->setDataPosition(end);
    return OK;
}

status_t AudioSessionInfo::readFromParcel(const Parcel* parcel) {
    const size_t start = parcel->dataPosition();

    const int32_t size = parcel->readInt32();
    if (size < 0 || start > kMaxPosition || static_cast<size_t>(size) > kMaxPosition - start)
        return BAD_VALUE;
    const size_t blockSize = static_cast<size_t>(size);

    /* A shorter block fills only the fields it holds. */
    for (int32_t* member : {&value1, &value2, &value3, &value4, &value5}) {
        if (parcel->dataPosition() - start >= blockSize) break;
        status_t status = parcel->readInt32(member);
        if (status != OK) return status;
    }

    /* Skips whatever a newer writer appended. */
    parcel->setDataPosition(start + blockSize);
    return OK;
}

} /* namespace media */
} /* namespace android */
