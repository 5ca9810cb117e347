// The camera client side of the producer tests, in a process of its own: it takes the producer
// from slot 4 of a service and queues frames on it, or breaks the protocol on purpose.
//
//   producer_test_client stream INSTANCE WARMUP COUNT
//       queues WARMUP frames and disconnects, prints "baseline FDS MAPS", waits for a line on
//       stdin, queues COUNT more, disconnects, prints "final FDS MAPS", waits for a line.
//   producer_test_client fence INSTANCE
//       queues frame 1 (which has a fence), prints "queued", waits for a line, dequeues the
//       frame's slot again and prints "fence INODE" of the release fence that came with it
//       (0 without one), waits for a line.
//   producer_test_client protocol INSTANCE
//       prints "NAME STATUS" for each protocol error it commits, then queues one good frame
//       ("good STATUS") and prints "done".
//   producer_test_client listener INSTANCE
//       connects with a producer listener, as an Android surface does, on the HIDL producer and
//       through the native one, queues frame 0, prints "NAME STATUS" of each step and "done".
//   producer_test_client stall INSTANCE FRAMES
//       sets the dequeue time-out to "never", queues FRAMES frames, dequeues twice more; prints
//       "timeout STATUS", "dequeue STATUS MS" for each and "done", waits for a line.
//   producer_test_client flood INSTANCE FRAMES
//       queues FRAMES frames one-way on slot 0, which it never dequeued, and prints "done" once
//       the queue has seen them.
//
// The runtime directory comes from UVCBRIDGE_RUNTIME_DIR. Frame i carries i in its first four
// bytes and is queued at frameTimeNs(i), with a fence when hasFence(i).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <gui/IProducerListener.h>
#include <media/stagefright/bqhelper/H2BGraphicBufferProducer.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <system/window.h>
#include <ui/GraphicBuffer.h>

#include "ProcessCounts.h"
#include "ProducerProtocol.h"

