// The HIDL producer across processes: a client process takes the frame source's producer from
// slot 4 of a service in this process and queues frames on it; the source's component here
// sees every one of them, and neither process keeps a descriptor or a mapping afterwards.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <utils/Errors.h>

#include "InertDesktop.h"
#include "LogCapture.h"
#include "ProcessCounts.h"
#include "ProducerProtocol.h"
#include "QvxBufferSource.h"
#include "Spawn.h"
#include "TempDir.h"

namespace uvctest::producer {
namespace {

using namespace std::chrono_literals;
using ::android::ComponentWrapper;
using ::android::GraphicBuffer;
using ::android::OK;
using ::android::QvxBufferSource;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::Return;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::uvctest::InertDesktop;
using HProducer = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;

constexpr uint32_t kNv12 = V4L2_PIX_FMT_NV12;
// Ends a hung test; nothing is timed.
constexpr auto kHangLimit = 60s;

// The part of the desktop camera service the client uses: the surfaces of the slots.
class FakeDesktop : public InertDesktop {
public:
    Return<void> setSurface(ClientType type, const sp<HProducer>& surface) override {
        std::lock_guard<std::mutex> lock(mLock);
        mSurfaces[type] = surface;
        return {};
    }
    Return<sp<HProducer>> getSurface(ClientType type) override {
        std::lock_guard<std::mutex> lock(mLock);
        return mSurfaces[type];
    }

private:
    std::mutex mLock;
    std::map<ClientType, sp<HProducer>> mSurfaces;
};

// What the component saw of one frame.
struct Seen {
    int32_t bufferId;
    int64_t timeUs;
    int64_t fenceTag;   // the number the fence's pipe held; -1 without a fence
    uint32_t pixelTag;  // the first four bytes of the frame
};

// Takes each frame and hands its id back, with the frame's fence, from a thread of its own: the
// host taking the buffer, as the webcam controller reports it.
class ReturningComponent : public ComponentWrapper {
public:
    void attach(const sp<QvxBufferSource>& source) {
        mSource = source;
        mThread = std::thread(&ReturningComponent::returnLoop, this);
    }
    // Hands back what is pending, stops the thread and lets go of the source.
    void detach() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mQuit = true;
            mChanged.notify_all();
        }
        if (mThread.joinable()) mThread.join();
        mSource.clear();
    }

    status_t submitBuffer(int32_t bufferId, const sp<GraphicBuffer>& buffer, int64_t timestamp,
                          int fenceFd) override {
        Seen seen{bufferId, timestamp, fenceTagOf(fenceFd), pixelTagOf(buffer)};
        std::lock_guard<std::mutex> lock(mLock);
        if (bufferId < 0 || bufferId >= kBufferCount || mHeld[bufferId]) ++mIdMistakes;
        if (bufferId >= 0 && bufferId < kBufferCount) mHeld[bufferId] = true;
        mSeen.push_back(seen);
        mReturns.push_back({bufferId, fenceFd});
        mChanged.notify_all();
        return OK;
    }
    status_t submitEos(int32_t) override { return OK; }
    void dispatchDataSpaceChanged(int32_t, int32_t, int32_t) override {}

    // Waits until `frames` were seen and every id is back.
    bool waitIdle(size_t frames) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kHangLimit, [&] {
            return mSeen.size() >= frames && mReturns.empty() && mReturning == 0;
        });
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mSeen;
    }
    int idMistakes() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mIdMistakes;
    }

private:
    static int64_t fenceTagOf(int fenceFd) {
        if (fenceFd < 0) return -1;
        uint32_t tag = 0;
        return read(fenceFd, &tag, sizeof(tag)) == sizeof(tag) ? tag : -2;
    }
    static uint32_t pixelTagOf(const sp<GraphicBuffer>& buffer) {
        void* address = nullptr;
        uint32_t tag = UINT32_MAX;
        if (buffer != nullptr && buffer->lock(GraphicBuffer::USAGE_SW_READ_OFTEN, &address) == OK) {
            memcpy(&tag, address, sizeof(tag));
            buffer->unlock();
        }
        return tag;
    }

