/*
 * The interface of objects that flatten themselves into a parcel.
 */
#pragma once

#include <cstdint>

#include <utils/Errors.h>

namespace android {

class Parcel;

class Parcelable {
public:
    /* Which processes may exchange the object; only local use is modelled here. */
    enum class Stability : int32_t {
        STABILITY_LOCAL = 0,
    };

    virtual ~Parcelable() = default;

    virtual status_t writeToParcel(Parcel* parcel) const = 0;
    virtual status_t readFromParcel(const Parcel* parcel) = 0;

    virtual Stability getStability() const { return Stability::STABILITY_LOCAL; }
};

} /* namespace android */
