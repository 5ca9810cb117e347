// The camera client's event and command logic against a controller double in this process: it
// answers events at once, asks slot 4 for the stream, creates the surface and delivers frames
// on the producer it fetches, until the stream stops or the frame limit is reached.

#include "camera/CameraClient.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <endian/LittleEndian.h>
#include <gtest/gtest.h>
#include <gui/BufferItem.h>
#include <gui/BufferQueue.h>
#include <media/stagefright/bqhelper/WGraphicBufferProducer.h>
#include <pattern/TestPattern.h>

#include "InertDesktop.h"
#include "TempDir.h"
#include "camera/BlobTrailer.h"
#include "camera/StreamConfig.h"

namespace cameratest {
namespace {

using namespace std::chrono_literals;
using ::android::BufferItem;
using ::android::BufferQueue;
using ::android::ConsumerListener;
using ::android::Fence;
using ::android::GraphicBuffer;
using ::android::IGraphicBufferConsumer;
using ::android::IGraphicBufferProducer;
using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::uvcbridge::camera::CameraClient;
using ::uvcbridge::camera::kEventReply;
using ::uvcbridge::camera::makeFrameSource;
using HProducer = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
using TWProducer = ::android::TWGraphicBufferProducer<HProducer>;

// Longest time a wait may take. The waits check a condition and return as soon as it holds, so a
// passing run never spends this time; a wait that returns false has used all of it.
constexpr auto kHangLimit = 20s;
const char kNv12Config[] =
        "{\"width\":64,\"height\":48,\"v4l2-format\":\"NV12\",\"fps\":120.0,\"buffer-count\":4}";
const char kMjpegConfig[] =
        "{\"width\":64,\"height\":48,\"v4l2-format\":\"MJPG\",\"fps\":120.0,\"buffer-count\":4}";

// Reads the same clock the frames' queue times are compared with. The seconds are widened before
// the multiplication, because three seconds in nanoseconds no longer fit in 32 bits; 7 s and 5 ns
// give 7,000,000,005.
int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What the consumer end read from one frame.
struct Received {
    int64_t timestampNs;
    // False also when the buffer could not be locked or a blob's trailer is wrong; sequence then
    // means nothing.
    bool decoded;  // the frame carries a readable pattern sequence
    uint32_t sequence;
    uint8_t barLuma = 0;  // of an NV12 frame: a pixel of the first colour bar (180 at brightness 0)
};

// The consumer end of a real queue that reads each frame's pattern sequence and releases it.
class FrameReader : public ConsumerListener {
public:
    // With `blob` set, buffers are read as a JPEG with a trailer, otherwise as NV12 luma. The
    // choice is fixed for the reader's life, so each surface gets its own reader.
    explicit FrameReader(bool blob) : mBlob(blob) {}

    // Must come before the reader is registered as the queue's listener, since onFrameAvailable
    // uses mConsumer without checking it.
    void connect(const sp<IGraphicBufferConsumer>& consumer) { mConsumer = consumer; }

    // Takes one buffer per call, reads it, gives it back and only then records the result. The
    // pixels are read without mLock, so a test that asks for frames() is not held up by decoding,
    // and a frame that is counted has already been released.
    void onFrameAvailable(const BufferItem&) override {
        BufferItem item;
        // A frame that cannot be acquired leaves no record, so a test waiting for it sees
        // waitForFrames fail.
        if (mConsumer->acquireBuffer(&item, 0) != OK) return;
        // The queue hands over the buffer itself only the first time a slot is acquired; later
        // items for that slot carry null. The cached reference must therefore be kept, and
        // replaced whenever a new buffer arrives.
        if (item.mGraphicBuffer != nullptr) mSlots[item.mSlot] = item.mGraphicBuffer;
        Received received{item.mTimestamp, false, 0};
        read(mSlots[item.mSlot], &received);
        // The frame number lets the queue tell this release from one for an older use of the slot.
        // No fence is needed, because the CPU finished reading in read().
        mConsumer->releaseBuffer(item.mSlot, item.mFrameNumber, Fence::NO_FENCE);
        std::lock_guard<std::mutex> lock(mLock);
        mFrames.push_back(received);
        mChanged.notify_all();
    }
    // Called when the producer end disconnects, which is how the tests see that a stream is over.
    // It is counted rather than just signalled, so a disconnect that comes before
    // waitForDisconnect is not missed.
    void onDisconnect() override {
        std::lock_guard<std::mutex> lock(mLock);
        ++mDisconnects;
        mChanged.notify_all();
    }
    void onBuffersReleased() override {}
    void onSidebandStreamChanged() override {}