namespace {

using namespace uvctest::producer;
using ::android::Fence;
using ::android::GraphicBuffer;
using ::android::H2BGraphicBufferProducer;
using ::android::IGraphicBufferProducer;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_handle;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
using HProducer = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;

[[noreturn]] void fail(const std::string& what) {
    printf("error %s\n", what.c_str());
    fflush(stdout);
    _exit(1);
}

void waitForLine() {
    std::string line;
    std::getline(std::cin, line);
}

void printCounts(const char* label) {
    printf("%s %d %d\n", label, uvctest::countOpenFds(), uvctest::countMappings());
    fflush(stdout);
}

sp<HProducer> fetchProducer(const std::string& instance) {
    sp<ICameraDesktop> service = ICameraDesktop::tryGetService(instance, false);
    if (service == nullptr) fail("no service " + instance);
    sp<HProducer> producer =
            service->getSurface(static_cast<ClientType>(kSlot)).withDefault(nullptr);
    if (producer == nullptr) fail("no producer in slot 4");
    return producer;
}

void connect(const sp<IGraphicBufferProducer>& producer) {
    IGraphicBufferProducer::QueueBufferOutput output;
    if (producer->connect(nullptr, NATIVE_WINDOW_API_CAMERA, false, &output) != OK) fail("connect");
}

// A fence the test can recognise: the read end of a pipe that holds the frame's number.
sp<Fence> fenceFor(uint32_t i) {
    if (!hasFence(i)) return Fence::NO_FENCE;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
    if (write(fds[1], &i, sizeof(i)) != sizeof(i)) fail("pipe write");
    close(fds[1]);
    return new Fence(fds[0]);
}

sp<GraphicBuffer> bufferOf(const sp<H2BGraphicBufferProducer>& producer, int slot) {
    sp<GraphicBuffer> buffer = producer->getCachedBuffer(slot);
    if (buffer == nullptr && producer->requestBuffer(slot, &buffer) != OK) fail("requestBuffer");
    return buffer;
}

void queueFrame(const sp<H2BGraphicBufferProducer>& producer, uint32_t i) {
    int slot = -1;
    sp<Fence> fence;
    const status_t status =
            producer->dequeueBuffer(&slot, &fence, 0, 0, 0, GraphicBuffer::USAGE_SW_WRITE_OFTEN);
    if (status < 0) fail("dequeueBuffer " + std::to_string(status));
    sp<GraphicBuffer> buffer = bufferOf(producer, slot);
    void* address = nullptr;
    if (buffer->lock(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &address) != OK) fail("lock");
    memcpy(address, &i, sizeof(i));
    buffer->unlock();

    IGraphicBufferProducer::QueueBufferInput input;
    input.timestamp = frameTimeNs(i);
    input.fence = fenceFor(i);
    IGraphicBufferProducer::QueueBufferOutput output;
    if (producer->queueBuffer(slot, input, &output) != OK) fail("queueBuffer " + std::to_string(i));
}

void queueFrames(const sp<H2BGraphicBufferProducer>& producer, uint32_t first, uint32_t count) {
    connect(producer);
    for (uint32_t i = first; i < first + count; ++i) queueFrame(producer, i);
    if (producer->disconnect(NATIVE_WINDOW_API_CAMERA) != OK) fail("disconnect");
}

int stream(const std::string& instance, uint32_t warmup, uint32_t count) {
    sp<H2BGraphicBufferProducer> producer = new H2BGraphicBufferProducer(fetchProducer(instance));
    // One buffer in the client's hands: every dequeue waits for the host's pace.
    if (producer->setMaxDequeuedBufferCount(1) != OK) fail("setMaxDequeuedBufferCount");
    queueFrames(producer, 0, warmup);
    printCounts("baseline");
    waitForLine();
    queueFrames(producer, warmup, count);
    printCounts("final");
    waitForLine();
    return 0;
}

int fence(const std::string& instance) {
    sp<H2BGraphicBufferProducer> producer = new H2BGraphicBufferProducer(fetchProducer(instance));
    if (producer->setMaxDequeuedBufferCount(1) != OK) fail("setMaxDequeuedBufferCount");
    connect(producer);
    queueFrame(producer, 1);
    printf("queued\n");
    fflush(stdout);
    waitForLine();
    // The queue's only slot with a buffer, freed with the fence the host returned.
    int slot = -1;
    sp<Fence> releaseFence;
    if (producer->dequeueBuffer(&slot, &releaseFence, 0, 0, 0, 0) < 0) fail("dequeueBuffer");
    struct stat st {};
    if (releaseFence == nullptr || !releaseFence->isValid() ||
        fstat(releaseFence->get(), &st) != 0) {
        st.st_ino = 0;
    }
    printf("fence %llu\n", static_cast<unsigned long long>(st.st_ino));
    fflush(stdout);
    waitForLine();
    return 0;
}

void report(const char* name, status_t status) {
    printf("%s %d\n", name, status);
    fflush(stdout);
}

// Each call breaks the protocol; the statuses go to the test, which knows what to expect.
int protocol(const std::string& instance) {
    sp<HProducer> hidl = fetchProducer(instance);
    sp<H2BGraphicBufferProducer> producer = new H2BGraphicBufferProducer(hidl);
    IGraphicBufferProducer::QueueBufferInput input;
    IGraphicBufferProducer::QueueBufferOutput output;
    int slot = -1;
    sp<Fence> fence;

    report("queue-before-connect", producer->queueBuffer(0, input, &output));
    connect(producer);
    report("connect-twice", producer->connect(nullptr, NATIVE_WINDOW_API_CAMERA, false, &output));
    report("queue-bad-slot", producer->queueBuffer(99, input, &output));
    report("queue-negative-slot", producer->queueBuffer(-1, input, &output));
    report("queue-not-dequeued", producer->queueBuffer(0, input, &output));
    report("cancel-not-dequeued", producer->cancelBuffer(2, Fence::NO_FENCE));

    HProducer::Status hidlStatus = OK;
    hidl->requestBuffer(64, [&](HProducer::Status s, const auto&) { hidlStatus = s; });
    report("request-bad-slot", hidlStatus);

    if (producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0) < 0) fail("dequeueBuffer");
    report("queue-without-request", producer->queueBuffer(slot, input, &output));
    sp<GraphicBuffer> buffer = bufferOf(producer, slot);

    // A fence of two descriptors, and a dataspace that is none, straight on the HIDL producer.
    // A frame goes one-way there and nothing answers: the queue's refusal shows in the frames
    // that reach the component, and in the slot it gives back, as a cancel would.
    auto sentUnanswered = [&](const HProducer::QueueBufferInput& input) {
        bool answered = false;
        const bool sent = hidl->queueBuffer(slot, input, [&](HProducer::Status, const auto&) {
                                  answered = true;
                              }).isOk();
        return sent && !answered ? OK : ::android::UNKNOWN_ERROR;
    };
    HProducer::QueueBufferInput bad;
    bad.fence = hidl_handle({dup(STDOUT_FILENO), dup(STDOUT_FILENO)}, {});
    report("queue-two-fd-fence", sentUnanswered(bad));
    bad = HProducer::QueueBufferInput();
    bad.dataSpace = -1;
    report("queue-bad-dataspace", sentUnanswered(bad));
    report("cancel-two-fd-fence",
           hidl->cancelBuffer(slot, hidl_handle({dup(STDOUT_FILENO), dup(STDOUT_FILENO)}, {})));
    report("disconnect-bad-mode",
           hidl->disconnect(NATIVE_WINDOW_API_CAMERA, static_cast<HProducer::DisconnectMode>(7)));

