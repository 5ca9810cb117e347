#pragma once

// The HIDL buffer queue producer, android.hardware.graphics.bufferqueue@1.0: the producer end
// of a buffer queue as another process reaches it. Statuses are the native producer's
// (<gui/IGraphicBufferProducer.h>); a non-negative dequeueBuffer status carries its flags.
// Buffers cross as an AnwBuffer (the memfd and its geometry, mapped by the receiver), fences as
// a handle of one descriptor, or an empty handle for none.

#include <cstdint>
#include <functional>

#include <android/hardware/graphics/bufferqueue/1.0/IProducerListener.h>
#include <android/hardware/media/1.0/types.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/HwParcel.h>
#include <hidl/Status.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hardware {
namespace graphics {
namespace bufferqueue {
namespace V1_0 {

using ::android::hardware::media::V1_0::AnwBuffer;
using ::android::hardware::media::V1_0::Rect;

// A fence: one descriptor, or none when the handle is empty.
using Fence = ::android::hardware::hidl_handle;

struct IGraphicBufferProducer : public ::android::hidl::base::V1_0::IBase {
    static constexpr const char* descriptor =
            "android.hardware.graphics.bufferqueue@1.0::IGraphicBufferProducer";
    std::string interfaceDescriptor() const override { return descriptor; }

    using Status = int32_t;  // a status_t

    enum class DisconnectMode : int32_t {
        API = 0,        // disconnect the api given
        ALL_LOCAL = 1,  // disconnect whatever api this process connected
    };

    struct QueueBufferInput {
        int64_t timestamp = 0;  // ns
        int32_t isAutoTimestamp = 0;
        int32_t dataSpace = 0;
        Rect crop;
        int32_t scalingMode = 0;
        uint32_t transform = 0;
        uint32_t stickyTransform = 0;
        Fence fence;  // signals when the producer has finished writing; empty for none
        ::android::hardware::hidl_vec<Rect> surfaceDamage;
        bool getFrameTimestamps = false;
    };

    struct QueueBufferOutput {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t transformHint = 0;
        uint32_t numPendingBuffers = 0;
        uint64_t nextFrameNumber = 0;
        bool bufferReplaced = false;
    };

    using requestBuffer_cb = std::function<void(Status status, const AnwBuffer& buffer)>;
    virtual Return<void> requestBuffer(int32_t slot, requestBuffer_cb _hidl_cb) = 0;

    virtual Return<Status> setMaxDequeuedBufferCount(int32_t maxDequeuedBuffers) = 0;

    // width, height and format 0 take the consumer's defaults. Blocks while no slot is free,
    // unless a dequeue timeout is set.
    using dequeueBuffer_cb = std::function<void(Status status, int32_t slot, const Fence& fence)>;
    virtual Return<void> dequeueBuffer(uint32_t width, uint32_t height, int32_t format,
                                       uint32_t usage, bool getFrameTimestamps,
                                       dequeueBuffer_cb _hidl_cb) = 0;

    // One-way across processes: the caller goes on at once and the callback runs only where the
    // producer is served. A frame the queue refuses there gives its slot back, as cancelBuffer
    // would, since the caller never learns of the refusal.
    using queueBuffer_cb = std::function<void(Status status, const QueueBufferOutput& output)>;
    virtual Return<void> queueBuffer(int32_t slot, const QueueBufferInput& input,
                                     queueBuffer_cb _hidl_cb) = 0;

    virtual Return<Status> cancelBuffer(int32_t slot, const Fence& fence) = 0;

    // NATIVE_WINDOW_* queries; result is a status.
    using query_cb = std::function<void(int32_t result, int32_t value)>;
    virtual Return<void> query(int32_t what, query_cb _hidl_cb) = 0;

    // A listener is accepted, as an Android surface always passes one, and never called: this
    // system's queues carry no release notices.
    using connect_cb = std::function<void(Status status, const QueueBufferOutput& output)>;
    virtual Return<void> connect(const sp<IProducerListener>& listener, int32_t api,
                                 bool producerControlledByApp, connect_cb _hidl_cb) = 0;
    virtual Return<Status> disconnect(int32_t api, DisconnectMode mode) = 0;

    virtual Return<Status> allowAllocation(bool allow) = 0;

    using getConsumerName_cb = std::function<void(const ::android::hardware::hidl_string& name)>;
    virtual Return<void> getConsumerName(getConsumerName_cb _hidl_cb) = 0;

    // Negative: dequeue blocks; 0 or more: it gives up after that many ns.
    virtual Return<Status> setDequeueTimeout(int64_t timeoutNs) = 0;
};

HIDL_STRUCT_FIELDS(IGraphicBufferProducer::QueueBufferInput,
                   &IGraphicBufferProducer::QueueBufferInput::timestamp,
                   &IGraphicBufferProducer::QueueBufferInput::isAutoTimestamp,
                   &IGraphicBufferProducer::QueueBufferInput::dataSpace,
                   &IGraphicBufferProducer::QueueBufferInput::crop,
                   &IGraphicBufferProducer::QueueBufferInput::scalingMode,
                   &IGraphicBufferProducer::QueueBufferInput::transform,
                   &IGraphicBufferProducer::QueueBufferInput::stickyTransform,
                   &IGraphicBufferProducer::QueueBufferInput::fence,
                   &IGraphicBufferProducer::QueueBufferInput::surfaceDamage,
                   &IGraphicBufferProducer::QueueBufferInput::getFrameTimestamps)

// Field by field, so that bufferReplaced is checked as a bool on arrival.
HIDL_STRUCT_FIELDS(IGraphicBufferProducer::QueueBufferOutput,
                   &IGraphicBufferProducer::QueueBufferOutput::width,
                   &IGraphicBufferProducer::QueueBufferOutput::height,
                   &IGraphicBufferProducer::QueueBufferOutput::transformHint,
                   &IGraphicBufferProducer::QueueBufferOutput::numPendingBuffers,
                   &IGraphicBufferProducer::QueueBufferOutput::nextFrameNumber,
                   &IGraphicBufferProducer::QueueBufferOutput::bufferReplaced)

// The transport's description of the interface: its proxy and stub.
const ::android::hardware::details::InterfaceInfo& hidlInterfaceInfo(const IGraphicBufferProducer*);

}  // namespace V1_0
}  // namespace bufferqueue
}  // namespace graphics
}  // namespace hardware
}  // namespace android