    // Counts the frames since the reader was created, not since the call: after five frames,
    // waitForFrames(5) returns at once and waitForFrames(7) waits for two more.
    bool waitForFrames(size_t count) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kHangLimit, [&] { return mFrames.size() >= count; });
    }
    bool waitForDisconnect() {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kHangLimit, [&] { return mDisconnects > 0; });
    }
    // Returns a copy, so a test can walk the list while more frames arrive.
    std::vector<Received> frames() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mFrames;
    }

private:
    // Fills in what the buffer shows. If the buffer is missing or cannot be locked it returns
    // early and the caller's defaults stand: not decoded, sequence 0.
    void read(const sp<GraphicBuffer>& buffer, Received* received) const {
        void* address = nullptr;
        if (buffer == nullptr || buffer->lock(GraphicBuffer::USAGE_SW_READ_OFTEN, &address) != OK) {
            return;
        }
        const auto* bytes = static_cast<const uint8_t*>(address);
        if (mBlob) {
            // A BLOB buffer is a single row of bytes, so its width is its size in bytes. The
            // trailer fills the last kBlobTrailerSize bytes of the buffer, wherever the JPEG
            // itself ends.
            const size_t size = buffer->getWidth();
            const uint8_t* trailer = bytes + size - uvcbridge::camera::kBlobTrailerSize;
            const uint32_t jpegSize =
                    uvcbridge::readLe32(trailer + uvcbridge::protocol::kBlobTrailerSizeOffset);
            // The size is checked against the room in front of the trailer before the JPEG is
            // decoded; the && below relies on this, so that a wrong size never sends the decoder
            // past the buffer.
            const bool trailerRight = trailer[0] == 0xFF && trailer[1] == 0x00 &&
                                      jpegSize <= uvcbridge::camera::blobJpegCapacity(size);
            received->decoded = trailerRight && uvcbridge::pattern::readSequenceJpeg(
                                                        bytes, jpegSize, &received->sequence);
        } else {
            received->decoded = uvcbridge::pattern::readSequenceLuma(
                    buffer->getWidth(), buffer->getHeight(), bytes, buffer->getStride(),
                    &received->sequence);
            // Below the code and above the moving square of a 64x48 frame.
            received->barLuma = bytes[20 * buffer->getStride() + 1];
        }
        buffer->unlock();
    }

    const bool mBlob;
    sp<IGraphicBufferConsumer> mConsumer;
    // Indexed by queue slot, of which a BufferQueue has at most 64. Only onFrameAvailable touches
    // it, so it needs no lock.
    sp<GraphicBuffer> mSlots[64];  // the delivering thread's
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Received> mFrames;
    int mDisconnects = 0;
};

// The webcam controller's side of slot 4, as the client sees it: the stream configuration,
// "create-surface" and the producer it publishes. Commands wait while the gate is closed.
class FakeController : public uvctest::InertDesktop {
public:
    explicit FakeController(std::string configReply) : mConfigReply(std::move(configReply)) {}

