/*
 * The binder parcel: a flat buffer of 4-byte aligned items with a read and
 * write position.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <utils/Errors.h>

namespace android {

class Parcel {
public:
    Parcel() = default;
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    const uint8_t* data() const;
    size_t dataSize() const;
    /* Bytes left to read from the current position. */
    size_t dataAvail() const;

    /* Replaces the contents with a copy of buffer and rewinds to the start. */
    status_t setData(const uint8_t* buffer, size_t len);

    size_t dataPosition() const;
    /* Const because reads, which const users make, move the position too. Aborts above INT32_MAX.
     */
    void setDataPosition(size_t pos) const;

    /* Writes at the current position, growing the data as needed. */
    status_t writeInt32(int32_t value);

    /* NOT_ENOUGH_DATA, with the position unmoved, when fewer than 4 bytes remain. */
    status_t readInt32(int32_t* value) const;
    /* As above, with 0 in place of a value that cannot be read. */
    int32_t readInt32() const;

    /*
     * Not in the platform's parcel: from now on the data refuses to grow
     * beyond maxBytes, as when memory runs out, and writes that would need
     * more fail with NO_MEMORY. For exercising the failure paths of writers.
     */
    void limitDataCapacity(size_t maxBytes) { mCapacityLimit = maxBytes; }

private:
    status_t writeAligned(const void* item, size_t len);
    status_t readAligned(void* item, size_t len) const;
    status_t growTo(size_t size);

    std::vector<uint8_t> mData;
    mutable size_t mDataPos = 0;
    size_t mCapacityLimit = SIZE_MAX;
};

} /* namespace android */
