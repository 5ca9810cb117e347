/*
 * Gives the device tests listeners that record calls, a thread that runs a node's select loop, and
 * frames with computed pixels. Work from a test thread goes into a queue and an eventfd wakes the
 * loop, which runs the work before it looks at the node's descriptor again. Node callbacks are
 * recorded under the listener's lock, and the hooks run once that lock is released. The mutexes
 * guard records and queues, not the node itself, so a test that changes the node does so through
 * run().
 */
#include "DeviceTestSupport.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "KernelCalls.h"

using android::GraphicBuffer;
using android::PollableDev;
using android::sp;
using android::UvcBufInfo;

namespace uvctest {

// ---- Listeners ----

int32_t RecordingHotPlugListener::onUvcV4l2Added(const char* devPath) {
    calls.push_back(std::string("added:") + devPath);
    return result;
}

int32_t RecordingHotPlugListener::onV4l2Removed(const char* devName) {
    calls.push_back(std::string("removed:") + devName);
    return result;
}

int32_t RecordingHotPlugListener::onUsbDisconnected() {
    calls.push_back("usb-disconnected");
    return result;
}

void RecordingNodeListener::onFrameEmptied(UvcBufInfo* buf) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Copies plain values and keeps no reference to the frame, so recording does not lengthen
        // the frame's life.
        mEmptied.push_back({buf->index, buf->fenceFd, buf->graphicBuffer != nullptr});
    }
    // Runs without mLock: the mutex is not recursive, so a hook that called emptied() or starts()
    // under it would deadlock. onAnyCall comes last, so a waiter it wakes sees what onEmptied did.
    if (onEmptied) onEmptied(buf);
    if (onAnyCall) onAnyCall();
}

void RecordingNodeListener::onStreamStart() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        ++mStarts;
    }
    if (onAnyCall) onAnyCall();
}

void RecordingNodeListener::onStreamStop() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        ++mStops;
    }
    if (onStop) onStop();
    if (onAnyCall) onAnyCall();
}

int RecordingNodeListener::starts() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mStarts;
}

int RecordingNodeListener::stops() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mStops;
}

std::vector<RecordingNodeListener::Emptied> RecordingNodeListener::emptied() const {
    std::lock_guard<std::mutex> guard(mLock);
    // Returns a copy, which the caller can walk while the poll thread appends more entries.
    return mEmptied;
}

// ---- PollThread ----

PollThread::PollThread(android::UvcV4l2Ctrl& node, bool dequeueBuffers)
    : mNode(node), mDequeueBuffers(dequeueBuffers) {
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0) ADD_FAILURE() << "eventfd failed";
    // Started last, because loop() uses mWakeFd at once.
    mThread = std::thread([this] { loop(); });
}

PollThread::~PollThread() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Set before the wake, so the pass that the wake causes sees it. Work still queued at that
        // point is not run.
        mStopping = true;
    }
    wake();
    // Joins before the eventfd is closed, as the loop may still be in select on it.
    mThread.join();
    ::close(mWakeFd);
}

// Blocks until the loop has run the work, and get() rethrows what the work threw. Calling it on
// the poll thread itself would wait forever, since the loop could not reach the queue.
void PollThread::run(const std::function<void()>& work) {
    std::packaged_task<void()> task(work);
    // Taken before the move, which leaves `task` empty.
    std::future<void> done = task.get_future();
    {
        std::lock_guard<std::mutex> guard(mLock);
        mWork.push_back(std::move(task));
    }
    wake();
    done.get();
}

std::vector<int32_t> PollThread::writeResults() {
    // Reads the results as a task, between the loop's own appends, so it needs no lock.
    return call<std::vector<int32_t>>([this] { return mWriteResults; });
}

void PollThread::wake() {
    const uint64_t one = 1;
    if (::write(mWakeFd, &one, sizeof(one)) != sizeof(one)) ADD_FAILURE() << "wake failed";
}