    // Records the command before it waits at the gate, so a test can see a command that is still
    // unanswered. The reply is passed to `cb` before this returns.
    Return<void> sendCommand(ClientType type, const hidl_string& command,
                             sendCommand_cb cb) override {
        std::unique_lock<std::mutex> lock(mLock);
        // Answered at once, whatever the gate, and kept apart from the stream's commands.
        if (command.str().find("camera-controls") != std::string::npos) {
            mReports.push_back(command.str());
            mChanged.notify_all();
            // The lock is dropped before the callback here and below, so that the caller's code
            // never runs while holding mLock, which is not recursive.
            lock.unlock();
            cb("OK_WEBCAM_HAL");
            return {};
        }
        // The slot number goes in front of the text, so a command sent to the wrong slot fails the
        // comparison: the stream's first one reads "4 {"get-stream-config":{}}".
        mCommands.push_back(std::to_string(int(type)) + " " + command.str());
        mChanged.notify_all();
        // With the gate open the condition holds at once and the lock is not given up. Recording
        // "create-surface" and creating the surface are then one step for other threads: once
        // waitForCommands has seen the command, reader() shows its outcome. With the gate closed
        // the wait releases the lock, so the accessors and setGate still work.
        mChanged.wait(lock, [this] { return mGateOpen; });
        std::string reply;
        if (command.str().find("get-stream-config") != std::string::npos) {
            reply = mConfigReply;
        } else if (command.str().find("create-surface") != std::string::npos) {
            // A queued refusal is sent in place of creating a surface, oldest first, and is used
            // up by it. mReader and mSurface then stay as they were. An empty reply means success.
            reply = mRefusals.empty() ? createSurface_l() : mRefusals.front();
            if (!mRefusals.empty()) mRefusals.erase(mRefusals.begin());
        }
        lock.unlock();
        cb(reply);
        return {};
    }
    // Every request is counted, whatever the slot. Slots other than 4 get null, and so does slot 4
    // until a surface has been created.
    Return<sp<HProducer>> getSurface(ClientType type) override {
        std::lock_guard<std::mutex> lock(mLock);
        ++mSurfaceRequests;
        return type == ClientType::CLIENT_4 ? mSurface : nullptr;
    }

    // Opening the gate wakes commands that are already waiting, not just later ones.
    void setGate(bool open) {
        std::lock_guard<std::mutex> lock(mLock);
        mGateOpen = open;
        mChanged.notify_all();
    }
    void refuseNextSurface(const std::string& reply) {
        std::lock_guard<std::mutex> lock(mLock);
        mRefusals.push_back(reply);
    }
    // Counts the commands since construction. Reports of camera controls are kept in mReports and
    // do not count, so a stream that gets as far as its surface adds exactly two.
    bool waitForCommands(size_t count) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kHangLimit, [&] { return mCommands.size() >= count; });
    }
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCommands;
    }
    bool waitForReports(size_t count) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kHangLimit, [&] { return mReports.size() >= count; });
    }
    std::vector<std::string> reports() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mReports;
    }
    int surfaceRequests() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mSurfaceRequests;
    }
    // The reader of the last surface created.
    sp<FrameReader> reader() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mReader;
    }

private:
    // Called with mLock held. Builds a new queue for each request, sized and formatted from the
    // same configuration text the client was given, and makes its producer the one getSurface
    // hands out.
    std::string createSurface_l() {
        const uvcbridge::camera::StreamConfig config =
                uvcbridge::camera::parseStreamConfig(mConfigReply, nullptr);
        sp<IGraphicBufferProducer> producer;
        sp<IGraphicBufferConsumer> consumer;
        BufferQueue::createBufferQueue(&producer, &consumer, false);
        mReader = new FrameReader(!config.isNv12());
        mReader->connect(consumer);
        // The proxy holds only a weak reference to the reader; mReader, or a test's own reference,
        // is what keeps it alive to receive callbacks.
        consumer->consumerConnect(new BufferQueue::ProxyConsumerListener(mReader), false);
        consumer->setMaxAcquiredBufferCount(4);
        // These defaults apply when a producer dequeues without naming a size or format of its
        // own.
        consumer->setDefaultBufferSize(config.width, config.height);
        consumer->setDefaultBufferFormat(config.isNv12() ? HAL_PIXEL_FORMAT_YCBCR_420_888
                                                         : HAL_PIXEL_FORMAT_BLOB);
        mConsumer = consumer;
        // Wraps the native producer in the HIDL interface that getSurface returns.
        mSurface = new TWProducer(producer);
        return "";
    }

    const std::string mConfigReply;
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    bool mGateOpen = true;
    std::vector<std::string> mRefusals;
    std::vector<std::string> mCommands;
    std::vector<std::string> mReports;  // the camera-controls commands
    int mSurfaceRequests = 0;
    sp<FrameReader> mReader;
    sp<IGraphicBufferConsumer> mConsumer;
    sp<HProducer> mSurface;
};

