// The emulated kernel seen from a gadget program: every call goes through android::kernel, the
// way the device layer makes it, and the host side is driven through the node's GadgetLink.

#include <errno.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <uvcemu/EmulatedKernel.h>

#include "GadgetProgram.h"
#include "KernelCalls.h"
#include "TempDir.h"

namespace uvcemu {
namespace test {
namespace {

namespace kernel = android::kernel;

// For a request to an interface, the low byte of wIndex names the interface and the high byte the
// entity within it, or 0 for the interface itself.
constexpr uint8_t kClassIn = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
constexpr uint8_t kClassOut = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE;

usb_ctrlrequest request(uint8_t type, uint8_t code, uint16_t value, uint16_t index,
                        uint16_t length) {
    usb_ctrlrequest setup{};
    setup.bRequestType = type;
    setup.bRequest = code;
    setup.wValue = value;
    setup.wIndex = index;
    setup.wLength = length;
    return setup;
}

// A GET_CUR or SET_CUR of the probe control on the streaming interface (1).
usb_ctrlrequest probeRequest(bool in, uint16_t length) {
    // The control selector sits in the high byte of wValue, so 0x0100 is selector 1, the probe
    // control.
    return request(in ? kClassIn : kClassOut, in ? 0x81 : 0x01, 0x0100, 1, length);
}

// Gives 1, 2, 3 and so on, so a byte that was lost, shifted or left at zero shows up in a
// comparison. Values wrap after 255, which the sizes used here (64 at most) do not reach.
std::vector<uint8_t> counting(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    return bytes;
}

// The result refers into the event, so dequeuing into the same event again changes what it shows.
const uvc_event& payloadOf(const v4l2_event& event) {
    return *reinterpret_cast<const uvc_event*>(event.u.data);
}

class EmulatedKernelTest : public ::testing::Test {
protected:
    // Adds the node here and not in a constructor, so that a derived fixture can alter mOptions
    // first and a failed ASSERT keeps the test body from running.
    void SetUp() override {
        ASSERT_FALSE(mDir.path().empty());
        mPath = mDir.file("video0");
        mLink = EmulatedKernel::instance().addUvcGadgetNode(mPath, mOptions);
        ASSERT_TRUE(mLink);
    }

    // The result is ignored because a test may have removed the node already.
    void TearDown() override { EmulatedKernel::instance().removeNode(mPath); }

    NodeCounters counters() const { return EmulatedKernel::instance().counters(mPath); }

    // The program subscribes, the host plugs in, and the CONNECT event is taken.
    void connect(const NodeFd& node) {
        // Subscribing comes first because the host finds no gadget until SETUP is subscribed.
        // Taking CONNECT leaves the queue empty, so the next event a test reads is one it caused.
        // A failed ASSERT ends this helper but not the calling test.
        ASSERT_EQ(0, node.subscribeAll());
        ASSERT_EQ(LinkStatus::Ok, mLink->connect(kHangGuard));
        ASSERT_EQ(UVC_EVENT_CONNECT, node.nextEvent());
    }

    // Runs the request on a second thread, since it blocks until the program under test responds
    // from this one. The lambda copies setup and data, which may be temporaries of the caller.
    // Keep the returned future: one made by std::async waits in its destructor, so dropping it
    // would block before the program could respond.
    std::future<ControlReply> hostRequest(const usb_ctrlrequest& setup,
                                          const std::vector<uint8_t>& data = {},
                                          std::chrono::milliseconds timeout = kHangGuard) {
        return std::async(std::launch::async,
                          [=] { return mLink->controlRequest(setup, data, timeout); });
    }

    // On its own thread for the same reason: selecting the streaming setting blocks until the
    // program switches the stream on.
    std::future<LinkStatus> hostSetInterface(uint8_t interface, uint8_t alt) {
        return std::async(std::launch::async,
                          [=] { return mLink->setInterface(interface, alt, kHangGuard); });
    }

    // Connected, a 640x480 YUYV format set and four buffers allocated.
    void prepareBuffers(const NodeFd& node) {
        // The format has to be set before the request for buffers, as it decides their size, here
        // 614400 bytes.
        connect(node);
        ASSERT_EQ(0, node.setFormat(V4L2_PIX_FMT_YUYV, 640, 480));
        ASSERT_EQ(4, node.requestBuffers(4));
    }

    // The host selects the streaming setting and the program switches the stream on.
    void startStreaming(const NodeFd& node) {
        // The order matters: the host's request raises STREAMON, the program's streamOn completes
        // the request, and only then is the result collected. Calling get() before streamOn would
        // wait for an answer that this same thread has yet to give.
        auto selected = hostSetInterface(1, 1);
        ASSERT_EQ(UVC_EVENT_STREAMON, node.nextEvent());
        ASSERT_EQ(0, node.streamOn());
        ASSERT_EQ(LinkStatus::Ok, selected.get());
    }