public:
    // While held, no id goes back: the host has stopped taking frames.
    void holdIds() {
        std::lock_guard<std::mutex> lock(mLock);
        mHolding = true;
    }

private:
    void returnLoop() {
        std::unique_lock<std::mutex> lock(mLock);
        for (;;) {
            mChanged.wait(lock, [this] { return mQuit || (!mHolding && !mReturns.empty()); });
            if (mQuit && mHolding) {
                for (const auto& [id, fenceFd] : mReturns) {
                    if (fenceFd >= 0) close(fenceFd);
                }
                return;
            }
            if (mReturns.empty()) return;
            const auto [bufferId, fenceFd] = mReturns.front();
            mReturns.pop_front();
            if (bufferId >= 0 && bufferId < kBufferCount) mHeld[bufferId] = false;
            ++mReturning;
            lock.unlock();
            // The source may submit the next frame to this id from inside the call.
            mSource->onInputBufferEmptied(bufferId, fenceFd);
            lock.lock();
            --mReturning;
            mChanged.notify_all();
        }
    }

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Seen> mSeen;
    std::deque<std::pair<int32_t, int>> mReturns;
    bool mHeld[kBufferCount] = {};
    int mIdMistakes = 0;
    int mReturning = 0;
    bool mQuit = false;
    bool mHolding = false;
    sp<QvxBufferSource> mSource;  // the return thread's, between attach and detach
    std::thread mThread;
};