// Holds one client and its controller double. A test starts them with startClient, feeds events
// through send() and then checks what the controller, the reader, the statistics and the log show.
class CameraClientTest : public ::testing::Test {
protected:
    // A `maxFrames` of 0 sets no limit, so the stream runs until it is stopped, replaced or its
    // source ends.
    void startClient(const char* configReply, uint64_t maxFrames = 0,
                     const std::string& sourceSpec = "pattern") {
        mController = new FakeController(configReply);
        std::string error;
        auto source = makeFrameSource(sourceSpec, &error);
        ASSERT_NE(source, nullptr) << error;
        mLog = tmpfile();  // the client writes its lines to its descriptor
        mClient = new CameraClient(mController, std::move(source), maxFrames, mLog);
        mClient->start();
    }
    // The order matters. The client's thread may be waiting at a closed gate, so the gate opens
    // before stop() waits for that thread; the log is closed last because the client writes to it
    // until then. Some tests have already called stop(), so it must accept a second call.
    void TearDown() override {
        if (mController != nullptr) mController->setGate(true);
        if (mClient != nullptr) mClient->stop();
        if (mLog != nullptr) fclose(mLog);
    }
    // What the client logged so far.
    std::string log() const {
        std::string text;
        char buffer[512];
        ssize_t got = 0;
        for (off_t at = 0; (got = pread(fileno(mLog), buffer, sizeof(buffer), at)) > 0; at += got)
            text.append(buffer, size_t(got));
        return text;
    }

    // The callback writes to locals, so the client must answer before onCommand returns. Exactly
    // one answer is expected.
    std::string send(const std::string& event) {
        std::string reply;
        int answers = 0;
        mClient->onCommand(event, [&](const hidl_string& text) {
            reply = text.str();
            ++answers;
        });
        EXPECT_EQ(answers, 1);
        return reply;
    }

    sp<FakeController> mController;
    sp<CameraClient> mClient;
    FILE* mLog = nullptr;
};

TEST_F(CameraClientTest, EveryEventIsAnsweredAtOnceWhileTheControllerIsBusy) {
    startClient(kNv12Config);
    mController->setGate(false);  // the daemon's binder thread does not answer yet
    // Known events, an unknown one, JSON without an event, text that is not JSON and an empty
    // string all get the same reply.
    for (const char* event : {"{\"event\":\"stream-start\"}", "{\"event\":\"stream-stop\"}",
                              "{\"event\":\"stream-start\"}", "{\"event\":\"something\"}",
                              "{\"webcam-start\":true}", "not json", ""}) {
        EXPECT_EQ(send(event), kEventReply) << event;
    }
    // The stream's work happens on the client's own thread, which is waiting in slot 4.
    ASSERT_TRUE(mController->waitForCommands(1));
    EXPECT_EQ(mController->commands().front(), "4 {\"get-stream-config\":{}}");
}

TEST_F(CameraClientTest, AStreamAsksForItsConfigurationCreatesTheSurfaceAndDeliversFrames) {
    startClient(kNv12Config);
    const int64_t startNs = monotonicNs();
    send("{\"event\":\"stream-start\"}");
    ASSERT_TRUE(mController->waitForCommands(2));
    const auto config = uvcbridge::camera::parseStreamConfig(kNv12Config, nullptr);
    // Built with the client's own function, so this checks that the command is sent for this
    // configuration, not how it is worded.
    const std::string createSurface =
            uvcbridge::camera::createSurfaceCommand(config, CameraClient::kConsumerUsage);
    EXPECT_EQ(mController->commands(),
              (std::vector<std::string>{"4 {\"get-stream-config\":{}}", "4 " + createSurface}));
    sp<FrameReader> reader = mController->reader();
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(reader->waitForFrames(5));

    send("{\"event\":\"stream-stop\"}");
    // After the disconnect no more frames arrive, so the copy taken below is the whole stream and
    // endNs lies after every timestamp in it.
    ASSERT_TRUE(reader->waitForDisconnect());
    const int64_t endNs = monotonicNs();
    const std::vector<Received> frames = reader->frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(frames[i].decoded) << "frame " << i;
        EXPECT_EQ(frames[i].sequence, i) << "frames go out in order, none skipped";
        EXPECT_GE(frames[i].timestampNs, startNs) << "queue times are CLOCK_MONOTONIC ns";
        EXPECT_LE(frames[i].timestampNs, endNs);
        if (i > 0) {
            EXPECT_GT(frames[i].timestampNs, frames[i - 1].timestampNs);
        }
    }
    // The client marks the stream ended just after it has disconnected.
    uvcbridge::camera::DeliveryStats stats = mClient->stats();
    // Polls for at least five seconds, because the end of streaming is read from stats() and has
    // no signal to wait on here.
    for (int i = 0; i < 5000 && stats.streaming; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stats = mClient->stats();
    }
    EXPECT_FALSE(stats.streaming);
    EXPECT_EQ(stats.delivered, frames.size());
    EXPECT_EQ(stats.dropped, 0u);
}

