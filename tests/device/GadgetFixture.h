#pragma once

// A UVC node object on an emulated gadget node whose function is described by a temporary
// configfs tree, with a recording listener, the control values and, once opened, a poll thread.

#include <linux/usb/ch9.h>
#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/UsbHost.h>

#include "ConfigfsTree.h"
#include "DeviceTestSupport.h"
#include "UvcV4l2Ctrl.h"

namespace uvctest {

constexpr std::chrono::milliseconds kHostTimeout{5000};

using uvcemu::HostKind;
using uvcemu::makeHost;

// The node with the steps no driver delivers within reach.
class TestableNode : public android::UvcV4l2Ctrl {
public:
    using UvcV4l2Ctrl::answerRequest;
    using UvcV4l2Ctrl::handleData;
    using UvcV4l2Ctrl::UvcV4l2Ctrl;
};

class GadgetFixture {
public:
    explicit GadgetFixture(const FunctionSpec& spec, const uvcemu::UvcNodeOptions& options = {});
    ~GadgetFixture();  // closes the node on its poll thread, then removes the emulated node

    // open() and the poll thread; then the host plugs the cable.
    void openAndPoll(bool dequeueBuffers = true);
    // Runs on the poll thread once it has finished what it was doing.
    void onPollThread(const std::function<void()>& work) { poll->run(work); }
    // Waits (at most a few seconds, against hangs) until `done` holds after a listener call,
    // then until the poll thread has finished that pass.
    void waitFor(const std::function<bool()>& done);

    // A class request to interface `interface` (1 streaming, 0 control) as the host sends it.
    uvcemu::ControlReply request(uint8_t code, uint8_t selector, uint16_t wLength,
                                 const std::vector<uint8_t>& data = {}, uint16_t interface = 1);
    // SET_CUR on the probe or commit control with its data stage.
    uvcemu::LinkStatus setControl(uint8_t selector, uint8_t format, uint8_t frame,
                                  uint32_t interval, uint16_t size = 34);
    // Commit of format/frame/interval, then the streaming alternate setting: the node streams.
    void commitAndStream(uint8_t format, uint8_t frame, uint32_t interval = kInterval30fps);
    void stopStreaming();

    // The node's format as the driver holds it.
    v4l2_pix_format nodeFormat() const;
    uvcemu::NodeCounters counters() const;

    TempDir dir;
    ConfigfsTree tree;
    const std::string nodePath;
    std::shared_ptr<uvcemu::GadgetLink> link;
    RecordingNodeListener listener;
    android::UvcControls controls;  // the node's control values, as the controller keeps them
    std::unique_ptr<TestableNode> node;
    std::unique_ptr<PollThread> poll;

private:
    std::mutex mWaitLock;
    std::condition_variable mWaitCondition;
};

// The probe/commit bytes a host sends: bmHint 1, the three choices, zeros elsewhere.
std::vector<uint8_t> probeBytes(uint8_t format, uint8_t frame, uint32_t interval, size_t size = 34);
// The little-endian 32-bit field at `offset` of a reply; throws when the reply is shorter.
uint32_t le32At(const std::vector<uint8_t>& bytes, size_t offset);

// Whether a frame's buffer is locked for CPU access; leaves the lock count as it was.
bool isLocked(const android::sp<android::GraphicBuffer>& buffer);

}  // namespace uvctest
