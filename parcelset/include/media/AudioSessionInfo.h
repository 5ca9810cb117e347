/*
 * A record of five integers that travels in a parcel.
 */
#pragma once

#include <cstdint>

#include <binder/Parcel.h>
#include <binder/Parcelable.h>
#include <utils/Errors.h>

namespace android {
namespace media {

/*
 * Parcel form: a size-prefixed block. The first item is the size in bytes
 * of the whole block, the size item included; value1 to value5 follow.
 * Readers take the fields that the block holds and skip what they do not
 * know, so that blocks of older and newer versions can be exchanged.
 *
 * Only the two parcel operations and the virtual table are exported.
 */
class __attribute__((visibility("default"))) AudioSessionInfo : public Parcelable {
public:
    status_t writeToParcel(Parcel* parcel) const override;
    status_t readFromParcel(const Parcel* parcel) override;

    int32_t value1 = 0;
    int32_t value2 = 0;
    int32_t value3 = 0;
    int32_t value4 = 0;
    int32_t value5 = 0;
};

} /* namespace media */
} /* namespace android */