TEST_F(CameraClientTest, MjpegStreamsGoOutAsBlobsWithTheirTrailer) {
    startClient(kMjpegConfig, 3);
    send("{\"event\":\"stream-start\"}");
    ASSERT_TRUE(mClient->waitFinished(kHangLimit));
    sp<FrameReader> reader = mController->reader();
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(reader->waitForDisconnect()) << "the limit ends the stream";
    const std::vector<Received> frames = reader->frames();
    ASSERT_EQ(frames.size(), 3u) << "exactly the limit";
    for (uint32_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].decoded) << "frame " << i;
        EXPECT_EQ(frames[i].sequence, i);
    }
}

TEST_F(CameraClientTest, ARefusedSurfaceWaitsForTheNextStream) {
    startClient(kNv12Config);
    mController->refuseNextSurface("not streaming");
    send("{\"event\":\"stream-start\"}");
    // The refused stream has sent both of its commands by now, so the missing reader below is the
    // refusal's result and not merely early.
    ASSERT_TRUE(mController->waitForCommands(2));
    EXPECT_EQ(mController->reader(), nullptr);

    send("{\"event\":\"stream-start\"}");
    // Four, because the second stream asks for its configuration again before it asks for a
    // surface.
    ASSERT_TRUE(mController->waitForCommands(4));
    sp<FrameReader> reader = mController->reader();
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->waitForFrames(2));
    EXPECT_EQ(mController->surfaceRequests(), 1) << "no producer is fetched after a refusal";
}

TEST_F(CameraClientTest, AStartDuringAStreamEndsItAndBeginsANewOne) {
    startClient(kNv12Config);
    send("{\"event\":\"stream-start\"}");
    ASSERT_TRUE(mController->waitForCommands(2));
    sp<FrameReader> first = mController->reader();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->waitForFrames(2));

    send("{\"event\":\"stream-start\"}");
    EXPECT_TRUE(first->waitForDisconnect());
    ASSERT_TRUE(mController->waitForCommands(4));
    sp<FrameReader> second = mController->reader();
    // `first` still holds the old reader, so a new one cannot have been given the same address and
    // the comparison is meaningful.
    ASSERT_NE(second, first);
    ASSERT_TRUE(second->waitForFrames(2));
    EXPECT_EQ(mClient->stats().streams, 2u);
}

// A raw source that notes when it begins each frame and takes a while over it; with capture
// times, it gives frame N the capture time kCaptureBaseNs + N.
class TimedSource : public uvcbridge::camera::FrameSource {
public:
    static constexpr int64_t kCaptureBaseNs = 7'000'000'000;

    explicit TimedSource(bool captureTimes) : mCaptureTimes(captureTimes) {}

    bool start(const uvcbridge::camera::StreamConfig& config, std::string*) override {
        mConfig = config;
        return config.isNv12();
    }
    // The start time is noted before rendering and the sleep follows it, so a stamp taken at
    // queueing would be at least 2 ms later than the noted time and fail the test's check.
    bool nextNv12(uint32_t sequence, uint8_t* y, size_t yStride, uint8_t* uv, size_t uvStride,
                  std::string*) override {
        renderStarts.push_back(monotonicNs());
        uvcbridge::pattern::renderNv12(sequence, mConfig.width, mConfig.height, y, yStride, uv,
                                       uvStride);
        std::this_thread::sleep_for(2ms);
        mLastSequence = sequence;
        return true;
    }
    // Describes the frame rendered last, so it has to be asked after nextNv12 for that frame. With
    // capture times, frame 3 gives 7,000,000,003; -1 says there is none and the scheduled time is
    // used.
    int64_t captureTimeNs() const override {
        return mCaptureTimes ? kCaptureBaseNs + mLastSequence : -1;
    }
    void stop() override {}

