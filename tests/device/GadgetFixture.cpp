/*
 * Sets up a UVC node object on an emulated gadget device and drives it from the host's side. A
 * request goes through the link to the emulated node, the poll thread hands the event to the node
 * object, and the resulting listener call wakes waitFor. openAndPoll() has to come before the
 * requests and waits, because it creates the poll thread that serves them. Teardown runs in the
 * opposite order: close, stop the thread, destroy the node object, remove the emulated node.
 */
#include "GadgetFixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstring>

#include <endian/LittleEndian.h>

#include "KernelCalls.h"

using android::UvcPaths;
using uvcemu::EmulatedKernel;

namespace uvctest {

GadgetFixture::GadgetFixture(const FunctionSpec& spec, const uvcemu::UvcNodeOptions& options)
    : tree(spec), nodePath(dir.file("video0")) {
    link = EmulatedKernel::instance().addUvcGadgetNode(nodePath, options);
    EXPECT_NE(link, nullptr);
    UvcPaths paths;
    paths.functionDir = tree.functionDir();
    paths.devDir = dir.path();
    node = std::make_unique<TestableNode>(nodePath.c_str(), paths);
    node->listener = &listener;
    node->controls = &controls;
    listener.onAnyCall = [this] {
        // Notifying under the lock keeps a call from slipping in between waitFor's test of its
        // condition and its sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> guard(mWaitLock);
        mWaitCondition.notify_all();
    };
    // These counters are static, shared by the node objects of the process, so each fixture starts
    // them from zero.
    android::UvcV4l2Ctrl::streamErrorCount = 0;
    android::UvcV4l2Ctrl::cancelledErrorCount = 0;
}

GadgetFixture::~GadgetFixture() {
    if (poll) {
        // One close() undoes one open(), so it repeats until the count is zero.
        poll->run([this] {
            while (uvctest::openCountOf(*node) > 0) node->close();
        });
        // Joins the thread before the node goes, as the loop holds a reference to it.
        poll.reset();
    }
    node.reset();
    EmulatedKernel::instance().removeNode(nodePath);
}

void GadgetFixture::openAndPoll(bool dequeueBuffers) {
    // Opened before the thread exists, so nothing else is inside the node. The host connects last,
    // when the loop is there to handle the event.
    ASSERT_EQ(node->open(), 0);
    poll = std::make_unique<PollThread>(*node, dequeueBuffers);
    ASSERT_EQ(link->connect(kHostTimeout), uvcemu::LinkStatus::Ok);
}

void GadgetFixture::waitFor(const std::function<bool()>& done) {
    {
        std::unique_lock<std::mutex> lock(mWaitLock);
        // `done` runs with mWaitLock held. It may read the listener's record, because the listener
        // releases its own lock before it calls the hook.
        EXPECT_TRUE(mWaitCondition.wait_for(lock, kHostTimeout, done)) << "condition never held";
    }
    // An empty task runs at the start of a later pass, so its return means the pass that made the
    // listener call is over. It is queued outside mWaitLock, which a listener call may need to
    // finish.
    poll->run([] {});
}

uvcemu::ControlReply GadgetFixture::request(uint8_t code, uint8_t selector, uint16_t wLength,
                                            const std::vector<uint8_t>& data, uint16_t interface) {
    usb_ctrlrequest setup{};
    // Bit 7 of the code gives the direction: 0x86 reads from the device, 0x01 writes to it.
    setup.bRequestType =
            USB_TYPE_CLASS | USB_RECIP_INTERFACE | (code & 0x80 ? USB_DIR_IN : USB_DIR_OUT);
    setup.bRequest = code;
    // The selector sits in the high byte: 2 becomes 0x0200.
    setup.wValue = static_cast<uint16_t>(selector << 8);
    setup.wIndex = interface;
    setup.wLength = wLength;
    return link->controlRequest(setup, data, kHostTimeout);
}

uvcemu::LinkStatus GadgetFixture::setControl(uint8_t selector, uint8_t format, uint8_t frame,
                                             uint32_t interval, uint16_t size) {
    uvcemu::LinkStatus status =
            request(0x01, selector, size, probeBytes(format, frame, interval, size)).status;
    // Events are handled in order: once a later request is answered, so is the data stage.
    request(0x86, selector, 1);
    return status;
}

void GadgetFixture::commitAndStream(uint8_t format, uint8_t frame, uint32_t interval) {
    // Counted before the switch, so starts from earlier streams do not satisfy the wait.
    const int startsBefore = listener.starts();
    ASSERT_EQ(setControl(1, format, frame, interval), uvcemu::LinkStatus::Ok);
    ASSERT_EQ(setControl(2, format, frame, interval), uvcemu::LinkStatus::Ok);
    ASSERT_EQ(link->setInterface(link->describe().streamingInterface, 1, kHostTimeout),
              uvcemu::LinkStatus::Ok);
    waitFor([&] { return listener.starts() == startsBefore + 1; });
    ASSERT_TRUE(node->streaming);
}

void GadgetFixture::stopStreaming() {
    const int stopsBefore = listener.stops();
    ASSERT_EQ(link->setInterface(link->describe().streamingInterface, 0, kHostTimeout),
              uvcemu::LinkStatus::Ok);
    waitFor([&] { return listener.stops() == stopsBefore + 1; });
}

v4l2_pix_format GadgetFixture::nodeFormat() const {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // Asks through a second descriptor, so the answer is the driver's state and not what the node
    // object remembers.
    const int fd = android::kernel::open(nodePath.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(android::kernel::ioctl(fd, VIDIOC_G_FMT, &format), 0);
    android::kernel::close(fd);
    return format.fmt.pix;
}

uvcemu::NodeCounters GadgetFixture::counters() const {
    return EmulatedKernel::instance().counters(nodePath);
}

std::vector<uint8_t> probeBytes(uint8_t format, uint8_t frame, uint32_t interval, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    bytes[0] = 1;
    bytes[2] = format;
    bytes[3] = frame;
    // Needs at least 8 bytes. Interval 333333 is 0x00051615, stored as 15 16 05 00 in bytes 4 to
    // 7.
    uvcbridge::writeLe32(&bytes[4], interval);
    return bytes;
}

uint32_t le32At(const std::vector<uint8_t>& bytes, size_t offset) {
    bytes.at(offset + 3);  // a short reply fails the test rather than reading past it
    return uvcbridge::readLe32(&bytes[offset]);
}

bool isLocked(const android::sp<android::GraphicBuffer>& buffer) {
    // A successful unlock is the proof that a lock was held, and it is taken back below. A failed
    // one changed nothing.
    if (buffer->unlock() != android::OK) return false;
    void* address = nullptr;
    buffer->lock(android::GraphicBuffer::USAGE_SW_READ_OFTEN, &address);
    return true;
}

}  // namespace uvctest
