// Translates fences, graphic buffers and queue arguments between the framework types and their
// HIDL counterparts. wrapAs() goes toward HIDL and convertTo() comes back; the overloads for queue
// input finish with the fence overloads and return their result. Descriptors are duplicated on the
// way, so the source keeps its own. The overloads returning bool give false when a descriptor
// cannot be duplicated or the received data has the wrong shape.
#define LOG_TAG "BqConversion"

#include <media/stagefright/bqhelper/Conversion.h>

#include <fcntl.h>
#include <unistd.h>

#include <log/log.h>

namespace android {
namespace conversion {

namespace {

int dupCloexec(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Every dataspace is a combination of the standard, transfer and range fields, which end below
// bit 30; anything else would not even be a value of android_dataspace.
constexpr int32_t kDataSpaceLimit = 1 << 30;

}  // namespace

// A null or invalid fence becomes an empty handle and counts as success; convertTo() turns that
// handle back into Fence::NO_FENCE.
bool wrapAs(hidl_handle* t, const sp<Fence>& l) {
    if (l == nullptr || !l->isValid()) {
        *t = hidl_handle();
        return true;
    }
    const int fd = dupCloexec(l->get());
    if (fd < 0) {
        ALOGE("wrapAs: cannot duplicate fence descriptor %d", l->get());
        return false;
    }
    *t = hidl_handle(fd);
    return true;
}

bool convertTo(sp<Fence>* l, const hidl_handle& t) {
    if (t.empty()) {
        *l = Fence::NO_FENCE;
        return true;
    }
    if (t.fdCount() != 1 || !t.ints().empty()) return false;  // not a fence
    // The new Fence closes its descriptor when it is destroyed, so it gets a duplicate and t keeps
    // the one it carries.
    const int fd = dupCloexec(t.fd());
    if (fd < 0) {
        ALOGE("convertTo: cannot duplicate fence descriptor %d", t.fd());
        return false;
    }
    *l = new Fence(fd);
    return true;
}

bool wrapAs(AnwBuffer* t, const GraphicBuffer& l) {
    const GraphicBufferDescriptor& d = l.getDescriptor();
    // A negative descriptor skips fcntl() and takes the same exit as a failed duplication, before
    // t has been touched.
    const int fd = d.fd >= 0 ? dupCloexec(d.fd) : -1;
    if (fd < 0) {
        ALOGE("wrapAs: buffer descriptor %d cannot be duplicated", d.fd);
        return false;
    }
    t->nativeHandle = hidl_handle(fd);
    t->attr.width = d.width;
    t->attr.height = d.height;
    t->attr.stride = d.stride;
    t->attr.format = d.format;
    t->attr.usage = d.usage;
    t->attr.layerCount = d.layerCount;
    t->attr.planeCount = d.planeCount;
    t->attr.size = d.size;
    for (size_t i = 0; i < 3; ++i) t->attr.planeOffsets[i] = d.planeOffsets[i];
    return true;
}

// Only the shape of the handle is checked here. GraphicBuffer::fromDescriptor() checks the
// geometry and the memfd and gives null on a mismatch, which becomes false.
bool convertTo(sp<GraphicBuffer>* l, const AnwBuffer& t) {
    if (t.nativeHandle.fdCount() != 1 || !t.nativeHandle.ints().empty()) {
        ALOGE("convertTo: a buffer handle is one descriptor, not %zu", t.nativeHandle.fdCount());
        return false;
    }
    GraphicBufferDescriptor d;
    d.fd = t.nativeHandle.fd();  // borrowed; fromDescriptor keeps a duplicate
    d.size = t.attr.size;
    d.width = t.attr.width;
    d.height = t.attr.height;
    d.stride = t.attr.stride;
    d.layerCount = t.attr.layerCount;
    d.format = t.attr.format;
    d.usage = t.attr.usage;
    d.planeCount = t.attr.planeCount;
    for (size_t i = 0; i < 3; ++i) d.planeOffsets[i] = t.attr.planeOffsets[i];
    *l = GraphicBuffer::fromDescriptor(d);
    return *l != nullptr;
}

bool wrapAs(HGraphicBufferProducer::QueueBufferInput* t,
            const BGraphicBufferProducer::QueueBufferInput& l) {
    *t = HGraphicBufferProducer::QueueBufferInput();
    t->timestamp = l.timestamp;
    t->isAutoTimestamp = l.isAutoTimestamp ? 1 : 0;
    t->dataSpace = static_cast<int32_t>(l.dataSpace);
    // On false the other fields of t are already filled in, so the result must be checked before t
    // is used.
    return wrapAs(&t->fence, l.fence);
}

// Crop, scaling, transforms and damage have no meaning to this queue and are not carried.
bool convertTo(BGraphicBufferProducer::QueueBufferInput* l,
               const HGraphicBufferProducer::QueueBufferInput& t) {
    // Checked before the cast to the enum and before l is written. The range field, the highest
    // one, occupies bits 27 to 29, so the largest value let through is 0x3FFFFFFF.
    if (t.dataSpace < 0 || t.dataSpace >= kDataSpaceLimit) return false;  // not a dataspace
    l->timestamp = t.timestamp;
    l->isAutoTimestamp = t.isAutoTimestamp != 0;
    l->dataSpace = static_cast<android_dataspace>(t.dataSpace);
    return convertTo(&l->fence, t.fence);
}

void wrapAs(HGraphicBufferProducer::QueueBufferOutput* t,
            const BGraphicBufferProducer::QueueBufferOutput& l) {
    *t = HGraphicBufferProducer::QueueBufferOutput();
    t->width = l.width;
    t->height = l.height;
    t->numPendingBuffers = l.numPendingBuffers;
    t->nextFrameNumber = l.nextFrameNumber;
}

void convertTo(BGraphicBufferProducer::QueueBufferOutput* l,
               const HGraphicBufferProducer::QueueBufferOutput& t) {
    l->width = t.width;
    l->height = t.height;
    l->numPendingBuffers = t.numPendingBuffers;
    l->nextFrameNumber = t.nextFrameNumber;
}

}  // namespace conversion
}  // namespace android
