#define LOG_TAG "Parcel"

#include <binder/Parcel.h>

#include <cstring>
#include <new>

#include <log/log.h>

namespace android {

namespace {

/* Every item occupies a multiple of 4 bytes. */
constexpr size_t padSize(size_t len) {
    return (len + 3) & ~size_t{3};
}

/* Parcels stay within what a 32-bit size can describe. */
constexpr size_t kMaxDataSize = INT32_MAX;

} /* namespace */

const uint8_t* Parcel::data() const {
    return mData.data();
}

size_t Parcel::dataSize() const {
    return mData.size();
}

size_t Parcel::dataAvail() const {
    return mDataPos < mData.size() ? mData.size() - mDataPos : 0;
}

status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    if (len > kMaxDataSize) return BAD_VALUE;
    if (len > mCapacityLimit) return NO_MEMORY;

    mData.assign(buffer, buffer + len);
    mDataPos = 0;
    return OK;
}

size_t Parcel::dataPosition() const {
    return mDataPos;
}

void Parcel::setDataPosition(size_t pos) const {
    /* Such a position most likely comes from a negative int. */
    LOG_ALWAYS_FATAL_IF(pos > kMaxDataSize, "setDataPosition: invalid position %zu", pos);
    mDataPos = pos;
}

status_t Parcel::writeInt32(int32_t value) {
    return writeAligned(&value, sizeof(value));
}

status_t Parcel::readInt32(int32_t* value) const {
    return readAligned(value, sizeof(*value));
}

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    readInt32(&value);
    return value;
}

status_t Parcel::writeAligned(const void* item, size_t len) {
    const size_t padded = padSize(len);
    if (mDataPos > kMaxDataSize - padded) return NO_MEMORY;

    const size_t end = mDataPos + padded;
    if (end > mData.size()) {
        status_t status = growTo(end);
        if (status != OK) return status;
    }

    uint8_t* slot = mData.data() + mDataPos;
    std::memcpy(slot, item, len);
    std::memset(slot + len, 0, padded - len);
    mDataPos = end;
    return OK;
}

status_t Parcel::readAligned(void* item, size_t len) const {
    const size_t padded = padSize(len);
    if (dataAvail() < padded) return NOT_ENOUGH_DATA;

    std::memcpy(item, mData.data() + mDataPos, len);
    mDataPos += padded;
    return OK;
}

status_t Parcel::growTo(size_t size) {
    if (size > mCapacityLimit) return NO_MEMORY;

    try {
        /* A write past the end leaves zeroed bytes in the gap. */
        mData.resize(size);
    } catch (const std::bad_alloc&) {
        return NO_MEMORY;
    }
    return OK;
}

} /* namespace android */