    // The producer allows one slot dequeued at a time: this one is free only if the queue gave
    // back the slot of the refused frames.
    const status_t dequeued = producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0);
    report("dequeue-after-refused-frames", dequeued < 0 ? dequeued : OK);
    if (dequeued < 0) {
        printf("done\n");
        fflush(stdout);
        return 0;
    }
    buffer = bufferOf(producer, slot);

    input.timestamp = frameTimeNs(0);
    report("queue-first", producer->queueBuffer(slot, input, &output));
    report("queue-twice", producer->queueBuffer(slot, input, &output));
    report("disconnect-other-api", producer->disconnect(NATIVE_WINDOW_API_CPU));
    report("disconnect", producer->disconnect(NATIVE_WINDOW_API_CAMERA));
    report("queue-after-disconnect", producer->queueBuffer(slot, input, &output));
    report("dequeue-after-disconnect", producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0));

    // The queue still serves a well-behaved producer.
    connect(producer);
    if (producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0) < 0) fail("dequeueBuffer");
    buffer = bufferOf(producer, slot);
    input.timestamp = frameTimeNs(1);
    report("good", producer->queueBuffer(slot, input, &output));
    producer->disconnect(NATIVE_WINDOW_API_CAMERA);
    printf("done\n");
    fflush(stdout);
    return 0;
}

// What an Android surface hands its producer: a listener it never needs to hear from here.
class QuietListener : public ::android::IProducerListener {
public:
    void onBufferReleased() override {}
};

class QuietHidlListener
    : public ::android::hardware::graphics::bufferqueue::V1_0::IProducerListener {
public:
    ::android::hardware::Return<void> onBufferReleased() override { return {}; }
    ::android::hardware::Return<bool> needsReleaseNotify() override { return false; }
};

// Connects as an Android surface does, with a listener: on the HIDL producer with a listener
// object of this process, then through the native producer; queues frame 0 each time.
int listener(const std::string& instance) {
    sp<HProducer> hidl = fetchProducer(instance);
    HProducer::Status connected = ::android::UNKNOWN_ERROR;
    hidl->connect(new QuietHidlListener(), NATIVE_WINDOW_API_CAMERA, false,
                  [&](HProducer::Status status, const auto&) { connected = status; });
    report("hidl-connect", connected);
    report("hidl-disconnect",
           hidl->disconnect(NATIVE_WINDOW_API_CAMERA, HProducer::DisconnectMode::API));

    sp<H2BGraphicBufferProducer> producer = new H2BGraphicBufferProducer(hidl);
    IGraphicBufferProducer::QueueBufferOutput output;
    report("connect",
           producer->connect(new QuietListener(), NATIVE_WINDOW_API_CAMERA, false, &output));
    queueFrame(producer, 0);
    report("disconnect", producer->disconnect(NATIVE_WINDOW_API_CAMERA));
    printf("done\n");
    fflush(stdout);
    return 0;
}

// A client that is not the queue's owner tries to make every dequeue wait for good, then fills
// the queue of a consumer that takes no more frames and dequeues twice more; prints
// "timeout STATUS" and "dequeue STATUS MS" for each.
int stall(const std::string& instance, uint32_t frames) {
    sp<HProducer> hidl = fetchProducer(instance);
    report("timeout", hidl->setDequeueTimeout(-1).withDefault(::android::UNKNOWN_ERROR));
    sp<H2BGraphicBufferProducer> producer = new H2BGraphicBufferProducer(hidl);
    connect(producer);
    for (uint32_t i = 0; i < frames; ++i) queueFrame(producer, i);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int slot = -1;
        sp<Fence> fence;
        const auto start = std::chrono::steady_clock::now();
        const status_t status = producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        printf("dequeue %d %lld\n", status, static_cast<long long>(ms));
        fflush(stdout);
    }
    printf("done\n");
    fflush(stdout);
    waitForLine();
    return 0;
}

// Queues frames on a slot it never dequeued, one-way and as fast as the socket takes them,
// then waits for the queue to have seen them all (a call with a reply comes after them).
int flood(const std::string& instance, uint32_t frames) {
    sp<HProducer> hidl = fetchProducer(instance);
    sp<H2BGraphicBufferProducer> producer = new H2BGraphicBufferProducer(hidl);
    connect(producer);
    HProducer::QueueBufferInput input;
    for (uint32_t i = 0; i < frames; ++i) {
        if (!hidl->queueBuffer(0, input, [](HProducer::Status, const auto&) {}).isOk()) {
            fail("queueBuffer");
        }
    }
    int value = 0;
    producer->query(NATIVE_WINDOW_WIDTH, &value);
    printf("done\n");
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stream" && argc == 5) {
        return stream(argv[2], static_cast<uint32_t>(std::stoul(argv[3])),
                      static_cast<uint32_t>(std::stoul(argv[4])));
    }
    if (mode == "fence" && argc == 3) return fence(argv[2]);
    if (mode == "protocol" && argc == 3) return protocol(argv[2]);
    if (mode == "listener" && argc == 3) return listener(argv[2]);
    if (mode == "flood" && argc == 4) {
        return flood(argv[2], static_cast<uint32_t>(std::stoul(argv[3])));
    }
    if (mode == "stall" && argc == 4) {
        return stall(argv[2], static_cast<uint32_t>(std::stoul(argv[3])));
    }
    fprintf(stderr,
            "usage: producer_test_client stream INSTANCE WARMUP COUNT | fence INSTANCE | "
            "protocol INSTANCE | listener INSTANCE | stall INSTANCE FRAMES | flood INSTANCE "
            "FRAMES\n");
    return 2;
}