    std::vector<int64_t> renderStarts;  // by sequence; the delivery thread's until it is joined

private:
    const bool mCaptureTimes;
    uvcbridge::camera::StreamConfig mConfig;
    uint32_t mLastSequence = 0;
};

// A frame is stamped with its capture time, or else the time it was scheduled for, which comes
// before its rendering: never the time it was queued, after rendering took however long it took.
TEST_F(CameraClientTest, FramesAreStampedWithTheirCaptureOrScheduledTime) {
    for (bool captureTimes : {false, true}) {
        SCOPED_TRACE(captureTimes ? "capture times" : "scheduled times");
        mController = new FakeController(kNv12Config);
        auto owned = std::make_unique<TimedSource>(captureTimes);
        // The client takes ownership of the source. This pointer stays valid because mClient is
        // not replaced until the next round, after the checks.
        TimedSource* source = owned.get();
        mClient = new CameraClient(mController, std::move(owned), 6, nullptr);
        mClient->start();
        send("{\"event\":\"stream-start\"}");
        ASSERT_TRUE(mClient->waitFinished(kHangLimit));
        sp<FrameReader> reader = mController->reader();
        ASSERT_NE(reader, nullptr);
        ASSERT_TRUE(reader->waitForDisconnect());
        // Ends the delivery thread, so renderStarts can be read below without a lock.
        mClient->stop();

        const std::vector<Received> frames = reader->frames();
        ASSERT_EQ(frames.size(), 6u);
        // Whole nanoseconds: 8,333,333 at 120 fps.
        const int64_t intervalNs = 1'000'000'000 / 120;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(frames[i].decoded);
            ASSERT_LT(frames[i].sequence, source->renderStarts.size());
            if (captureTimes) {
                EXPECT_EQ(frames[i].timestampNs, TimedSource::kCaptureBaseNs + frames[i].sequence);
                continue;
            }
            EXPECT_LE(frames[i].timestampNs, source->renderStarts[frames[i].sequence]);
            // Scheduled an interval apart, or more where the schedule restarted behind time.
            if (i > 0) {
                EXPECT_GE(frames[i].timestampNs - frames[i - 1].timestampNs, intervalNs);
            }
        }
    }
}

TEST_F(CameraClientTest, AStreamThatCannotBeDeliveredDeliversNothing) {
    // The pattern has no H.264; the client must not create a surface it cannot fill.
    startClient(
            "{\"width\":64,\"height\":48,\"v4l2-format\":\"H264\",\"fps\":30.0,"
            "\"buffer-count\":4}");
    send("{\"event\":\"stream-start\"}");
    // The stop is sent only after the configuration has been asked for, so the stream really was
    // begun. Stopping the client before counting then catches a surface command that came late.
    ASSERT_TRUE(mController->waitForCommands(1));
    send("{\"event\":\"stream-stop\"}");
    mClient->stop();
    EXPECT_EQ(mController->commands().size(), 1u);
    EXPECT_EQ(mClient->stats().streams, 0u);
}

// A pipeline that plays 64x48 pattern frames 0 to `frames` - 1 from a raw file at 30 fps.
std::string rawPatternPipeline(const uvctest::TempDir& dir, uint32_t frames) {
    std::vector<uint8_t> file;
    for (uint32_t k = 0; k < frames; ++k) {
        std::vector<uint8_t> frame(uvcbridge::pattern::nv12FrameSize(64, 48));
        uvcbridge::pattern::renderNv12(k, 64, 48, frame.data(), 64, frame.data() + 64 * 48, 64);
        file.insert(file.end(), frame.begin(), frame.end());
    }
    return "gst:filesrc location=" + dir.write("frames.nv12", file) +
           " ! rawvideoparse format=nv12 width=64 height=48 framerate=30/1";
}