// The client process, with its standard input and output on pipes.
class ClientProcess {
public:
    ClientProcess(const std::vector<std::string>& args, const std::string& runtimeDir) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> argv = {PRODUCER_TEST_CLIENT};
        argv.insert(argv.end(), args.begin(), args.end());
        mPid = uvctest::spawnWithEnv(
                argv, actions, ::android::hardware::TransportOptions::kRuntimeDirEnv, runtimeDir);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        mInput = in[1];
        mOutput = out[0];
    }
    ~ClientProcess() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            wait();
        }
        if (mInput >= 0) close(mInput);
        if (mOutput >= 0) close(mOutput);
    }

    // A line of the client's output; empty when it ends, or says nothing for kHangLimit.
    std::string readLine() {
        std::string line;
        char c;
        pollfd readable = {mOutput, POLLIN, 0};
        while (poll(&readable, 1,
                    static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) == 1 &&
               read(mOutput, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }
    void writeLine(const std::string& text) {
        const std::string line = text + "\n";
        ASSERT_EQ(write(mInput, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    int wait() {
        int status = 0;
        if (mPid > 0 && !mReaped) {
            waitpid(mPid, &status, 0);
            mReaped = true;
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return mStatus;
    }

private:
    pid_t mPid = -1;
    int mInput = -1;
    int mOutput = -1;
    bool mReaped = false;
    int mStatus = -1;
};

struct Counts {
    int fds = -1;
    int maps = -1;
};

Counts parseCounts(const std::string& line, const std::string& label) {
    std::istringstream words(line);
    std::string word;
    Counts counts;
    words >> word >> counts.fds >> counts.maps;
    EXPECT_EQ(word, label) << line;
    return counts;
}

// The lines that only one of two readings of /proc/self/maps has.
std::string mappingChanges(std::vector<std::string> before, std::vector<std::string> after) {
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    std::vector<std::string> gone, added;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    std::string text;
    for (const std::string& line : gone) text += "- " + line + "\n";
    for (const std::string& line : added) text += "+ " + line + "\n";
    return text;
}

Counts ownCounts() {
    return {countOpenFds(), countMappings()};
}

class ProducerAcrossProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::android::hardware::configureRpcThreadpool(1, false);
        ASSERT_FALSE(mTempDir.path().empty());
        ::android::hardware::TransportOptions options;
        options.runtimeDir = mTempDir.file("run");
        ::android::hardware::setTransportOptions(options);
        mInstance = "producer-test-" + std::to_string(getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mDesktop = new FakeDesktop();
        ASSERT_EQ(OK, mDesktop->registerAsService(mInstance));
    }

    void TearDown() override { endSession(); }

    // A started frame source as "create-surface" leaves it, published in slot 4.
    void startSession() {
        mSource = new QvxBufferSource();
        mComponent = new ReturningComponent();
        ASSERT_EQ(OK, mSource->configure(mComponent, kBufferCount, kWidth, kHeight, kNv12,
                                         GraphicBuffer::USAGE_SW_READ_OFTEN));
        sp<HProducer> producer = mSource->getHGraphicBufferProducer_V1_0();
        mProducer = producer;
        mDesktop->setSurface(static_cast<ClientType>(kSlot), producer);
        for (int32_t id = 0; id < kBufferCount; ++id) {
            ASSERT_EQ(OK, mSource->onInputBufferAdded(id));
        }
        ASSERT_EQ(OK, mSource->setMaxFps(kMaxFps));
        mComponent->attach(mSource);
        ASSERT_EQ(OK, mSource->start());
    }

    // As the stream's end does: the surface is withdrawn and the source dropped. Waits until
    // the client's references to the producer are gone too.
    void endSession() {
        if (mSource == nullptr) return;
        mDesktop->setSurface(static_cast<ClientType>(kSlot), nullptr);
        mComponent->detach();
        mSource.clear();
        mComponent.clear();
        const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
        while (mProducer.promote() != nullptr && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(mProducer.promote(), nullptr) << "the producer outlived its stream";
    }

    // The transport closes a gone client's connection on its own thread.
    Counts waitForCounts(const Counts& expected) {
        const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
        Counts now = ownCounts();
        while ((now.fds != expected.fds || now.maps != expected.maps) &&
               std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
            now = ownCounts();
        }
        return now;
    }

    // Runs a client that queues warmup + count frames; returns its two counts.
    std::pair<Counts, Counts> runStreamClient(uint32_t warmup, uint32_t count) {
        ClientProcess client({"stream", mInstance, std::to_string(warmup), std::to_string(count)},
                             mTempDir.file("run"));
        const Counts before = parseCounts(client.readLine(), "baseline");
        EXPECT_TRUE(mComponent->waitIdle(warmup));
        client.writeLine("go");
        const Counts after = parseCounts(client.readLine(), "final");
        EXPECT_TRUE(mComponent->waitIdle(warmup + count));
        client.writeLine("exit");
        EXPECT_EQ(client.wait(), 0);
        return {before, after};
    }

    uvctest::TempDir mTempDir{"producer-test-"};
    std::string mInstance;
    sp<FakeDesktop> mDesktop;
    sp<QvxBufferSource> mSource;
    sp<ReturningComponent> mComponent;
    wp<HProducer> mProducer;
};

// Frame i was seen once, in order, with its time, its pixels and its fence.
void expectFramesIntact(const std::vector<Seen>& seen, size_t frames) {
    ASSERT_EQ(seen.size(), frames) << "frames were dropped or duplicated";
    int mismatches = 0;
    for (uint32_t i = 0; i < seen.size(); ++i) {
        const int64_t fenceTag = hasFence(i) ? static_cast<int64_t>(i) : -1;
        const bool right = seen[i].timeUs == frameTimeNs(i) / 1000 && seen[i].pixelTag == i &&
                           seen[i].fenceTag == fenceTag && seen[i].bufferId >= 0 &&
                           seen[i].bufferId < kBufferCount;
        if (!right && ++mismatches <= 5) {
            ADD_FAILURE() << "frame " << i << ": id " << seen[i].bufferId << ", time "
                          << seen[i].timeUs << " us, pixels " << seen[i].pixelTag << ", fence "
                          << seen[i].fenceTag;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(ProducerAcrossProcessesTest, TenThousandFramesArriveIntactAndNothingLeaks) {
    constexpr uint32_t kWarmup = 16;
    constexpr uint32_t kFrames = 10000;

    // A first stream settles what the allocator and the transport keep for good, once the
    // server has let go of that client's connection and fences.
    startSession();
    runStreamClient(kWarmup, kWarmup);
    endSession();
    const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
    while (uvctest::holdsOrphanedDescriptors() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(uvctest::holdsOrphanedDescriptors());
    const Counts serverBefore = ownCounts();
    const std::vector<std::string> mapsBefore = mappingLines();
    const std::vector<std::string> fdsBefore = uvctest::openFdLines();

    startSession();
    const auto [clientBefore, clientAfter] = runStreamClient(kWarmup, kFrames);
    EXPECT_EQ(mComponent->idMistakes(), 0) << "an id was given out while the component held it";
    expectFramesIntact(mComponent->seen(), kWarmup + kFrames);
    endSession();

    EXPECT_EQ(clientAfter.fds, clientBefore.fds) << "descriptors left in the client";
    EXPECT_EQ(clientAfter.maps, clientBefore.maps) << "mappings left in the client";
    const Counts serverAfter = waitForCounts(serverBefore);
    EXPECT_EQ(serverAfter.fds, serverBefore.fds)
            << "descriptors left in the server:\n"
            << mappingChanges(fdsBefore, uvctest::openFdLines());
    EXPECT_EQ(serverAfter.maps, serverBefore.maps) << "mappings left in the server:\n"
                                                   << mappingChanges(mapsBefore, mappingLines());
}

// Whether this process holds a descriptor of the pipe with this inode.
bool holdsPipe(const std::string& inode) {
    const std::string target = " -> pipe:[" + inode + "]";
    for (const std::string& line : uvctest::openFdLines()) {
        if (line.size() >= target.size() &&
            line.compare(line.size() - target.size(), target.size(), target) == 0) {
            return true;
        }
    }
    return false;
}

// A frame's release fence waits in its slot for the next dequeue, whose reply hands it to the
// client: from then on this process keeps no copy of it, also while the client calls no more.
TEST_F(ProducerAcrossProcessesTest, ReleaseFenceIsNotKeptOnceTheDequeueHasAnswered) {
    startSession();
    ClientProcess client({"fence", mInstance}, mTempDir.file("run"));
    ASSERT_EQ(client.readLine(), "queued");
    ASSERT_TRUE(mComponent->waitIdle(1));
    client.writeLine("go");
    std::istringstream words(client.readLine());
    std::string word, inode;
    words >> word >> inode;
    ASSERT_EQ(word, "fence");
    ASSERT_NE(inode, "0") << "the dequeue came without the fence the host returned";

    // The reply may reach the client just before the transport lets go of its own copy.
    const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
    while (holdsPipe(inode) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(holdsPipe(inode)) << "the server kept the fence it handed over";
    client.writeLine("exit");
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(ProducerAcrossProcessesTest, ProtocolErrorsAreAnsweredAndTheQueueGoesOn) {
    startSession();
    ClientProcess client({"protocol", mInstance}, mTempDir.file("run"));
    std::map<std::string, status_t> statuses;
    for (std::string line = client.readLine(); !line.empty() && line != "done";
         line = client.readLine()) {
        std::istringstream words(line);
        std::string name;
        status_t status = OK;
        words >> name >> status;
        ASSERT_NE(name, "error") << line;
        statuses[name] = status;
    }
    EXPECT_EQ(client.wait(), 0);

    const std::map<std::string, status_t> expected = {
            {"queue-before-connect", ::android::NO_INIT},
            {"connect-twice", ::android::BAD_VALUE},
            {"queue-bad-slot", ::android::BAD_VALUE},
            {"queue-negative-slot", ::android::BAD_VALUE},
            {"queue-not-dequeued", ::android::BAD_VALUE},
            {"cancel-not-dequeued", ::android::BAD_VALUE},
            {"request-bad-slot", ::android::BAD_VALUE},
            {"queue-without-request", ::android::BAD_VALUE},
            {"queue-two-fd-fence", OK},  // sent one-way; refused by the queue, see below
            {"queue-bad-dataspace", OK},
            {"cancel-two-fd-fence", ::android::BAD_VALUE},
            {"disconnect-bad-mode", ::android::BAD_VALUE},
            {"dequeue-after-refused-frames", OK},
            {"queue-first", OK},
            {"queue-twice", ::android::BAD_VALUE},
            {"disconnect-other-api", ::android::BAD_VALUE},
            {"disconnect", OK},
            {"queue-after-disconnect", ::android::NO_INIT},
            {"dequeue-after-disconnect", ::android::NO_INIT},
            {"good", OK},
    };
    EXPECT_EQ(statuses, expected);

    // Only the two good frames reached the component: the queue refused the others, also those
    // that went one-way with nothing to answer.
    ASSERT_TRUE(mComponent->waitIdle(2));
    const std::vector<Seen> seen = mComponent->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].timeUs, frameTimeNs(0) / 1000);
    EXPECT_EQ(seen[1].timeUs, frameTimeNs(1) / 1000);
}

// Lines "NAME STATUS" up to "done".
std::map<std::string, status_t> readStatuses(ClientProcess& client) {
    std::map<std::string, status_t> statuses;
    for (std::string line = client.readLine(); !line.empty() && line != "done";
         line = client.readLine()) {
        std::istringstream words(line);
        std::string name;
        status_t status = OK;
        words >> name >> status;
        EXPECT_NE(name, "error") << line;
        statuses[name] = status;
    }
    return statuses;
}

// An Android surface always connects with a listener; it is accepted and ignored.
TEST_F(ProducerAcrossProcessesTest, ProducerConnectedWithAListenerGetsItsFrameThrough) {
    startSession();
    ClientProcess client({"listener", mInstance}, mTempDir.file("run"));
    const std::map<std::string, status_t> expected = {
            {"hidl-connect", OK}, {"hidl-disconnect", OK}, {"connect", OK}, {"disconnect", OK}};
    EXPECT_EQ(readStatuses(client), expected);
    EXPECT_EQ(client.wait(), 0);
    ASSERT_TRUE(mComponent->waitIdle(1));
    EXPECT_EQ(mComponent->seen().size(), 1u);
}

// A client that does not own the queue cannot make dequeues wait for good, and with the host
// taking no frames a dequeue waits on this process's pool for at most a second, the next one
// not at all.
TEST_F(ProducerAcrossProcessesTest, NoClientMakesADequeueWaitForGood) {
    startSession();
    mComponent->holdIds();
    // Four frames with the component, one more in the queue: every slot the queue lets the
    // producer use is taken.
    constexpr int kFrames = kBufferCount + 1;
    ClientProcess client({"stall", mInstance, std::to_string(kFrames)}, mTempDir.file("run"));
    std::string line = client.readLine();
    EXPECT_EQ(line, "timeout " + std::to_string(::android::PERMISSION_DENIED));
    for (int attempt = 0; attempt < 2; ++attempt) {
        line = client.readLine();
        printf("%s\n", line.c_str());
        std::istringstream words(line);
        std::string word;
        status_t status = OK;
        words >> word >> status;
        EXPECT_EQ(word, "dequeue") << "the dequeue never returned";
        EXPECT_EQ(status, ::android::WOULD_BLOCK);
    }
    EXPECT_EQ(client.readLine(), "done");
    client.writeLine("exit");
    EXPECT_EQ(client.wait(), 0);
}

// One client's frames on a slot it never dequeued, as fast as it can send them: the queue
// refuses each, and its log gets the first few lines of each second and a count.
TEST_F(ProducerAcrossProcessesTest, RefusedFramesCannotFloodTheLog) {
    constexpr int kFrames = 20000;
    startSession();
    uvctest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    ClientProcess client({"flood", mInstance, std::to_string(kFrames)}, mTempDir.file("run"));
    EXPECT_EQ(client.readLine(), "done");
    EXPECT_EQ(client.wait(), 0);
    const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t refusals = 0;
    for (const uvctest::LogLine& line : log.lines()) {
        refusals += line.message.find("slot 0") != std::string::npos ? 1 : 0;
    }
    printf("%d refused frames in %.2f s gave %zu log lines\n", kFrames, seconds, refusals);
    // Two kinds of line (the refusal, the slot given back), each at most five a second and a
    // count; the bound grows with the time the run took, so a slow machine passes too.
    const size_t bound = 2 * 6 * (static_cast<size_t>(seconds) + 2);
    EXPECT_LE(refusals, bound);
    EXPECT_GT(refusals, 0u);
}

}  // namespace
}  // namespace uvctest::producer
