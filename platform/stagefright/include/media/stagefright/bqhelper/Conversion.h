#pragma once

// Conversions between the native buffer queue types (<gui/IGraphicBufferProducer.h>,
// <ui/GraphicBuffer.h>, <ui/Fence.h>) and the HIDL producer's
// (android.hardware.graphics.bufferqueue@1.0). wrapAs makes the HIDL form, convertTo the
// native one. Descriptors in the results are new duplicates owned by the result; a received
// value that cannot be what it claims (a fence of several descriptors, a buffer whose geometry
// does not fit its memory) is refused with false.

#include <android/hardware/graphics/bufferqueue/1.0/IGraphicBufferProducer.h>
#include <gui/IGraphicBufferProducer.h>
#include <hidl/HidlSupport.h>
#include <ui/Fence.h>
#include <ui/GraphicBuffer.h>
#include <utils/StrongPointer.h>

namespace android {
namespace conversion {

using HGraphicBufferProducer =
        ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
using BGraphicBufferProducer = ::android::IGraphicBufferProducer;
using ::android::hardware::hidl_handle;
using ::android::hardware::media::V1_0::AnwBuffer;

// A fence as a handle: one duplicate descriptor, or an empty handle for no fence. False when
// the descriptor cannot be duplicated.
bool wrapAs(hidl_handle* t, const sp<Fence>& l);
// A handle as a fence: empty gives Fence::NO_FENCE.
bool convertTo(sp<Fence>* l, const hidl_handle& t);

// The buffer's memfd (duplicated) and geometry; its pixels stay where they are.
bool wrapAs(AnwBuffer* t, const GraphicBuffer& l);
// Maps the memory the AnwBuffer carries.
bool convertTo(sp<GraphicBuffer>* l, const AnwBuffer& t);

bool wrapAs(HGraphicBufferProducer::QueueBufferInput* t,
            const BGraphicBufferProducer::QueueBufferInput& l);
bool convertTo(BGraphicBufferProducer::QueueBufferInput* l,
               const HGraphicBufferProducer::QueueBufferInput& t);

void wrapAs(HGraphicBufferProducer::QueueBufferOutput* t,
            const BGraphicBufferProducer::QueueBufferOutput& l);
void convertTo(BGraphicBufferProducer::QueueBufferOutput* l,
               const HGraphicBufferProducer::QueueBufferOutput& t);

}  // namespace conversion
}  // namespace android