void PollThread::loop() {
    for (;;) {
        std::deque<std::packaged_task<void()>> work;
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (mStopping) return;
            // Takes the whole queue at once, so the tasks run unlocked and other threads can queue
            // more. Work added later leaves the eventfd readable, and the next select returns at
            // once.
            work.swap(mWork);
        }
        // Runs before the descriptor is read below, so a task that opens or closes the node takes
        // effect in this pass.
        for (auto& task : work) task();

        fd_set readFds, writeFds, exceptFds;
        // select overwrites its sets, so they are rebuilt on each pass.
        FD_ZERO(&readFds);
        FD_ZERO(&writeFds);
        FD_ZERO(&exceptFds);
        FD_SET(mWakeFd, &readFds);
        int nfds = mWakeFd;
        const int nodeFd = mNode.getV4l2DeviceFd();
        if (nodeFd >= 0) {
            FD_SET(nodeFd, &exceptFds);
            if (mDequeueBuffers && mNode.streaming) FD_SET(nodeFd, &writeFds);
            nfds = std::max(nfds, nodeFd);
        }
        // Takes the highest descriptor plus one: with descriptors 7 and 9 it gets 10. There is no
        // timeout, so an idle loop sleeps until a wake or a node event.
        if (android::kernel::select(nfds + 1, &readFds, &writeFds, &exceptFds, nullptr) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "select failed: " << strerror(errno);
            return;
        }
        if (FD_ISSET(mWakeFd, &readFds)) {
            uint64_t count;
            // Reading resets the counter to zero, so several wakes collapse into one pass.
            if (::read(mWakeFd, &count, sizeof(count)) < 0) {
                // Another wake already drained it.
            }
        }
        if (nodeFd >= 0 && FD_ISSET(nodeFd, &writeFds)) {
            // Called without mLock, so other threads can queue work while the node and its
            // listener run.
            const int32_t result = mNode.handlePendingData(PollableDev::PENDING_WRITE);
            std::lock_guard<std::mutex> guard(mLock);
            mWriteResults.push_back(result);
        }
        // The write step may have closed or reopened the node, so the select result counts only
        // while the descriptor is unchanged.
        if (nodeFd >= 0 && mNode.getV4l2DeviceFd() == nodeFd && FD_ISSET(nodeFd, &exceptFds)) {
            mNode.handlePendingData(PollableDev::PENDING_EXCEPT);
        }
    }
}

// ---- Frames ----

sp<GraphicBuffer> makeYCbCrFrame(uint32_t width, uint32_t height, uint8_t seed) {
    sp<GraphicBuffer> buffer = new GraphicBuffer(
            width, height, HAL_PIXEL_FORMAT_YCBCR_420_888, 1,
            GraphicBuffer::USAGE_SW_READ_OFTEN | GraphicBuffer::USAGE_SW_WRITE_OFTEN);
    EXPECT_EQ(buffer->initCheck(), android::OK);
    android_ycbcr ycbcr{};
    EXPECT_EQ(buffer->lockYCbCr(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &ycbcr), android::OK);
    auto* y = static_cast<uint8_t*>(ycbcr.y);
    auto* cb = static_cast<uint8_t*>(ycbcr.cb);
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t column = 0; column < ycbcr.ystride; ++column) {
            // Fills the whole stride, padding included. The cast keeps the low byte: seed 10, row
            // 2, column 5 gives 10 + 14 + 15 = 39.
            y[row * ycbcr.ystride + column] = static_cast<uint8_t>(seed + row * 7 + column * 3);
        }
    }
    // Chroma has half the rows, rounded up: height 5 gives 3. In NV12 Cb and Cr alternate in one
    // plane, so writing through cb covers both.
    for (uint32_t row = 0; row < (height + 1) / 2; ++row) {
        for (uint32_t column = 0; column < ycbcr.cstride; ++column) {
            cb[row * ycbcr.cstride + column] = static_cast<uint8_t>(seed * 5 + row * 11 + column);
        }
    }
    buffer->unlock();
    return buffer;
}

sp<GraphicBuffer> makeBlobFrame(uint32_t width, int trailerId, uint32_t size) {
    sp<GraphicBuffer> buffer = new GraphicBuffer(
            width, 1, HAL_PIXEL_FORMAT_BLOB, 1,
            GraphicBuffer::USAGE_SW_READ_OFTEN | GraphicBuffer::USAGE_SW_WRITE_OFTEN);
    EXPECT_EQ(buffer->initCheck(), android::OK);
    void* address = nullptr;
    EXPECT_EQ(buffer->lock(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &address), android::OK);
    auto* bytes = static_cast<uint8_t*>(address);
    for (uint32_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    if (trailerId < 0 && width >= 8) {
        memset(bytes + width - 8, 0, 8);  // no id a camera would write
    } else if (trailerId >= 0 && width >= 8) {
        uint8_t* trailer = bytes + width - 8;
        // The id keeps its low 16 bits. On a little-endian machine, id 3 with size 4096 gives the
        // trailer 03 00 00 00 00 10 00 00.
        const uint16_t id = static_cast<uint16_t>(trailerId);
        memcpy(trailer, &id, sizeof(id));
        trailer[2] = trailer[3] = 0;
        memcpy(trailer + 4, &size, sizeof(size));
    }
    buffer->unlock();
    return buffer;
}

}  // namespace uvctest
