// The frame source over a real in-process buffer queue: a test producer queues
// frames, a recording component takes them and hands their ids back.

#include "QvxBufferSource.h"

#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gui/BufferQueue.h>
#include <media/stagefright/bqhelper/WGraphicBufferProducer.h>

#include "LogCapture.h"
#include "ProcessCounts.h"
#include "WatchedFd.h"

namespace android {
namespace {

using ::testing::ElementsAre;
using uvctest::countOpenFds;
using uvctest::inodeOf;
using uvctest::LogCapture;
using uvctest::WatchedFd;

constexpr char kTag[] = "QvxBufferSource";
constexpr uint32_t kNv12 = V4L2_PIX_FMT_NV12;
constexpr uint32_t kMjpg = V4L2_PIX_FMT_MJPEG;
constexpr uint32_t kH264 = V4L2_PIX_FMT_H264;
constexpr uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;
constexpr uint32_t kUsage = GraphicBuffer::USAGE_SW_READ_OFTEN;
constexpr android_dataspace kBt2020Itu = static_cast<android_dataspace>(HAL_DATASPACE_BT2020_ITU);

// Records what the source hands it; owns the fence descriptors it is given.
class RecordingComponent : public ComponentWrapper {
public:
    struct Submission {
        int32_t bufferId;
        sp<GraphicBuffer> buffer;
        int64_t timeUs;
        int fenceFd;
    };
    struct DataSpaceNotice {
        int32_t dataSpace;
        int32_t aspects;
        int32_t pixelFormat;
    };

    status_t submitBuffer(int32_t bufferId, const sp<GraphicBuffer>& buffer, int64_t timestamp,
                          int fenceFd) override {
        submissions.push_back({bufferId, buffer, timestamp, fenceFd});
        if (onSubmit) onSubmit(bufferId);
        if (results.empty()) return OK;
        const status_t result = results.front();
        results.pop_front();
        return result;
    }
    status_t submitEos(int32_t /*bufferId*/) override { return OK; }
    void dispatchDataSpaceChanged(int32_t dataSpace, int32_t aspects,
                                  int32_t pixelFormat) override {
        notices.push_back({dataSpace, aspects, pixelFormat});
    }

    // The fence of a submission, now owned by the caller.
    int takeFence(size_t index) { return std::exchange(submissions.at(index).fenceFd, -1); }

    std::vector<int32_t> ids() const {
        std::vector<int32_t> result;
        for (const Submission& s : submissions) result.push_back(s.bufferId);
        return result;
    }
    std::vector<int64_t> times() const {
        std::vector<int64_t> result;
        for (const Submission& s : submissions) result.push_back(s.timeUs);
        return result;
    }

    std::vector<Submission> submissions;
    std::vector<DataSpaceNotice> notices;
    std::deque<status_t> results;  // scripted results of submitBuffer; OK once empty
    // Run inside submitBuffer, as a component that takes finished buffers back there does.
    std::function<void(int32_t bufferId)> onSubmit;

protected:
    ~RecordingComponent() override {
        for (const Submission& s : submissions) {
            if (s.fenceFd >= 0) close(s.fenceFd);
        }
    }
};

class CountingProducerListener : public IProducerListener {
public:
    void onBufferReleased() override { ++released; }
    int released = 0;
};

class QvxBufferSourceTest : public ::testing::Test {
protected:
    using TWProducer = TWGraphicBufferProducer<QvxBufferSource::HGraphicBufferProducer>;

    status_t configure(uint32_t format = kNv12, int32_t bufferCount = 3) {
        return source->configure(component, bufferCount, kWidth, kHeight, format, kUsage);
    }

    // Configures, publishes the producer and connects to it as the camera client would.
    void setUpStream(int32_t bufferCount = 3, int maxDequeued = 4) {
        ASSERT_EQ(OK, configure(kNv12, bufferCount));
        sp<QvxBufferSource::HGraphicBufferProducer> published =
                source->getHGraphicBufferProducer_V1_0();
        ASSERT_NE(nullptr, published);
        producer = static_cast<TWProducer*>(published.get())->getBase();
        ASSERT_EQ(OK, producer->setMaxDequeuedBufferCount(maxDequeued));
        ASSERT_EQ(OK, producer->setDequeueTimeout(0));  // a test never waits for a slot
        IGraphicBufferProducer::QueueBufferOutput output;
        ASSERT_EQ(OK, producer->connect(releases, NATIVE_WINDOW_API_CAMERA, false, &output));
    }

    void addIds(int count) {
        for (int id = 0; id < count; ++id) ASSERT_EQ(OK, source->onInputBufferAdded(id));
    }

