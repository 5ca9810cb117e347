// The simulation's uevents reach the daemon's hot-plug monitor as the kernel's would: a node the
// emulated gadget announces is opened, one it removes is closed.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <uvcemu/EmulatedKernel.h>

#include "HotPlugCtrl.h"
#include "TempDir.h"
#include "UeventBus.h"

namespace {

using android::HotPlugCtrl;
using android::PollableDev;
using uvcemu::EmulatedKernel;

// Keeps the callbacks in arrival order as text, so one comparison checks which ran, with what
// argument and in what sequence.
class RecordingListener : public HotPlugCtrl::EventListener {
public:
    int32_t onUvcV4l2Added(const char* devPath) override {
        calls.push_back(std::string("added ") + devPath);
        return 0;
    }
    int32_t onV4l2Removed(const char* devName) override {
        calls.push_back(std::string("removed ") + devName);
        return 0;
    }
    int32_t onUsbDisconnected() override {
        calls.push_back("disconnected");
        return 0;
    }
    std::vector<std::string> calls;
};

class UeventTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown(), so mMonitor
    // may be null there; reset() accepts that.
    void SetUp() override {
        ASSERT_FALSE(mDir.path().empty());
        mPaths.devDir = mDir.file("dev");
        mPaths.sysfsVideo4linux = mDir.file("sys");
        std::filesystem::create_directories(mPaths.devDir);
        std::filesystem::create_directories(mPaths.sysfsVideo4linux);
        mMonitor = std::make_unique<HotPlugCtrl>(&mListener, mPaths);
        ASSERT_EQ(0, mMonitor->open());
    }
    void TearDown() override {
        mMonitor.reset();
        // Both names are removed whichever test ran, because the emulated kernel is one instance
        // shared by the tests and would carry a node over.
        for (const char* name : {"/video0", "/video1"}) {
            EmulatedKernel::instance().removeNode(mPaths.devDir + name);
        }
    }

    // Broadcasts one message and lets the monitor handle it.
    void announce(const std::string& action, const std::string& devName) {
        // The message is handled on the calling thread, so the listener's record is complete when
        // this returns. It relies on SetUp() having opened the monitor before the broadcast.
        uvcsim::UeventBus::instance().broadcast(uvcsim::videoNodeUevent(action, devName));
        ASSERT_EQ(0, mMonitor->handlePendingData(PollableDev::PENDING_READ));
    }

    uvctest::TempDir mDir{"uvc-sim-uevent-"};
    android::UvcPaths mPaths;
    RecordingListener mListener;
    // Declared last and so destroyed first: the monitor was given a pointer to mListener, which
    // has to outlive it.
    std::unique_ptr<HotPlugCtrl> mMonitor;
};

TEST_F(UeventTest, AnnouncedGadgetNodeIsAddedAndRemoved) {
    // The node has to exist before it is announced. The two events differ in their argument:
    // adding reports the full path under devDir, removing only the bare name.
    ASSERT_NE(nullptr, EmulatedKernel::instance().addUvcGadgetNode(mPaths.devDir + "/video0"));
    announce("add", "video0");
    EmulatedKernel::instance().removeNode(mPaths.devDir + "/video0");
    announce("remove", "video0");
    EXPECT_EQ((std::vector<std::string>{"added " + mPaths.devDir + "/video0", "removed video0"}),
              mListener.calls);
}

TEST_F(UeventTest, AnnouncedNodeOfAnotherDriverIsNotTaken) {
    ASSERT_TRUE(EmulatedKernel::instance().addOtherNode(mPaths.devDir + "/video1", "vivid"));
    announce("add", "video1");
    EXPECT_TRUE(mListener.calls.empty());
}

}  // namespace
