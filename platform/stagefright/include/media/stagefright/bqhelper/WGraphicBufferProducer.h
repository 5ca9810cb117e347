#pragma once

// A HIDL buffer producer served by a native one: each HIDL call is made on the
// wrapped producer. Instantiated for the HIDL producer interface version.

#include <gui/IGraphicBufferProducer.h>
#include <utils/StrongPointer.h>

namespace android {

template <typename HGraphicBufferProducer>
struct TWGraphicBufferProducer : public HGraphicBufferProducer {
    using BGraphicBufferProducer = ::android::IGraphicBufferProducer;

    explicit TWGraphicBufferProducer(const sp<BGraphicBufferProducer>& base) : mBase(base) {}

    // The native producer behind this one, for callers in this process.
    const sp<BGraphicBufferProducer>& getBase() const { return mBase; }

protected:
    sp<BGraphicBufferProducer> mBase;
};

}  // namespace android