    int dequeue(sp<Fence>* fence = nullptr, uint32_t w = 0, uint32_t h = 0) {
        int slot = -1;
        sp<Fence> dequeueFence;
        const status_t status = producer->dequeueBuffer(&slot, &dequeueFence, w, h, 0, 0);
        if (status < 0) return -1;
        if (status & IGraphicBufferProducer::BUFFER_NEEDS_REALLOCATION) {
            producer->requestBuffer(slot, &buffers[slot]);
        }
        if (fence != nullptr) *fence = dequeueFence;
        return slot;
    }

    // Queues one frame; `fenceFd` (owned by the frame from here on) arrives with it.
    int queueFrame(int64_t timeNs, int fenceFd = -1, android_dataspace dataSpace = kBt2020Itu) {
        const int slot = dequeue();
        if (slot < 0) return -1;
        IGraphicBufferProducer::QueueBufferInput input;
        input.timestamp = timeNs;
        input.dataSpace = dataSpace;
        input.fence = new Fence(fenceFd);
        IGraphicBufferProducer::QueueBufferOutput output;
        if (producer->queueBuffer(slot, input, &output) != OK) return -1;
        pendingInQueue = output.numPendingBuffers;
        return slot;
    }

    // Dequeues until `slot` comes up, returns the fence it was released with and
    // gives the other slots back.
    sp<Fence> releaseFenceOf(int slot) {
        std::vector<int> others;
        sp<Fence> fence;
        for (int got = dequeue(&fence); got != slot; got = dequeue(&fence)) {
            if (got < 0) {
                ADD_FAILURE() << "slot " << slot << " is not free";
                fence = nullptr;
                break;
            }
            others.push_back(got);
        }
        if (fence != nullptr) producer->cancelBuffer(slot, Fence::NO_FENCE);
        for (int other : others) producer->cancelBuffer(other, Fence::NO_FENCE);
        return fence;
    }

    // Hands every id the component has back, oldest first, with the fence it got.
    void handBackAll() {
        for (size_t i = handedBack; i < component->submissions.size(); ++i) {
            ASSERT_EQ(OK, source->onInputBufferEmptied(component->submissions[i].bufferId,
                                                       component->takeFence(i)));
        }
        handedBack = component->submissions.size();
    }

    std::vector<std::string> logs() const { return log.messages(kTag); }
    int countLogs(const std::string& text) const {
        const std::vector<std::string> lines = logs();
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }

