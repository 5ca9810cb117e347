// Presents a HIDL buffer producer through the framework's producer calls: arguments are converted,
// the call goes to mBase, and callbacks hand the answer back. Beside the forwarding it keeps,
// under mLock, the buffer mapped for each slot, which slots are dequeued, and the connection
// state. A frame needs connect(), dequeueBuffer(), requestBuffer() if the slot has no cached
// buffer, and then queueBuffer() or cancelBuffer(). mLock is not held during calls into mBase, so
// a slow callee does not block other users of the cache.
#define LOG_TAG "H2BGraphicBufferProducer"

#include <media/stagefright/bqhelper/H2BGraphicBufferProducer.h>

#include <log/log.h>
#include <media/stagefright/bqhelper/Conversion.h>

namespace android {

namespace {

using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::media::V1_0::AnwBuffer;
using HProducer = H2BGraphicBufferProducer::HGraphicBufferProducer;

// A failed transport must not read as success, so a result that is not ok but carries no
// transaction error becomes UNKNOWN_ERROR.
status_t transportStatus(const ::android::hardware::details::return_status& result) {
    if (result.isOk()) return OK;
    const status_t error = result.status().transactionError();
    return error != OK ? error : UNKNOWN_ERROR;
}

// The status of a call that answers through a callback: the transport's failure, else what
// the callee answered (UNKNOWN_ERROR when it never answered).
status_t callStatus(const ::android::hardware::Return<void>& result, status_t answered) {
    return result.isOk() ? answered : transportStatus(result);
}

// Serves the calls that return their status directly; the value is read only once the transport is
// known to have worked.
status_t valueStatus(const ::android::hardware::Return<HProducer::Status>& result) {
    return result.isOk() ? static_cast<status_t>(result) : transportStatus(result);
}

}  // namespace

H2BGraphicBufferProducer::H2BGraphicBufferProducer(const sp<HGraphicBufferProducer>& base)
    : mBase(base) {}

// Gives null for a slot out of range as well as for one whose buffer was never requested or has
// been dropped.
sp<GraphicBuffer> H2BGraphicBufferProducer::getCachedBuffer(int slot) const {
    if (!isValidSlot(slot)) return nullptr;
    uvcbridge::MutexLocker lock(mLock);
    return mBuffers[slot];
}

// Indexes without a range check, so callers must validate the slot first: requestBuffer() does so
// on entry, dequeueBuffer() in its callback.
void H2BGraphicBufferProducer::setCachedBuffer(int slot, const sp<GraphicBuffer>& buffer) {
    uvcbridge::MutexLocker lock(mLock);
    mBuffers[slot] = buffer;
}

void H2BGraphicBufferProducer::clearCache() {
    uvcbridge::MutexLocker lock(mLock);
    for (sp<GraphicBuffer>& buffer : mBuffers) buffer.clear();
    for (bool& dequeued : mDequeued) dequeued = false;
}

// The slot must be valid here too; cancelBuffer() tests it before calling.
void H2BGraphicBufferProducer::setDequeued(int slot, bool dequeued) {
    uvcbridge::MutexLocker lock(mLock);
    mDequeued[slot] = dequeued;
}

// Tests and clears the dequeued flag under one hold of the lock, so when two threads queue the
// same dequeued slot, one gets OK and the other BAD_VALUE. The slot also needs a cached buffer,
// which means requestBuffer() must have succeeded for it.
status_t H2BGraphicBufferProducer::takeForQueue(int slot) {
    uvcbridge::MutexLocker lock(mLock);
    if (!mConnected) return NO_INIT;
    if (!isValidSlot(slot) || !mDequeued[slot] || mBuffers[slot] == nullptr) return BAD_VALUE;
    mDequeued[slot] = false;
    return OK;
}

status_t H2BGraphicBufferProducer::requestBuffer(int slot, sp<GraphicBuffer>* buf) {
    if (buf == nullptr || !isValidSlot(slot)) return BAD_VALUE;
    status_t answered = UNKNOWN_ERROR;
    sp<GraphicBuffer> mapped;
    // The callback fills locals only. The cache and *buf change further down, once both the
    // transport and the conversion have succeeded.
    auto result = mBase->requestBuffer(slot, [&](HProducer::Status status, const AnwBuffer& b) {
        answered = status;
        if (status == OK && !conversion::convertTo(&mapped, b)) {
            ALOGE("requestBuffer: slot %d came without a usable buffer", slot);
            answered = BAD_VALUE;
        }
    });
    const status_t status = callStatus(result, answered);
    if (status != OK) return status;
    setCachedBuffer(slot, mapped);
    *buf = mapped;
    return OK;
}

status_t H2BGraphicBufferProducer::setMaxDequeuedBufferCount(int maxDequeuedBuffers) {
    return valueStatus(mBase->setMaxDequeuedBufferCount(maxDequeuedBuffers));
}

status_t H2BGraphicBufferProducer::dequeueBuffer(int* slot, sp<Fence>* fence, uint32_t w,
                                                 uint32_t h, PixelFormat format, uint64_t usage,
                                                 uint64_t* outBufferAge) {
    if (slot == nullptr || fence == nullptr) return BAD_VALUE;
    status_t answered = UNKNOWN_ERROR;
    int dequeued = -1;
    sp<Fence> converted;
    // The interface carries 32 usage bits, which hold every bit this system uses.
    auto result = mBase->dequeueBuffer(
            w, h, format, static_cast<uint32_t>(usage), false,
            [&](HProducer::Status status, int32_t s, const hidl_handle& f) {
                answered = status;
                dequeued = s;
                // Non-negative statuses can carry flags, hence >= 0 rather than == OK. The slot is
                // checked here because it indexes the arrays below without another test.
                if (status >= 0 && (!isValidSlot(s) || !conversion::convertTo(&converted, f))) {
                    ALOGE("dequeueBuffer: the queue answered slot %d with an unusable fence", s);
                    answered = BAD_VALUE;
                }
            });
    const status_t status = callStatus(result, answered);
    if (status < 0) return status;
    // The cached mapping belongs to a buffer the queue has replaced. Dropping it makes
    // queueBuffer() refuse the slot until requestBuffer() has mapped the new one.
    if ((status & BUFFER_NEEDS_REALLOCATION) != 0) setCachedBuffer(dequeued, nullptr);
    setDequeued(dequeued, true);
    *slot = dequeued;
    *fence = converted;
    if (outBufferAge != nullptr) *outBufferAge = 0;
    return status;
}

status_t H2BGraphicBufferProducer::queueBuffer(int slot, const QueueBufferInput& input,
                                               QueueBufferOutput* output) {
    if (output == nullptr) return BAD_VALUE;
    HProducer::QueueBufferInput wrapped;
    // Wrapping comes before takeForQueue(), so when the fence cannot be duplicated the slot stays
    // dequeued and can still be cancelled.
    if (!conversion::wrapAs(&wrapped, input)) return NO_MEMORY;
    const status_t refused = takeForQueue(slot);
    if (refused != OK) {
        ALOGE("queueBuffer: slot %d refused: %d", slot, refused);
        return refused;
    }
    // Across processes the frame goes one-way and nothing answers: it counts as queued once
    // it is sent, and the output is what this side knows.
    status_t answered = OK;
    {
        uvcbridge::MutexLocker lock(mLock);
        *output = QueueBufferOutput();
        output->width = mConnectOutput.width;
        output->height = mConnectOutput.height;
    }
    // If the callback runs, its answer overwrites the output prepared above and its status is
    // returned. If it does not, answered stays OK and only a transport error makes the call fail.
    auto result = mBase->queueBuffer(
            slot, wrapped, [&](HProducer::Status status, const HProducer::QueueBufferOutput& out) {
                answered = status;
                conversion::convertTo(output, out);
            });
    return callStatus(result, answered);
}

status_t H2BGraphicBufferProducer::cancelBuffer(int slot, const sp<Fence>& fence) {
    hidl_handle wrapped;
    if (!conversion::wrapAs(&wrapped, fence)) return NO_MEMORY;
    const status_t status = valueStatus(mBase->cancelBuffer(slot, wrapped));
    // The flag is cleared only when the queue accepted the cancel; after a failure the slot still
    // counts as dequeued here.
    if (status == OK && isValidSlot(slot)) setDequeued(slot, false);
    return status;
}

status_t H2BGraphicBufferProducer::query(int what, int* value) {
    if (value == nullptr) return BAD_VALUE;
    status_t answered = UNKNOWN_ERROR;
    auto result = mBase->query(what, [&](int32_t status, int32_t v) {
        answered = status;
        *value = v;
    });
    return callStatus(result, answered);
}

status_t H2BGraphicBufferProducer::connect(const sp<IProducerListener>& listener, int api,
                                           bool producerControlledByApp,
                                           QueueBufferOutput* output) {
    if (output == nullptr) return BAD_VALUE;
    (void)listener;
    status_t answered = UNKNOWN_ERROR;
    // The queue is given a null listener, so the caller's listener gets no events through this
    // connection.
    auto result =
            mBase->connect(nullptr, api, producerControlledByApp,
                           [&](HProducer::Status status, const HProducer::QueueBufferOutput& out) {
                               answered = status;
                               conversion::convertTo(output, out);
                           });
    const status_t status = callStatus(result, answered);
    if (status == OK) {
        uvcbridge::MutexLocker lock(mLock);
        mConnected = true;
        // Kept for queueBuffer(), which reports this width and height when the queue gives no
        // answer.
        mConnectOutput = *output;
    }
    return status;
}

status_t H2BGraphicBufferProducer::disconnect(int api) {
    // The queue frees its buffers on disconnect, so the mappings go whatever it answers.
    clearCache();
    const status_t status = valueStatus(mBase->disconnect(api, HProducer::DisconnectMode::API));
    // If the queue refuses, mConnected stays set, but the cache is already empty: slots must be
    // dequeued and requested again before queueBuffer() takes them.
    if (status == OK) {
        uvcbridge::MutexLocker lock(mLock);
        mConnected = false;
    }
    return status;
}

status_t H2BGraphicBufferProducer::allowAllocation(bool allow) {
    return valueStatus(mBase->allowAllocation(allow));
}

status_t H2BGraphicBufferProducer::setDequeueTimeout(nsecs_t timeout) {
    return valueStatus(mBase->setDequeueTimeout(timeout));
}

String8 H2BGraphicBufferProducer::getConsumerName() const {
    String8 name;
    // The callback's string is copied into name; if the callback does not run, the name stays
    // empty.
    mBase->getConsumerName([&](const hidl_string& n) { name = String8(n.c_str()); });
    return name;
}

}  // namespace android