// A source that ends (a pipeline's end) ends the stream with one line; the client then waits
// for the next stream, which plays it afresh. Each frame carries the pipeline's time.
TEST_F(CameraClientTest, AnEndedSourceEndsTheStreamUntilTheNextOne) {
    uvctest::TempDir dir;
    startClient(
            "{\"width\":64,\"height\":48,\"v4l2-format\":\"NV12\",\"fps\":30.0,"
            "\"buffer-count\":4}",
            0, rawPatternPipeline(dir, 3));
    for (int stream = 1; stream <= 2; ++stream) {
        send("{\"event\":\"stream-start\"}");
        ASSERT_TRUE(mController->waitForCommands(2 * stream));
        sp<FrameReader> reader = mController->reader();
        ASSERT_NE(reader, nullptr);
        ASSERT_TRUE(reader->waitForDisconnect()) << "the end of the pipeline ends the stream";
        const std::vector<Received> frames = reader->frames();
        ASSERT_EQ(frames.size(), 3u);
        for (uint32_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i].decoded && frames[i].sequence == i) << "frame " << i;
            if (i > 0) {
                // One thirtieth of a second is 33,333,333 ns; the 1000 ns allow for rounding in
                // the pipeline's times.
                EXPECT_NEAR(frames[i].timestampNs - frames[i - 1].timestampNs, 33'333'333, 1000)
                        << "the frames' own times, one interval apart";
            }
        }
    }
    const std::string lines = log();
    size_t ends = 0;
    // Each search starts one character past the last match, so every line is counted once. The
    // first match must also give the reason.
    for (size_t at = lines.find("the source ended the stream: the pipeline reached its end");
         at != std::string::npos; at = lines.find("the source ended the stream", at + 1)) {
        ++ends;
    }
    EXPECT_EQ(ends, 2u) << lines;
    EXPECT_EQ(lines.find("frames dropped"), std::string::npos) << lines;
    EXPECT_EQ(mClient->stats().dropped, 0u);
}

// The name goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string setControl(const std::string& name, int value) {
    return "{\"event\":\"set-control\",\"control\":\"" + name +
           "\",\"value\":" + std::to_string(value) + "}";
}

// The pattern's brightness: reported once at start, set from the host's events while idle and
// between frames, and visible in the frames that follow.
TEST_F(CameraClientTest, TheSourcesControlsAreReportedAndTheHostsValuesReachTheFrames) {
    startClient(kNv12Config);
    ASSERT_TRUE(mController->waitForReports(1));
    EXPECT_EQ(mController->reports(),
              std::vector<std::string>{"{\"camera-controls\":[{\"control\":\"brightness\","
                                       "\"min\":-64,\"max\":64,\"step\":1,\"value\":0}]}"});

    // Values the source cannot take are only logged; the newest of a control stands for the
    // ones before it.
    EXPECT_EQ(send(setControl("brightness", 400)), kEventReply);
    EXPECT_EQ(send(setControl("contrast", 3)), kEventReply);
    EXPECT_EQ(send(setControl("brightness", 40)), kEventReply);
    EXPECT_EQ(send("{\"event\":\"set-control\",\"control\":\"brightness\"}"), kEventReply);
    send("{\"event\":\"stream-start\"}");
    ASSERT_TRUE(mController->waitForCommands(2));
    sp<FrameReader> reader = mController->reader();
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(reader->waitForFrames(2));
    // The first frame already has it, because the value was set before the stream began.
    EXPECT_EQ(reader->frames().front().barLuma, 180 + 40);

    send(setControl("brightness", -30));
    // Each frame is whole: it shows one brightness or the other, and -30 from the first on.
    bool changed = false;
    // Asks for one frame more each round and looks at the newest. The bound ends the test if the
    // value never arrives; at 120 fps, 1000 frames take a little over eight seconds.
    for (size_t count = 3; !changed && count < 1000; ++count) {
        ASSERT_TRUE(reader->waitForFrames(count));
        changed = reader->frames().back().barLuma == 180 - 30;
    }
    ASSERT_TRUE(changed);
    // Two more frames after the change give the check below something to catch if the old
    // brightness came back.
    ASSERT_TRUE(reader->waitForFrames(reader->frames().size() + 2));
    bool seen = false;
    for (const Received& frame : reader->frames()) {
        // 220 is 180 + 40 and 150 is 180 - 30; any other value would be a frame drawn with neither
        // setting.
        ASSERT_TRUE(frame.barLuma == 220 || frame.barLuma == 150) << int{frame.barLuma};
        if (frame.barLuma == 150) seen = true;
        if (seen) {
            EXPECT_EQ(frame.barLuma, 150);
        }
    }
    send("{\"event\":\"stream-stop\"}");
    ASSERT_TRUE(reader->waitForDisconnect());
    // The report went once: the daemon took it.
    EXPECT_EQ(mController->reports().size(), 1u);
}

}  // namespace
}  // namespace cameratest