    LogCapture log;
    sp<RecordingComponent> component = new RecordingComponent();
    sp<CountingProducerListener> releases = new CountingProducerListener();
    sp<QvxBufferSource> source = new QvxBufferSource();
    sp<IGraphicBufferProducer> producer;
    sp<GraphicBuffer> buffers[BufferQueue::NUM_BUFFER_SLOTS];
    uint32_t pendingInQueue = 0;
    size_t handedBack = 0;
};

// ---------------------------------------------------------------------------
// Configuration.

TEST_F(QvxBufferSourceTest, ConfigureSetsTheQueueDefaultsForEachFormat) {
    const struct {
        uint32_t fourcc;
        int format;
        uint32_t dataSpace;
        const char* line;
    } cases[] = {
            {kNv12, HAL_PIXEL_FORMAT_YCBCR_420_888, 0x10C60000,
             "setting dataspace: 0x10c60000, acquired=0"},
            {kMjpg, HAL_PIXEL_FORMAT_BLOB, 0x08C20000, "setting dataspace: 0x8c20000, acquired=0"},
            {kH264, HAL_PIXEL_FORMAT_BLOB, 0x10C60000, "setting dataspace: 0x10c60000, acquired=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fourcc);
        sp<QvxBufferSource> configured = new QvxBufferSource();
        log.clear();
        ASSERT_EQ(OK, configured->configure(component, 4, 320, 240, c.fourcc, kUsage));
        sp<QvxBufferSource::HGraphicBufferProducer> published =
                configured->getHGraphicBufferProducer_V1_0();
        sp<IGraphicBufferProducer> base = static_cast<TWProducer*>(published.get())->getBase();
        const struct {
            int what;
            int expected;
        } queries[] = {
                {NATIVE_WINDOW_FORMAT, c.format},
                {NATIVE_WINDOW_DEFAULT_DATASPACE, static_cast<int>(c.dataSpace)},
                {NATIVE_WINDOW_WIDTH, 320},
                {NATIVE_WINDOW_HEIGHT, 240},
                {NATIVE_WINDOW_CONSUMER_USAGE_BITS, static_cast<int>(kUsage)},
                {NATIVE_WINDOW_MIN_UNDEQUEUED_BUFFERS, 4},
        };
        for (const auto& q : queries) {
            int value = -1;
            ASSERT_EQ(OK, base->query(q.what, &value));
            EXPECT_EQ(q.expected, value) << q.what;
        }
        EXPECT_THAT(logs(), ElementsAre(c.line, "Getting producer with name: QvxBufferSource"));
    }
}

TEST_F(QvxBufferSourceTest, ConfigureRefusals) {
    const struct {
        const char* name;
        int32_t bufferCount;
        uint32_t width;
        uint32_t format;
        status_t status;
        std::vector<std::string> lines;
    } cases[] = {
            {"YUYV",
             3,
             kWidth,
             kYuyv,
             BAD_VALUE,
             {"configure: Unsupported format: 1448695129",
              "Failed to configure surface default format ret: -22"}},
            {"no buffers",
             0,
             kWidth,
             kNv12,
             BAD_VALUE,
             {"Unable to set BQ max acquired buffer count to 0: -22"}},
            {"zero width",
             3,
             0,
             kNv12,
             BAD_VALUE,
             {"Unable to set BQ default buffer size to 0x32: -22"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sp<QvxBufferSource> refused = new QvxBufferSource();
        log.clear();
        EXPECT_EQ(c.status,
                  refused->configure(component, c.bufferCount, c.width, kHeight, c.format, kUsage));
        EXPECT_EQ(c.lines, logs());
    }
    log.clear();
    EXPECT_EQ(BAD_VALUE, source->configure(nullptr, 3, kWidth, kHeight, kNv12, kUsage));
    EXPECT_TRUE(logs().empty());
}

// ---------------------------------------------------------------------------
// Arrival, holding and submission.

TEST_F(QvxBufferSourceTest, FramesBeforeStartAreHeldAndSubmittedByStartInOrder) {
    setUpStream();
    addIds(3);
    int slots[3];
    for (int i = 0; i < 3; ++i) slots[i] = queueFrame((i + 1) * 1000000LL);
    EXPECT_TRUE(component->submissions.empty());

    ASSERT_EQ(OK, source->start());
    EXPECT_THAT(component->ids(), ElementsAre(0, 1, 2));
    EXPECT_THAT(component->times(), ElementsAre(1000, 2000, 3000));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(buffers[slots[i]], component->submissions[i].buffer);
}

TEST_F(QvxBufferSourceTest, WithoutAFreeIdFramesStayInTheQueue) {
    setUpStream();
    addIds(2);
    ASSERT_EQ(OK, source->start());
    queueFrame(1000000);
    queueFrame(2000000);
    ASSERT_EQ(2u, component->submissions.size());

    queueFrame(3000000);
    EXPECT_EQ(1u, pendingInQueue);
    queueFrame(4000000);
    EXPECT_EQ(2u, pendingInQueue);  // neither was acquired
    EXPECT_EQ(2u, component->submissions.size());

    // Each id that comes back takes the oldest waiting frame.
    ASSERT_EQ(OK, source->onInputBufferEmptied(1, component->takeFence(1)));
    ASSERT_EQ(OK, source->onInputBufferEmptied(0, component->takeFence(0)));
    EXPECT_THAT(component->ids(), ElementsAre(0, 1, 1, 0));
    EXPECT_THAT(component->times(), ElementsAre(1000, 2000, 3000, 4000));
    EXPECT_EQ(2, releases->released);
}

TEST_F(QvxBufferSourceTest, HandedBackIdsAreReusedInTheOrderTheyCameBack) {
    setUpStream();
    addIds(3);
    ASSERT_EQ(OK, source->start());
    for (int i = 1; i <= 3; ++i) queueFrame(i * 1000000LL);
    ASSERT_EQ(OK, source->onInputBufferEmptied(1, component->takeFence(1)));
    ASSERT_EQ(OK, source->onInputBufferEmptied(0, component->takeFence(0)));
    queueFrame(4000000);
    queueFrame(5000000);
    EXPECT_THAT(component->ids(), ElementsAre(0, 1, 2, 1, 0));
}

TEST_F(QvxBufferSourceTest, RefusedSubmissionKeepsTheIdFirstAndDropsTheFrame) {
    setUpStream();
    addIds(2);
    ASSERT_EQ(OK, source->start());
    component->results = {UNKNOWN_ERROR};
    WatchedFd arrival;
    queueFrame(1000000, arrival.release());
    queueFrame(2000000);
    EXPECT_THAT(component->ids(), ElementsAre(0, 0));
    EXPECT_EQ(1, countLogs("WARNING: emptyGraphicBuffer failed: 0x80000000"));
    EXPECT_EQ(1, releases->released);  // the refused frame went back to the producer
    // The component owns the duplicate it was given; the frame's own fence went back with it.
    EXPECT_GE(component->submissions[0].fenceFd, 0);
    queueFrame(3000000);
    EXPECT_THAT(component->ids(), ElementsAre(0, 0, 1));
}

TEST_F(QvxBufferSourceTest, SecondFrameOnACachedSlotUsesTheCachedBuffer) {
    setUpStream(1, 1);
    addIds(1);
    ASSERT_EQ(OK, source->start());
    const int slot = queueFrame(1000000);
    handBackAll();
    ASSERT_EQ(slot, queueFrame(2000000));  // the only slot with a buffer
    ASSERT_EQ(2u, component->submissions.size());
    EXPECT_EQ(buffers[slot], component->submissions[1].buffer);
    handBackAll();

    // A new size brings a new buffer for the slot, which replaces the cached one.
    sp<Fence> fence;
    ASSERT_EQ(slot, dequeue(&fence, 16, 16));
    IGraphicBufferProducer::QueueBufferInput input;
    input.timestamp = 3000000;
    IGraphicBufferProducer::QueueBufferOutput output;
    ASSERT_EQ(OK, producer->queueBuffer(slot, input, &output));
    ASSERT_EQ(3u, component->submissions.size());
    EXPECT_EQ(16u, component->submissions[2].buffer->getWidth());
    EXPECT_EQ(buffers[slot], component->submissions[2].buffer);
}

// ---------------------------------------------------------------------------
// Pacing and timestamps.

TEST_F(QvxBufferSourceTest, FramesInTheSameMicrosecond) {
    const struct {
        const char* name;
        bool setRate;
        float rate;
        size_t submitted;
        const char* line;
    } cases[] = {
            {"no dropper", false, 0, 1, "Dropping frame that's going backward in time"},
            {"enabled dropper", true, 1e9f, 1, "Dropping frame that's going backward in time"},
            {"disabled dropper", true, -1.0f, 2, "Received frame that's going backward in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source = new QvxBufferSource();
        component = new RecordingComponent();
        setUpStream();
        addIds(3);
        if (c.setRate) {
            ASSERT_EQ(OK, source->setMaxFps(c.rate));
        }
        ASSERT_EQ(OK, source->start());
        log.clear();
        queueFrame(1000100);
        queueFrame(1000900);
        EXPECT_EQ(c.submitted, component->submissions.size());
        EXPECT_EQ(1, countLogs(c.line));
        if (c.submitted == 2) {
            EXPECT_THAT(component->times(), ElementsAre(1000, 1000));
        }
    }
}

TEST_F(QvxBufferSourceTest, BackwardFrameIsDroppedAndItsIdStaysFree) {
    setUpStream();
    addIds(3);
    ASSERT_EQ(OK, source->start());
    queueFrame(5000000);
    queueFrame(4000000);
    queueFrame(-1000);
    queueFrame(6000000);
    EXPECT_THAT(component->ids(), ElementsAre(0, 1));
    EXPECT_THAT(component->times(), ElementsAre(5000, 6000));
    EXPECT_EQ(2, countLogs("Dropping frame that's going backward in time"));
}

TEST_F(QvxBufferSourceTest, RateCapDropsFramesBeforeSubmission) {
    setUpStream();
    addIds(3);
    ASSERT_EQ(OK, source->setMaxFps(10.0f));
    ASSERT_EQ(OK, source->start());
    for (int64_t timeUs : {0, 33333, 66666, 100000, 133333, 166666, 200000}) {
        queueFrame(timeUs * 1000);
        handBackAll();
    }
    // Slots 100 ms apart from the first frame; a frame up to one interval before its slot passes.
    EXPECT_THAT(component->times(), ElementsAre(0, 33333, 100000, 200000));
}

// A frame stamped far ahead of CLOCK_MONOTONIC is dropped with one line and changes nothing:
// without that, every later frame would go backward in time until the clock caught up.
TEST_F(QvxBufferSourceTest, FrameAheadOfTheClockIsDroppedAndTheNextOnesFlow) {
    setUpStream();
    addIds(3);
    ASSERT_EQ(OK, source->setMaxFps(30.0f));
    ASSERT_EQ(OK, source->start());
    const int64_t nowNs = systemTime(SYSTEM_TIME_MONOTONIC);
    const int64_t kIntervalNs = 33'333'333;
    log.clear();
    queueFrame(nowNs);
    handBackAll();
    for (int64_t aheadNs : {INT64_MAX - nowNs, int64_t{60'000'000'000}}) {
        queueFrame(nowNs + aheadNs);
        handBackAll();
    }
    for (int64_t i = 1; i <= 3; ++i) {
        queueFrame(nowNs + i * kIntervalNs);
        handBackAll();
    }
    EXPECT_EQ(4u, component->submissions.size());
    const std::vector<std::string> lines = logs();
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.find("ahead of the clock") != std::string::npos;
              }));
    EXPECT_EQ(0, countLogs("Dropping frame that's going backward in time"));
}

// What became of every frame the source took, once at the stream's end (the source's end).
TEST_F(QvxBufferSourceTest, StreamEndLogsWhatBecameOfItsFrames) {
    setUpStream();
    addIds(3);
    ASSERT_EQ(OK, source->setMaxFps(10.0f));
    ASSERT_EQ(OK, source->start());
    // Passed, passed (one interval early), capped, ahead of the clock, passed; then refused.
    const int64_t aheadNs = systemTime(SYSTEM_TIME_MONOTONIC) + 60'000'000'000;
    for (int64_t timeNs : {int64_t{100'000'000}, int64_t{100'001'000}, int64_t{150'000'000},
                           aheadNs, int64_t{300'000'000}}) {
        queueFrame(timeNs);
        handBackAll();
    }
    component->results.push_back(UNKNOWN_ERROR);
    queueFrame(400'000'000);
    log.clear();
    source.clear();
    EXPECT_EQ(1, countLogs("Frames of the stream: 6 received, 3 passed, 1 dropped by the rate "
                           "cap, 1 dropped for their timestamps, 1 refused by the node"));
}

TEST_F(QvxBufferSourceTest, RateAndIdsAreFixedOnceStarted) {
    log.clear();
    EXPECT_EQ(OK, source->setMaxFps(29.97f));
    EXPECT_THAT(logs(), ElementsAre("setMaxFps: maxFps=29"));
    EXPECT_NE(OK, source->setMaxFps(0.0f));  // refused by the dropper
    setUpStream();
    addIds(1);
    ASSERT_EQ(OK, source->start());
    log.clear();
    EXPECT_EQ(INVALID_OPERATION, source->setMaxFps(30.0f));
    EXPECT_EQ(INVALID_OPERATION, source->onInputBufferAdded(1));
    EXPECT_THAT(logs(), ElementsAre("setMaxFps: maxFps=30",
                                    "addCodecBuffer: buffer added while executing"));
    // Only id 0 exists: a second frame waits.
    queueFrame(1000000);
    queueFrame(2000000);
    EXPECT_THAT(component->ids(), ElementsAre(0));
}

TEST_F(QvxBufferSourceTest, DataSpaceNoticeOnlyWhenItChanges) {
    setUpStream();
    addIds(3);
    ASSERT_EQ(OK, source->start());
    log.clear();
    queueFrame(1000000, -1, kBt2020Itu);
    queueFrame(2000000, -1, kBt2020Itu);
    handBackAll();
    queueFrame(3000000, -1, HAL_DATASPACE_V0_JFIF);
    queueFrame(4000000, -1, HAL_DATASPACE_DEPTH);  // announced in the log only
    ASSERT_EQ(2u, component->notices.size());
    EXPECT_EQ(0x10C60000, component->notices[0].dataSpace);
    EXPECT_EQ(0, component->notices[0].aspects);
    EXPECT_EQ(HAL_PIXEL_FORMAT_YCBCR_420_888, component->notices[0].pixelFormat);
    EXPECT_EQ(HAL_DATASPACE_V0_JFIF, component->notices[1].dataSpace);
    EXPECT_EQ(1, countLogs("got buffer with new dataSpace #10c60000"));
    EXPECT_EQ(1, countLogs("got buffer with new dataSpace #8c20000"));
    EXPECT_EQ(1, countLogs("got buffer with new dataSpace #1000"));
}

// ---------------------------------------------------------------------------
// Suspension.

TEST_F(QvxBufferSourceTest, SuspendBeforeStartReleasesHeldFrames) {
    setUpStream();
    addIds(3);
    queueFrame(1000000);
    queueFrame(2000000);
    ASSERT_EQ(0, releases->released);
    ASSERT_EQ(OK, source->setSuspend(true, -1));
    EXPECT_EQ(2, releases->released);
    ASSERT_EQ(OK, source->start());
    EXPECT_TRUE(component->submissions.empty());
}

TEST_F(QvxBufferSourceTest, SuspendWhileExecutingEmptiesTheQueueAndDropsArrivals) {
    setUpStream(2);
    addIds(2);
    ASSERT_EQ(OK, source->start());
    queueFrame(1000000);
    queueFrame(2000000);
    queueFrame(3000000);
    queueFrame(4000000);
    ASSERT_EQ(2u, pendingInQueue);

    ASSERT_EQ(OK, source->setSuspend(true, -1));
    EXPECT_EQ(2, releases->released);  // both waiting frames, acquired and released

    WatchedFd arrival;
    const ino_t arrivalInode = arrival.inode();
    const int slot = queueFrame(5000000, arrival.release());
    EXPECT_EQ(1u, pendingInQueue);
    EXPECT_EQ(3, releases->released);  // released on arrival, with the fence it came with
    const sp<Fence> fence = releaseFenceOf(slot);
    ASSERT_NE(nullptr, fence);
    EXPECT_EQ(arrivalInode, inodeOf(fence->get()));

    // Frames with the component come back as usual; nothing new is submitted.
    handBackAll();
    EXPECT_EQ(5, releases->released);
    EXPECT_EQ(2u, component->submissions.size());

    ASSERT_EQ(OK, source->setSuspend(false, -1));
    EXPECT_EQ(2u, component->submissions.size());
    queueFrame(6000000);
    EXPECT_THAT(component->times(), ElementsAre(1000, 2000, 6000));
}

// ---------------------------------------------------------------------------
// Hand-back and release fences.

TEST_F(QvxBufferSourceTest, UnknownIdClosesTheFenceAndFails) {
    setUpStream();
    WatchedFd fence;
    log.clear();
    EXPECT_EQ(BAD_VALUE, source->onInputBufferEmptied(7, fence.release()));
    EXPECT_TRUE(fence.closed());
    EXPECT_THAT(logs(), ElementsAre("onInputBufferEmptied: buffer not recognized (bufferId=7)"));
}

TEST_F(QvxBufferSourceTest, ReleaseFenceIsWhatTheComponentReturned) {
    setUpStream(1, 1);
    addIds(1);
    ASSERT_EQ(OK, source->start());

    // Nothing returned: no fence.
    int slot = queueFrame(1000000);
    ASSERT_EQ(OK, source->onInputBufferEmptied(0, -1));
    sp<Fence> fence = releaseFenceOf(slot);
    ASSERT_NE(nullptr, fence);
    EXPECT_FALSE(fence->isValid());

    // One descriptor: a fence on that very descriptor.
    WatchedFd arrival;
    const ino_t arrivalInode = arrival.inode();
    slot = queueFrame(2000000, arrival.release());
    ASSERT_EQ(2u, component->submissions.size());
    const int returned = component->takeFence(1);
    EXPECT_EQ(arrivalInode, inodeOf(returned));  // the component got a duplicate
    ASSERT_EQ(OK, source->onInputBufferEmptied(0, returned));
    fence = releaseFenceOf(slot);
    ASSERT_NE(nullptr, fence);
    EXPECT_EQ(returned, fence->get());
    fence.clear();
    EXPECT_TRUE(arrival.closed());  // every copy is gone once the producer drops the fence
}

// A component that reads the pixels during submitBuffer: the slot goes back to the producer at
// once, with no fence, while the id stays taken until it is handed back.
TEST_F(QvxBufferSourceTest, ReleaseOnSubmitFreesTheSlotAndKeepsTheId) {
    setUpStream(1, 1);
    addIds(1);
    ASSERT_EQ(OK, source->setReleaseOnSubmit(true));
    ASSERT_EQ(OK, source->start());
    EXPECT_EQ(INVALID_OPERATION, source->setReleaseOnSubmit(false));

    WatchedFd arrival;
    const int slot = queueFrame(1000000, arrival.release());
    ASSERT_EQ(1u, component->submissions.size());
    sp<Fence> fence = releaseFenceOf(slot);  // before the id comes back
    ASSERT_NE(nullptr, fence);
    EXPECT_FALSE(fence->isValid());

    // The id is still with the component: a second frame waits in the queue.
    queueFrame(2000000);
    EXPECT_EQ(1u, component->submissions.size());

    // Handing the id back closes the returned descriptor and takes the waiting frame.
    WatchedFd returned;
    close(component->takeFence(0));  // the duplicate of the arrival fence it was given
    ASSERT_EQ(OK, source->onInputBufferEmptied(0, returned.release()));
    EXPECT_TRUE(returned.closed());
    ASSERT_EQ(2u, component->submissions.size());
    EXPECT_EQ(0, component->submissions[1].bufferId);
}

// A component that finds earlier buffers finished while it takes a frame hands their ids back
// from inside submitBuffer: the frames waiting for an id follow in the same call, in order.
TEST_F(QvxBufferSourceTest, IdsHandedBackFromInsideASubmissionTakeTheWaitingFrames) {
    setUpStream(2, 4);
    addIds(2);
    ASSERT_EQ(OK, source->setReleaseOnSubmit(true));
    ASSERT_EQ(OK, source->start());
    for (int i = 1; i <= 4; ++i) queueFrame(i * 1000000LL);
    ASSERT_THAT(component->ids(), ElementsAre(0, 1));  // the other two wait for an id

    component->onSubmit = [this](int32_t bufferId) {
        if (bufferId == 0) {
            EXPECT_EQ(OK, source->onInputBufferEmptied(1, -1));
        }
    };
    ASSERT_EQ(OK, source->onInputBufferEmptied(0, -1));
    EXPECT_THAT(component->ids(), ElementsAre(0, 1, 0, 1));
    EXPECT_THAT(component->times(), ElementsAre(1000, 2000, 3000, 4000));
}

// The returned fences of one frame, on the record itself: the source hands a
// frame back with at most one, but the record merges any number.
class AcquiredBufferTest : public ::testing::Test {
protected:
    using AcquiredBuffer = QvxBufferSource::AcquiredBuffer;
    using CachedBuffer = QvxBufferSource::CachedBuffer;

    std::shared_ptr<AcquiredBuffer> makeFrame(AcquiredBuffer::ReleaseCallback onRelease) {
        auto cached = std::make_shared<CachedBuffer>(
                0, new GraphicBuffer(16, 16, HAL_PIXEL_FORMAT_YCBCR_420_888, 1, kUsage));
        return std::make_shared<AcquiredBuffer>(cached, Fence::NO_FENCE, std::move(onRelease));
    }

    LogCapture log;
};

TEST_F(AcquiredBufferTest, ReleaseFenceMergesTheReturnedFencesAndOwnsThem) {
    WatchedFd x, y, z;
    sp<Fence> released;
    auto frame = makeFrame([&](AcquiredBuffer* self) {
        released = self->getReleaseFence(0, self->mReturnFds.size());
        self->mReturnFds.clear();
    });
    frame->addReturnFd(x.release());
    frame->addReturnFd(-1);  // ignored
    frame->addReturnFd(y.release());
    frame->addReturnFd(z.release());
    EXPECT_TRUE(frame->mReturnFdsSet);
    EXPECT_EQ(3u, frame->mReturnFds.size());
    frame.reset();

    ASSERT_NE(nullptr, released);
    // These are not sync_files, so each merge keeps its first fence: x, merged with (y, z).
    EXPECT_EQ(x.inode(), inodeOf(released->get()));
    EXPECT_TRUE(y.closed());
    EXPECT_TRUE(z.closed());
    EXPECT_FALSE(x.closed());
    released.clear();
    EXPECT_TRUE(x.closed());
    EXPECT_TRUE(log.messages(kTag).empty());
}

TEST_F(AcquiredBufferTest, FencesNobodyTookAreClosedWithAWarning) {
    WatchedFd x, y;
    auto frame = makeFrame([](AcquiredBuffer*) {});
    frame->addReturnFd(x.release());
    frame->addReturnFd(y.release());
    frame.reset();
    EXPECT_TRUE(x.closed());
    EXPECT_TRUE(y.closed());
    EXPECT_THAT(log.messages(kTag), ElementsAre("release fences were not obtained, closing fds"));
}

TEST_F(AcquiredBufferTest, CountsAsAcquiredWhileAFrameUsesIt) {
    auto cached = std::make_shared<CachedBuffer>(
            5, new GraphicBuffer(16, 16, HAL_PIXEL_FORMAT_YCBCR_420_888, 1, kUsage));
    EXPECT_FALSE(cached->isAcquired());
    EXPECT_EQ(5, cached->getSlot());
    {
        AcquiredBuffer frame(cached, nullptr, nullptr);
        EXPECT_TRUE(cached->isAcquired());
        EXPECT_EQ(-1, frame.dupQueueFenceFd());
    }
    EXPECT_FALSE(cached->isAcquired());
    cached->mIsCached = false;
    EXPECT_EQ(-1, cached->getSlot());
}

TEST_F(QvxBufferSourceTest, FrameThatNeverCameBackGoesWithItsArrivalFence) {
    setUpStream(1, 1);
    addIds(1);
    ASSERT_EQ(OK, source->start());
    component->results = {UNKNOWN_ERROR};
    WatchedFd arrival;
    const ino_t arrivalInode = arrival.inode();
    const int slot = queueFrame(1000000, arrival.release());
    ASSERT_EQ(1, releases->released);
    const sp<Fence> fence = releaseFenceOf(slot);
    ASSERT_NE(nullptr, fence);
    EXPECT_EQ(arrivalInode, inodeOf(fence->get()));
}

TEST_F(QvxBufferSourceTest, DestructionReleasesFramesStillWithTheComponent) {
    setUpStream();
    addIds(3);
    ASSERT_EQ(OK, source->start());
    WatchedFd arrival;
    queueFrame(1000000, arrival.release());
    queueFrame(2000000);
    queueFrame(3000000);
    ASSERT_EQ(3u, component->submissions.size());
    source.clear();
    EXPECT_EQ(3, releases->released);
    EXPECT_FALSE(arrival.closed());  // the component still owns its duplicate
    close(component->takeFence(0));
    EXPECT_TRUE(arrival.closed());
    // The queue is abandoned afterwards.
    int slot = -1;
    sp<Fence> fence;
    EXPECT_EQ(NO_INIT, producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0));
}

// ---------------------------------------------------------------------------
// Slot invalidation.

TEST_F(QvxBufferSourceTest, SlotDroppedWhileWithTheComponentIsWrittenOff) {
    setUpStream();
    addIds(3);
    ASSERT_EQ(OK, source->start());
    queueFrame(1000000);
    queueFrame(2000000);
    handBackAll();
    queueFrame(3000000);  // with the component when its slot is freed
    log.clear();
    ASSERT_EQ(OK, producer->disconnect(NATIVE_WINDOW_API_CAMERA));
    EXPECT_TRUE(logs().empty());  // every freed slot was cached

    WatchedFd returned;
    ASSERT_EQ(OK, source->onInputBufferEmptied(2, returned.release()));
    EXPECT_TRUE(returned.closed());
    EXPECT_THAT(logs(), ElementsAre("release fences were not obtained, closing fds"));
    // The acquired count is back at 0, or destruction would abort.
    source.clear();
}

TEST_F(QvxBufferSourceTest, ReleasedSlotsThatWereNeverCachedAreLogged) {
    setUpStream(8, 8);
    // Slots 0 to 7: six frames are held, slots 3 and 7 are only dequeued and cancelled.
    int slots[8];
    for (int& slot : slots) slot = dequeue();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(i, slots[i]);
    for (int i : {0, 1, 2, 4, 5, 6}) {
        IGraphicBufferProducer::QueueBufferInput input;
        input.timestamp = (i + 1) * 1000000LL;
        IGraphicBufferProducer::QueueBufferOutput output;
        ASSERT_EQ(OK, producer->queueBuffer(i, input, &output));
    }
    ASSERT_EQ(OK, producer->cancelBuffer(3, Fence::NO_FENCE));
    ASSERT_EQ(OK, producer->cancelBuffer(7, Fence::NO_FENCE));
    log.clear();
    ASSERT_EQ(OK, producer->disconnect(NATIVE_WINDOW_API_CAMERA));
    EXPECT_THAT(logs(), ElementsAre("released unpopulated slots: [3, 7]"));
    source.clear();  // the held frames were written off: nothing to release, no abort
}

// ---------------------------------------------------------------------------
// Resources and invariants.

TEST_F(QvxBufferSourceTest, DescriptorCountStaysFlatOverManyFrames) {
    setUpStream();
    addIds(3);
    ASSERT_EQ(OK, source->start());
    auto runFrames = [&](int first, int count) {
        for (int i = first; i < first + count; ++i) {
            WatchedFd arrival;
            queueFrame((i + 1) * 1000000LL, arrival.release());
            handBackAll();
        }
    };
    runFrames(0, 10);  // every slot has a buffer and a release fence now
    const int fdsBefore = countOpenFds();
    runFrames(10, 200);
    EXPECT_EQ(fdsBefore, countOpenFds());
    EXPECT_EQ(210u, component->submissions.size());
}

TEST(QvxBufferSourceDeathTest, SecondStartAborts) {
    sp<QvxBufferSource> source = new QvxBufferSource();
    ASSERT_EQ(OK, source->start());
    EXPECT_DEATH(source->start(),
                 "hardware/interfaces/camera/desktop/2.0/default/uvc/QvxBufferSource.*"
                 "CHECK\\(!mExecuting\\) failed");
}

}  // namespace
}  // namespace android