    // Read by SetUp when it adds the node, so a change has to be made before that.
    UvcNodeOptions mOptions;
    uvctest::TempDir mDir{"uvcemu-"};
    std::string mPath;
    // The host's end of the cable: tests plug in, send requests and take frames through it while
    // NodeFd plays the gadget program.
    std::shared_ptr<GadgetLink> mLink;
};

TEST_F(EmulatedKernelTest, NodesAnswerQueryCapWithTheirDriver) {
    const std::string otherPath = mDir.file("video1");
    ASSERT_TRUE(EmulatedKernel::instance().addOtherNode(otherPath, "vivid"));
    struct Case {
        std::string path;
        const char* driver;
        uint32_t deviceCaps;
    } cases[] = {
            {mPath, "g_uvc", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING},
            {otherPath, "vivid", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        struct stat st {};
        ASSERT_EQ(0, kernel::stat(c.path.c_str(), &st));
        // An emulated path has to look like a character device, although no such device exists in
        // the temporary directory.
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        NodeFd node(c.path, O_RDWR);
        ASSERT_GE(node.get(), 0);
        v4l2_capability cap{};
        ASSERT_EQ(0, node.call(VIDIOC_QUERYCAP, &cap));
        EXPECT_STREQ(c.driver, reinterpret_cast<const char*>(cap.driver));
        EXPECT_EQ(c.deviceCaps, cap.device_caps);
        // device_caps describes this node; capabilities repeats it and adds V4L2_CAP_DEVICE_CAPS,
        // the flag that tells a program device_caps is filled in.
        EXPECT_EQ(c.deviceCaps | V4L2_CAP_DEVICE_CAPS, cap.capabilities);
    }
    // TearDown removes only mPath, so the second node has to be removed here.
    EXPECT_TRUE(EmulatedKernel::instance().removeNode(otherPath));
}

// The same kernel calls on a path that was never added reach the real kernel: a regular file is
// seen as such, and a video ioctl on it fails with ENOTTY.
TEST_F(EmulatedKernelTest, RealPathsAndDescriptorsPassThrough) {
    const std::string file = mDir.file("plain");
    ASSERT_TRUE(std::ofstream(file) << "x");
    struct stat st {};
    ASSERT_EQ(0, kernel::stat(file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const int fd = kernel::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(EmulatedKernel::instance().isEmulated(fd));
    v4l2_capability cap{};
    EXPECT_EQ(-1, kernel::ioctl(fd, VIDIOC_QUERYCAP, &cap));
    EXPECT_EQ(ENOTTY, errno);
    EXPECT_EQ(0, kernel::close(fd));
    EXPECT_EQ(-1, kernel::open(mDir.file("missing").c_str(), O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(EmulatedKernelTest, HostSeesGadgetOnlyAfterSetupSubscription) {
    NodeFd node(mPath);
    // An open descriptor alone does not put the gadget on the bus, so the host's wait runs out.
    EXPECT_EQ(LinkStatus::NoDevice, mLink->connect(kShortTimeout));
    ASSERT_EQ(0, node.subscribe(UVC_EVENT_CONNECT));
    ASSERT_EQ(0, node.subscribe(UVC_EVENT_DATA));
    // CONNECT and DATA subscriptions change nothing; SETUP is the one that counts.
    EXPECT_EQ(LinkStatus::NoDevice, mLink->connect(kShortTimeout));
    EXPECT_EQ(LinkStatus::NoDevice,
              mLink->controlRequest(probeRequest(true, 34), {}, kShortTimeout).status);

    // A host already waiting sees the gadget as soon as the program subscribes.
    auto connected = std::async(std::launch::async, [&] { return mLink->connect(kHangGuard); });
    // It does not matter whether the host's thread is waiting by now or starts later: both orders
    // end in Ok.
    ASSERT_EQ(0, node.subscribe(UVC_EVENT_SETUP));
    EXPECT_EQ(LinkStatus::Ok, connected.get());
    v4l2_event event{};
    ASSERT_EQ(UVC_EVENT_CONNECT, node.nextEvent(&event));
    // The CONNECT event carries the bus speed in its payload, which is high speed with the default
    // options.
    EXPECT_EQ(USB_SPEED_HIGH, payloadOf(event).speed);
}

TEST_F(EmulatedKernelTest, OnlyOneProgramMaySubscribeToSetup) {
    // Held by pointer so that the test can close this program halfway through while the second
    // stays open.
    auto first = std::make_unique<NodeFd>(mPath);
    NodeFd second(mPath);
    ASSERT_EQ(0, first->subscribe(UVC_EVENT_SETUP));
    EXPECT_EQ(-EBUSY, second.subscribe(UVC_EVENT_SETUP));
    // Even the program that holds SETUP is refused a second subscription to it.
    EXPECT_EQ(-EBUSY, first->subscribe(UVC_EVENT_SETUP));
    // Other gadget events are not exclusive, so the second program may have this one while the
    // first holds SETUP.
    EXPECT_EQ(0, second.subscribe(UVC_EVENT_STREAMON));
    EXPECT_EQ(-EINVAL, second.subscribe(UVC_EVENT_LAST + 1));
    EXPECT_EQ(-EINVAL, second.subscribe(V4L2_EVENT_EOS));
    EXPECT_EQ(2, counters().openDescriptors);

    // Closing the descriptor gives up its claim to SETUP, and the second program can then take
    // over and be seen by the host.
    first.reset();
    EXPECT_EQ(1, counters().openDescriptors);
    EXPECT_EQ(0, second.subscribe(UVC_EVENT_SETUP));
    EXPECT_EQ(LinkStatus::Ok, mLink->connect(kHangGuard));
}

TEST_F(EmulatedKernelTest, EventsDequeueInOrderThenEnoent) {
    NodeFd node(mPath);
    ASSERT_EQ(0, node.subscribeAll());
    v4l2_event event{};
    EXPECT_EQ(-ENOENT, node.dequeueEvent(&event));

    ASSERT_EQ(LinkStatus::Ok, mLink->connect(kHangGuard));
    auto reply = hostRequest(probeRequest(true, 34));
    // CONNECT is already queued, so this returns whether or not the request has arrived yet.
    ASSERT_TRUE(node.waitForEvent());
    ASSERT_EQ(0, node.dequeueEvent(&event));
    EXPECT_EQ(UVC_EVENT_CONNECT, event.type);
    // The pending count is left unchecked here, because it depends on whether the host's thread
    // has queued its SETUP by now.
    EXPECT_EQ(0u, event.sequence);
    // The SETUP may still be on its way from the host's thread.
    ASSERT_EQ(UVC_EVENT_SETUP, node.nextEvent(&event));
    // Sequence numbers run across event types: CONNECT had 0, so SETUP has 1.
    EXPECT_EQ(1u, event.sequence);
    EXPECT_EQ(0u, event.pending);
    EXPECT_EQ(-ENOENT, node.dequeueEvent(&event));
    // Without a response the host's thread would sit in its request until the time-out.
    ASSERT_EQ(0, node.respond(34, counting(34)));
    EXPECT_EQ(LinkStatus::Ok, reply.get().status);
}

TEST_F(EmulatedKernelTest, FloodOfEventsKeepsTheNewestTwoOfEachType) {
    NodeFd node(mPath);
    ASSERT_EQ(0, node.subscribeAll());
    // Three cycles raise six events, numbered 0 to 5: CONNECT gets 0, 2 and 4, DISCONNECT 1, 3 and
    // 5. With room for two of a type, the third CONNECT pushes out 0 and the third DISCONNECT
    // pushes out 1.
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(LinkStatus::Ok, mLink->connect(kHangGuard));
        mLink->disconnect();
    }
    const std::pair<uint32_t, uint32_t> expected[] = {{UVC_EVENT_CONNECT, 2},
                                                      {UVC_EVENT_DISCONNECT, 3},
                                                      {UVC_EVENT_CONNECT, 4},
                                                      {UVC_EVENT_DISCONNECT, 5}};
    // The first number read is 2, so a program can tell from the gap that events were lost. What
    // remains is still in the order it was raised.
    for (const auto& [type, sequence] : expected) {
        v4l2_event event{};
        ASSERT_EQ(0, node.dequeueEvent(&event));
        EXPECT_EQ(type, event.type);
        EXPECT_EQ(sequence, event.sequence);
    }
    v4l2_event event{};
    EXPECT_EQ(-ENOENT, node.dequeueEvent(&event));
}

// How the program's response shapes what the host receives and what comes back as DATA.
TEST_F(EmulatedKernelTest, ResponsesStallCutAndArmTheDataStage) {
    // Lengths follow the smallest limit. A GET returns the least of wLength, the response length
    // and the 60 bytes a response can hold, so 26 asked and 34 offered gives 26. A SET delivers
    // the least of what the host sent, what the program armed and 60, so 48 sent with 34 armed
    // gives 34. A negative response length stalls the request in both directions.
    struct Case {
        const char* name;
        bool in;
        uint16_t wLength;
        int32_t responseLength;
        size_t hostSends;
        LinkStatus status;
        size_t replyBytes;  // device-to-host
        int dataEvent;      // host-to-device: DATA length, -1 for no DATA event
    } cases[] = {
            {"GET answered in full", true, 34, 34, 0, LinkStatus::Ok, 34, -1},
            {"GET reply cut to wLength", true, 26, 34, 0, LinkStatus::Ok, 26, -1},
            {"GET short reply", true, 34, 10, 0, LinkStatus::Ok, 10, -1},
            {"GET reply cut to the response buffer", true, 64, 64, 0, LinkStatus::Ok, 60, -1},
            {"GET stalled", true, 34, -EL2HLT, 0, LinkStatus::Stall, 0, -1},
            {"SET data stage as armed", false, 34, 34, 34, LinkStatus::Ok, 0, 34},
            {"SET short data stage", false, 34, 34, 20, LinkStatus::Ok, 0, 20},
            {"SET armed shorter than sent", false, 48, 34, 48, LinkStatus::Ok, 0, 34},
            {"SET of 64 bytes", false, 64, 64, 64, LinkStatus::Ok, 0, 60},
            {"SET stalled", false, 34, -EL2HLT, 34, LinkStatus::Stall, 0, -1},
    };
    NodeFd node(mPath);
    // One connection serves the whole table, so a case has to leave the queue empty for the next
    // one.
    connect(node);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> sent = counting(c.hostSends);
        auto reply = hostRequest(probeRequest(c.in, c.wLength), sent);
        v4l2_event event{};
        ASSERT_EQ(UVC_EVENT_SETUP, node.nextEvent(&event));
        EXPECT_EQ(c.wLength, payloadOf(event).req.wLength);
        // The buffer is full in all cases; responseLength alone tells the kernel how much of it
        // counts, or that the request is to stall.
        ASSERT_EQ(0, node.respond(c.responseLength, counting(60)));

        // Collecting the reply first settles the exchange: by now a DATA event is either queued or
        // will not come, so the dequeues below need no wait.
        const ControlReply answer = reply.get();
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.replyBytes, answer.data.size());
        // Holds trivially for a stalled or host-to-device request, whose reply has no bytes.
        EXPECT_TRUE(std::equal(answer.data.begin(), answer.data.end(), counting(60).begin()));
        if (c.dataEvent < 0) {
            EXPECT_EQ(-ENOENT, node.dequeueEvent(&event));
            continue;
        }
        ASSERT_EQ(0, node.dequeueEvent(&event));
        ASSERT_EQ(UVC_EVENT_DATA, event.type);
        const uvc_request_data& data = payloadOf(event).data;
        // Fatal on purpose: the length bounds the memcmp that follows.
        ASSERT_EQ(c.dataEvent, data.length);
        EXPECT_EQ(0, memcmp(sent.data(), data.data, data.length));
    }
}

TEST_F(EmulatedKernelTest, KernelStallsWhatTheProgramNeverSees) {
    struct Case {
        const char* name;
        usb_ctrlrequest setup;
    } cases[] = {
            {"standard request",
             request(USB_DIR_IN | USB_RECIP_INTERFACE, USB_REQ_GET_STATUS, 0, 1, 2)},
            {"vendor request",
             request(USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_INTERFACE, 0x81, 0x0100, 1, 34)},
            {"class request to the device",
             request(USB_DIR_IN | USB_TYPE_CLASS, 0x81, 0x0100, 0, 34)},
            {"interface of no function", request(kClassIn, 0x81, 0x0100, 7, 34)},
            {"endpoint of no function",
             request(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_ENDPOINT, 0x81, 0, 0x85, 2)},
            {"longer than 64 bytes", request(kClassIn, 0x81, 0x0100, 1, 65)},
    };
    NodeFd node(mPath);
    connect(node);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made on this thread, without a helper, because the kernel answers by itself. A request
        // that did reach the program would find nobody to respond and end in Timeout instead of
        // Stall.
        EXPECT_EQ(LinkStatus::Stall, mLink->controlRequest(c.setup, {}, kHangGuard).status);
        v4l2_event event{};
        // The program must not even learn of the request: a stall together with a queued SETUP
        // would be wrong.
        EXPECT_EQ(-ENOENT, node.dequeueEvent(&event));
    }
}

// Puts the video function at interfaces 2 and 3, as if another function came before it in the
// gadget.
class RenumberedInterfacesTest : public EmulatedKernelTest {
protected:
    void SetUp() override {
        mOptions.usb.controlInterface = 2;
        mOptions.usb.streamingInterface = 3;
        // Comes last, since the base SetUp creates the node from the options set above.
        EmulatedKernelTest::SetUp();
    }
};

// The kernel rewrites the low byte of wIndex to the function's own numbering and keeps the entity
// in the high byte: 0x0003 becomes 0x0001, and 0x0202 becomes 0x0200. A request to the video
// endpoint, 0x0081, arrives with index 0.
TEST_F(RenumberedInterfacesTest, ProgramSeesInterfaceZeroOrOne) {
    struct Case {
        const char* name;
        usb_ctrlrequest setup;
        uint16_t seenIndex;
    } cases[] = {
            {"streaming interface", request(kClassIn, 0x81, 0x0100, 0x0003, 34), 0x0001},
            {"processing unit on the control interface", request(kClassIn, 0x86, 0x0200, 0x0202, 1),
             0x0200},
            {"video endpoint",
             request(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_ENDPOINT, 0x81, 0, 0x0081, 2), 0x0000},
    };
    NodeFd node(mPath);
    connect(node);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = hostRequest(c.setup);
        v4l2_event event{};
        ASSERT_EQ(UVC_EVENT_SETUP, node.nextEvent(&event));
        EXPECT_EQ(c.seenIndex, payloadOf(event).req.wIndex);
        EXPECT_EQ(c.setup.bRequest, payloadOf(event).req.bRequest);
        // The answer is of no interest here; stalling ends the host's wait with the least effort.
        ASSERT_EQ(0, node.respond(-EL2HLT));
        EXPECT_EQ(LinkStatus::Stall, reply.get().status);
    }
    // Interface 1 is the number the program sees, not one the host may use: on the bus this
    // function has 2 and 3, so the request stalls before reaching the program.
    EXPECT_EQ(LinkStatus::Stall,
              mLink->controlRequest(request(kClassIn, 0x81, 0x0100, 1, 34), {}, kHangGuard).status);
}

TEST_F(EmulatedKernelTest, UnansweredRequestTimesOutAndALateResponseIsDropped) {
    NodeFd node(mPath);
    connect(node);
    // Runs on this thread because no response is wanted; the short time-out keeps the test quick.
    EXPECT_EQ(LinkStatus::Timeout,
              mLink->controlRequest(probeRequest(true, 34), {}, kShortTimeout).status);
    // The SETUP stays queued after the host has given up, so a slow program can still read it and
    // respond.
    ASSERT_EQ(UVC_EVENT_SETUP, node.nextEvent());
    // The program is told nothing of its lateness: the call succeeds, and only the stray counter
    // shows that the response went nowhere.
    EXPECT_EQ(0, node.respond(34, counting(34)));
    EXPECT_EQ(1, counters().strayResponses);

    // The next request is answered by its own response.
    auto reply = hostRequest(probeRequest(true, 34));
    ASSERT_EQ(UVC_EVENT_SETUP, node.nextEvent());
    // Bytes that differ from the late response, so a reply left over from the first request would
    // be noticed.
    ASSERT_EQ(0, node.respond(2, {7, 8}));
    EXPECT_EQ((std::vector<uint8_t>{7, 8}), reply.get().data);
}

TEST_F(EmulatedKernelTest, StreamingSettingCompletesOnlyWithStreamOn) {
    NodeFd node(mPath);
    prepareBuffers(node);
    auto selected = hostSetInterface(1, 1);
    ASSERT_EQ(UVC_EVENT_STREAMON, node.nextEvent());
    // The program has taken the event but not switched the stream on, so the host must still be
    // waiting. A wait of zero seconds merely looks at the state.
    EXPECT_EQ(std::future_status::timeout, selected.wait_for(std::chrono::seconds(0)));
    ASSERT_EQ(0, node.streamOn());
    EXPECT_EQ(LinkStatus::Ok, selected.get());

    // Nothing has to respond to these calls, so they can run on this thread. Had this one raised a
    // second STREAMON, the read of STREAMOFF below would find it first.
    EXPECT_EQ(LinkStatus::Ok, mLink->setInterface(1, 1, kHangGuard));  // already streaming
    EXPECT_EQ(LinkStatus::Ok, mLink->setInterface(1, 0, kHangGuard));
    EXPECT_EQ(UVC_EVENT_STREAMOFF, node.nextEvent());
    EXPECT_EQ(LinkStatus::Ok, mLink->setInterface(1, 0, kHangGuard));  // not streaming: no event
    v4l2_event event{};
    EXPECT_EQ(-ENOENT, node.dequeueEvent(&event));

    // The streaming interface has settings 0 and 1, the control interface has only 0, and
    // interface 5 belongs to no function.
    EXPECT_EQ(LinkStatus::Stall, mLink->setInterface(1, 2, kHangGuard));
    EXPECT_EQ(LinkStatus::Stall, mLink->setInterface(0, 1, kHangGuard));
    EXPECT_EQ(LinkStatus::Stall, mLink->setInterface(5, 0, kHangGuard));
}

TEST_F(EmulatedKernelTest, StreamingSettingTimesOutWithoutStreamOn) {
    NodeFd node(mPath);
    prepareBuffers(node);
    // Blocks this thread for the short time-out while nobody switches the stream on; the STREAMON
    // event is still queued afterwards.
    EXPECT_EQ(LinkStatus::Timeout, mLink->setInterface(1, 1, kShortTimeout));
    EXPECT_EQ(UVC_EVENT_STREAMON, node.nextEvent());
    // The ioctl takes a pointer to the buffer type. The wrong type is refused and leaves the
    // stream off.
    int capture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(-EINVAL, node.call(VIDIOC_STREAMON, &capture));
    // A late stream on still starts the stream; the host's request is long gone.
    EXPECT_EQ(0, node.streamOn());
    // Queuing alone would also succeed on a stopped stream; it is the host taking the frame that
    // proves the stream runs.
    ASSERT_EQ(0, node.queueBuffer(0, 10));
    EXPECT_EQ(LinkStatus::Ok, mLink->takeFrame(kHangGuard).status);
}

// YUYV uses 2 bytes a pixel, so a line is 640 * 2 = 1280 bytes. NV12 averages 12 bits a pixel,
// giving 640 * 12 / 8 = 960 a line and 460800 in all. MJPEG has no fixed size, so its line length
// is 0 and the program's own sizeimage is kept.
TEST_F(EmulatedKernelTest, SetFormatComputesSizeimageAsTheDriver) {
    struct Case {
        const char* name;
        uint32_t fourcc;
        uint32_t sizeimageIn;
        int result;
        uint32_t bytesperline;
        uint32_t sizeimage;
    } cases[] = {
            {"YUYV", V4L2_PIX_FMT_YUYV, 0, 0, 1280, 640 * 480 * 2},
            {"NV12", V4L2_PIX_FMT_NV12, 0, 0, 960, 640 * 480 * 3 / 2},
            {"MJPEG keeps the given size", V4L2_PIX_FMT_MJPEG, 123456, 0, 0, 123456},
            {"unknown code", V4L2_PIX_FMT_H264, 0, -EINVAL, 0, 0},
    };
    NodeFd node(mPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        format.fmt.pix.width = 640;
        format.fmt.pix.height = 480;
        format.fmt.pix.pixelformat = c.fourcc;
        format.fmt.pix.sizeimage = c.sizeimageIn;
        ASSERT_EQ(c.result, node.call(VIDIOC_S_FMT, &format));
        // A refused format has no computed sizes to compare and is not read back.
        if (c.result) continue;
        EXPECT_EQ(c.bytesperline, format.fmt.pix.bytesperline);
        EXPECT_EQ(c.sizeimage, format.fmt.pix.sizeimage);
        // Reading into a fresh struct shows that the driver stored the format and did not merely
        // fill in the caller's copy.
        v4l2_format read{};
        read.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        ASSERT_EQ(0, node.call(VIDIOC_G_FMT, &read));
        EXPECT_EQ(c.fourcc, read.fmt.pix.pixelformat);
        EXPECT_EQ(c.sizeimage, read.fmt.pix.sizeimage);
    }
    v4l2_format capture{};
    capture.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(-EINVAL, node.call(VIDIOC_G_FMT, &capture));
    EXPECT_EQ(-EINVAL, node.call(VIDIOC_S_FMT, &capture));
    // An MJPEG format with no size cannot have buffers.
    ASSERT_EQ(0, node.setFormat(V4L2_PIX_FMT_MJPEG, 640, 480, 0));
    EXPECT_EQ(-EINVAL, node.requestBuffers(4));
}

TEST_F(EmulatedKernelTest, BufferRequestsAndMappings) {
    NodeFd node(mPath);
    ASSERT_EQ(0, node.setFormat(V4L2_PIX_FMT_YUYV, 640, 480));
    EXPECT_EQ(-EINVAL, node.requestBuffers(4, V4L2_MEMORY_MMAP, V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(-EINVAL, node.requestBuffers(4, V4L2_MEMORY_USERPTR));
    // A request for too many is cut to 32 and still succeeds, so a caller has to use the returned
    // count.
    EXPECT_EQ(32, node.requestBuffers(40));
    // Replaces the 32 buffers with 4, which is why index 4 is out of range just below.
    ASSERT_EQ(4, node.requestBuffers(4));

    v4l2_buffer buffer{};
    EXPECT_EQ(-EINVAL, node.queryBuffer(4, &buffer));
    ASSERT_EQ(0, node.queryBuffer(1, &buffer));
    EXPECT_EQ(640u * 480 * 2, buffer.length);
    // mmap accepts only page-aligned offsets, so the one that names a buffer has to be a multiple
    // of the page size.
    EXPECT_EQ(0u, buffer.m.offset % sysconf(_SC_PAGESIZE));
    EXPECT_NE(0u, buffer.m.offset);
    // Kept apart from buffer, which later queries fill again.
    const uint32_t offset = buffer.m.offset;

    // Each row departs in one point from the mapping that succeeds further down. The first offset
    // lies one page inside buffer 1, so it shows that only a buffer's exact start is accepted. The
    // 614400 bytes are 150 pages of 4096, so two more pages cannot pass as rounding.
    struct Refusal {
        const char* name;
        size_t length;
        int prot;
        int flags;
        off_t offset;
    } refusals[] = {
            {"offset of no buffer", buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED,
             off_t(offset) + 4096},
            {"private mapping", buffer.length, PROT_READ | PROT_WRITE, MAP_PRIVATE, offset},
            {"read-only mapping", buffer.length, PROT_READ, MAP_SHARED, offset},
            {"longer than the buffer", buffer.length + 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
             offset},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(MAP_FAILED,
                  kernel::mmap(nullptr, r.length, r.prot, r.flags, node.get(), r.offset));
        EXPECT_EQ(EINVAL, errno);
    }

    void* mapped = kernel::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                node.get(), offset);
    ASSERT_NE(MAP_FAILED, mapped);
    EXPECT_EQ(1, counters().liveMappings);
    ASSERT_EQ(0, node.queryBuffer(1, &buffer));
    EXPECT_TRUE(buffer.flags & V4L2_BUF_FLAG_MAPPED);
    // A live mapping pins the whole set: the buffers can be neither freed nor replaced until
    // munmap, even though just one of the four is mapped.
    EXPECT_EQ(-EBUSY, node.requestBuffers(0));
    EXPECT_EQ(-EBUSY, node.requestBuffers(2));
    ASSERT_EQ(0, kernel::munmap(mapped, buffer.length));
    EXPECT_EQ(0, counters().liveMappings);
    EXPECT_EQ(0, node.requestBuffers(0));
    // With no buffers left, even index 0 is out of range.
    EXPECT_EQ(-EINVAL, node.queryBuffer(0, &buffer));
    EXPECT_EQ(-EINVAL, node.streamOn());  // no buffers
}

TEST_F(EmulatedKernelTest, QueueAndDequeueErrorCodes) {
    NodeFd node(mPath);
    prepareBuffers(node);
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer.memory = V4L2_MEMORY_MMAP;
    // Each row spoils a single field of a request that would otherwise be accepted; the last is
    // one byte over the 614400 a buffer holds.
    struct Case {
        const char* name;
        uint32_t index;
        uint32_t type;
        uint32_t memory;
        uint32_t bytesused;
    } refused[] = {
            {"index past the buffers", 4, V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_MEMORY_MMAP, 0},
            {"capture type", 0, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_MMAP, 0},
            {"user pointer memory", 0, V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_MEMORY_USERPTR, 0},
            {"payload beyond the buffer", 0, V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_MEMORY_MMAP,
             640 * 480 * 2 + 1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        v4l2_buffer request{};
        request.index = c.index;
        request.type = c.type;
        request.memory = c.memory;
        request.bytesused = c.bytesused;
        EXPECT_EQ(-EINVAL, node.call(VIDIOC_QBUF, &request));
    }
    // EINVAL says that the stream is off. Once it is on, the same call gives EAGAIN, meaning that
    // a buffer may come later.
    EXPECT_EQ(-EINVAL, node.dequeueBuffer(&buffer));  // not streaming

    // Buffers may be queued before the stream starts; this one waits for the host.
    ASSERT_EQ(0, node.queueBuffer(0, 100));
    EXPECT_EQ(-EINVAL, node.queueBuffer(0, 100));  // already queued
    EXPECT_EQ(1, counters().buffersQueued);
    ASSERT_EQ(0, node.queryBuffer(0, &buffer));
    EXPECT_TRUE(buffer.flags & V4L2_BUF_FLAG_QUEUED);

    startStreaming(node);
    // The buffer queued earlier has not been taken by the host, so there is nothing to hand back
    // yet.
    EXPECT_EQ(-EAGAIN, node.dequeueBuffer(&buffer));
    // While the stream runs the buffers cannot be freed, even though none of them is mapped in
    // this test.
    EXPECT_EQ(-EBUSY, node.requestBuffers(0));
    // An ioctl the driver does not implement gives ENOTTY, which sets it apart from a bad
    // argument.
    EXPECT_EQ(-ENOTTY, node.call(VIDIOC_ENUMINPUT, &buffer));

    // Stream off returns the queued buffer to the program, dequeued.
    ASSERT_EQ(0, node.streamOff());
    ASSERT_EQ(0, node.queryBuffer(0, &buffer));
    EXPECT_FALSE(buffer.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE));
    EXPECT_EQ(0, counters().buffersQueued);
    EXPECT_EQ(-EINVAL, node.dequeueBuffer(&buffer));
    // A buffer returned by stream off can be queued again at once, with no new request for
    // buffers.
    EXPECT_EQ(0, node.queueBuffer(0, 100));
}

TEST_F(EmulatedKernelTest, QueuedFramesReachTheHostAndComeBackDone) {
    NodeFd node(mPath);
    prepareBuffers(node);
    MappedBuffers buffers(node, 4);
    ASSERT_TRUE(buffers.ok());
    startStreaming(node);

    // Queued as 2 then 0, so that a kernel going by index and not by queue order would fail. The
    // fill bytes, 0x42 and 0x40, tell the two frames apart at the host.
    for (uint32_t index : {2u, 0u}) {
        memset(buffers.data(index), 0x40 + index, 100);
        v4l2_buffer request{};
        request.index = index;
        request.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        request.memory = V4L2_MEMORY_MMAP;
        request.bytesused = 100;
        // The index goes into the microseconds, so the check after the dequeue shows that the
        // timestamp travels with its own buffer.
        request.timestamp = {7, long(index)};
        ASSERT_EQ(0, node.call(VIDIOC_QBUF, &request));
    }
    EXPECT_EQ(2, counters().buffersQueued);

    for (uint32_t expected : {2u, 0u}) {
        // The host taking a frame is what finishes the buffer; until then the program has nothing
        // to dequeue.
        const LinkFrame frame = mLink->takeFrame(kHangGuard);
        ASSERT_EQ(LinkStatus::Ok, frame.status);
        EXPECT_EQ(std::vector<uint8_t>(100, 0x40 + expected), frame.bytes);
        ASSERT_TRUE(node.waitForWritable());
        v4l2_buffer done{};
        ASSERT_EQ(0, node.dequeueBuffer(&done));
        EXPECT_EQ(expected, done.index);
        // Host and program have to agree on the frame's number.
        EXPECT_EQ(frame.sequence, done.sequence);
        // The mask leaves out unrelated flags such as the mapped one; what remains says finished,
        // and without an error.
        EXPECT_EQ(V4L2_BUF_FLAG_DONE, done.flags & (V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_ERROR));
        EXPECT_EQ(long(expected), done.timestamp.tv_usec);
    }
    v4l2_buffer none{};
    EXPECT_EQ(-EAGAIN, node.dequeueBuffer(&none));
    // Both frames are used up and no buffer is queued, so the host waits in vain.
    EXPECT_EQ(LinkStatus::Timeout, mLink->takeFrame(kShortTimeout).status);

    // A payload of 0 is taken as the whole buffer.
    ASSERT_EQ(0, node.queueBuffer(1, 0));
    EXPECT_EQ(640u * 480 * 2, mLink->takeFrame(kHangGuard).bytes.size());
}

TEST_F(EmulatedKernelTest, SelectMixesRealAndEmulatedDescriptors) {
    NodeFd node(mPath);
    connect(node);
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    // select wants the highest descriptor plus one, whichever of the two that is.
    const int nfds = std::max({node.get(), pipeFds[0]}) + 1;
    // select overwrites the sets with its result, so they are filled afresh for each call. The
    // node is put in all three to show which of them reports it.
    auto selectNow = [&](fd_set* read, fd_set* write, fd_set* except, timeval* timeout) {
        FD_ZERO(read);
        FD_ZERO(write);
        FD_ZERO(except);
        FD_SET(pipeFds[0], read);
        FD_SET(node.get(), read);
        FD_SET(node.get(), write);
        FD_SET(node.get(), except);
        return kernel::select(nfds, read, write, except, timeout);
    };
    fd_set read, write, except;
    timeval zero{};
    // A node without events or finished buffers is ready in none of the sets, and the zero
    // time-out makes the call return at once.
    EXPECT_EQ(0, selectNow(&read, &write, &except, &zero));

    ASSERT_EQ(1, ::write(pipeFds[1], "x", 1));
    ASSERT_EQ(1, selectNow(&read, &write, &except, &zero));
    EXPECT_TRUE(FD_ISSET(pipeFds[0], &read));
    EXPECT_FALSE(FD_ISSET(node.get(), &read));
    char byte;
    // Takes the byte out again; otherwise the blocking select below would return for the pipe and
    // not for the node.
    ASSERT_EQ(1, ::read(pipeFds[0], &byte, 1));

    // A request from the host's thread wakes a select that blocks with no time-out.
    auto reply = hostRequest(probeRequest(true, 34));
    // Blocks unless the event wakes it. Events are reported as exceptions, so neither the read nor
    // the write set may name the node.
    ASSERT_EQ(1, selectNow(&read, &write, &except, nullptr));
    EXPECT_TRUE(FD_ISSET(node.get(), &except));
    EXPECT_FALSE(FD_ISSET(node.get(), &read));
    EXPECT_FALSE(FD_ISSET(node.get(), &write));
    v4l2_event event{};
    ASSERT_EQ(0, node.dequeueEvent(&event));
    ASSERT_EQ(0, node.respond(-EL2HLT));
    EXPECT_EQ(LinkStatus::Stall, reply.get().status);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// As the kernel's poll: a select that watches the node for exceptions alone is not woken when a
// buffer is done, only by an event; one that watches for writability sees the buffer.
TEST_F(EmulatedKernelTest, SelectIsWokenOnlyByWhatItWatches) {
    NodeFd node(mPath);
    prepareBuffers(node);
    MappedBuffers buffers(node, 4);
    ASSERT_TRUE(buffers.ok());
    startStreaming(node);
    // Returns the number of ready bits, so a node found writable but without an event counts as 1.
    auto selectNow = [&](bool watchWritable) {
        fd_set write, except;
        FD_ZERO(&write);
        FD_ZERO(&except);
        if (watchWritable) FD_SET(node.get(), &write);
        FD_SET(node.get(), &except);
        timeval zero{};
        return kernel::select(node.get() + 1, nullptr, &write, &except, &zero);
    };
    // Whether the descriptor's wake-up comes within `timeoutMs`, without taking it.
    auto woken = [&](int timeoutMs) {
        pollfd wake{node.get(), POLLIN, 0};
        return ::poll(&wake, 1, timeoutMs) == 1;
    };

    // Has to come before the buffer finishes: this select watches exceptions alone, and the
    // wake-ups below are judged by that.
    ASSERT_EQ(0, selectNow(false));
    ASSERT_EQ(0, node.queueBuffer(0, 100));
    ASSERT_EQ(LinkStatus::Ok, mLink->takeFrame(kHangGuard).status);
    EXPECT_EQ(1, counters().buffersDone);
    // A zero wait is enough, since the host has already taken the frame and the buffer is counted
    // as done.
    EXPECT_FALSE(woken(0));

    auto reply = hostRequest(probeRequest(true, 34));
    // Allows up to five seconds because the request comes from another thread; the poll ends as
    // soon as the wake-up arrives.
    EXPECT_TRUE(woken(5000));
    v4l2_event event{};
    ASSERT_EQ(0, node.dequeueEvent(&event));
    ASSERT_EQ(0, node.respond(-EL2HLT));
    EXPECT_EQ(LinkStatus::Stall, reply.get().status);

    // The finished buffer was never dequeued, so a select that does watch for writability still
    // finds it.
    EXPECT_EQ(1, selectNow(true));
}

TEST_F(EmulatedKernelTest, DisconnectFailsQueuedBuffersUntilStreamOff) {
    NodeFd node(mPath);
    prepareBuffers(node);
    startStreaming(node);
    ASSERT_EQ(0, node.queueBuffer(0, 100));
    ASSERT_EQ(0, node.queueBuffer(1, 100));
    auto pending = hostRequest(probeRequest(true, 34));
    // Takes the SETUP so that DISCONNECT is the next event, while leaving the host's request open
    // when the cable is pulled.
    ASSERT_EQ(UVC_EVENT_SETUP, node.nextEvent());

    mLink->disconnect();
    // Unplugging ends the open request straight away with NoDevice, so the host does not wait for
    // its time-out.
    EXPECT_EQ(LinkStatus::NoDevice, pending.get().status);
    EXPECT_EQ(UVC_EVENT_DISCONNECT, node.nextEvent());
    // Queued buffers are handed back in queue order with both flags set, so the program gets them
    // all back though no host took them.
    for (uint32_t expected : {0u, 1u}) {
        v4l2_buffer buffer{};
        ASSERT_TRUE(node.waitForWritable());
        ASSERT_EQ(0, node.dequeueBuffer(&buffer));
        EXPECT_EQ(expected, buffer.index);
        EXPECT_EQ(V4L2_BUF_FLAG_ERROR | V4L2_BUF_FLAG_DONE,
                  buffer.flags & (V4L2_BUF_FLAG_ERROR | V4L2_BUF_FLAG_DONE));
    }
    // The queue stays shut after a disconnect until the program switches the stream off; the same
    // call succeeds two steps later.
    EXPECT_EQ(-ENODEV, node.queueBuffer(0, 100));
    EXPECT_EQ(LinkStatus::NoDevice, mLink->takeFrame(kShortTimeout).status);
    ASSERT_EQ(0, node.streamOff());
    EXPECT_EQ(0, node.queueBuffer(0, 100));

    // Plugged in again, the host sees a fresh connection.
    ASSERT_EQ(LinkStatus::Ok, mLink->connect(kHangGuard));
    EXPECT_EQ(UVC_EVENT_CONNECT, node.nextEvent());
}

TEST_F(EmulatedKernelTest, RemovedNodeFailsWithEnodevButKeepsMappings) {
    auto node = std::make_unique<NodeFd>(mPath);
    prepareBuffers(*node);
    // Maps one buffer, which has to outlive the node.
    MappedBuffers buffers(*node, 1);
    ASSERT_TRUE(buffers.ok());

    ASSERT_TRUE(EmulatedKernel::instance().removeNode(mPath));
    struct stat st {};
    EXPECT_EQ(-1, kernel::stat(mPath.c_str(), &st));
    EXPECT_EQ(-1, kernel::open(mPath.c_str(), O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    v4l2_capability cap{};
    // The descriptor is still open but has no device behind it, hence ENODEV; the path is gone
    // altogether, so opening it gave ENOENT.
    EXPECT_EQ(-ENODEV, node->call(VIDIOC_QUERYCAP, &cap));
    v4l2_event event{};
    EXPECT_EQ(-ENODEV, node->dequeueEvent(&event));
    EXPECT_EQ(LinkStatus::NoDevice, mLink->connect(kShortTimeout));

    fd_set read, write, except;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&except);
    FD_SET(node->get(), &read);
    FD_SET(node->get(), &write);
    FD_SET(node->get(), &except);
    // There is no time-out, so this would hang if removal did not make the node ready. The result
    // is 2 because it counts in the write and exception sets but not in the read set.
    ASSERT_EQ(2, kernel::select(node->get() + 1, &read, &write, &except, nullptr));
    EXPECT_TRUE(FD_ISSET(node->get(), &write));
    EXPECT_TRUE(FD_ISSET(node->get(), &except));

    // The memory belongs to the mapping and stays usable until it is unmapped, whatever has become
    // of the node.
    buffers.data(0)[0] = 1;  // still mapped
    buffers.unmapAll();
    node.reset();
    // Asks for totals because the node is no longer there to be asked by path. The zeros show that
    // unmapping and closing are still accounted for after the removal.
    EXPECT_EQ(0, EmulatedKernel::instance().totals().openDescriptors);
    EXPECT_EQ(0, EmulatedKernel::instance().totals().liveMappings);
}

TEST_F(EmulatedKernelTest, ClosingTheProgramTakesTheGadgetOffTheBus) {
    auto program = std::make_unique<NodeFd>(mPath);
    prepareBuffers(*program);
    program.reset();
    // The host was connected a moment ago, yet closing the program is enough to end that, with no
    // disconnect call.
    EXPECT_EQ(LinkStatus::NoDevice,
              mLink->controlRequest(probeRequest(true, 34), {}, kHangGuard).status);

    NodeFd next(mPath);
    v4l2_buffer buffer{};
    EXPECT_EQ(-EINVAL, next.queryBuffer(0, &buffer));  // the buffers went with the program
    // Also shows that the closed program no longer holds SETUP, as the new one could not subscribe
    // otherwise.
    connect(next);
}

}  // namespace
}  // namespace test
}  // namespace uvcemu
