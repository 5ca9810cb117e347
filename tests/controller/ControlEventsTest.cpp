// The camera's controls through the controller: the camera client's report in slot 4, and the
// host's SET_CUR reaching slot 3 as a one-way event from the controller's own thread.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <uvcemu/UsbHost.h>

#include "ControllerFixture.h"

namespace uvctest {
namespace {

const std::string kReport =
        "{\"camera-controls\":[{\"control\":\"brightness\",\"min\":0,\"max\":255,\"step\":1,"
        "\"value\":128},{\"control\":\"auto-exposure-mode\",\"min\":0,\"max\":3,\"value\":8}]}";

std::string setControlEvent(const std::string& name, int value) {
    return "{\"event\":\"set-control\",\"control\":\"" + name +
           "\",\"value\":" + std::to_string(value) + "}";
}

std::vector<std::string> textsTo(const std::vector<FakeDesktop::Sent>& sent, int slot) {
    std::vector<std::string> texts;
    for (const FakeDesktop::Sent& s : sent) {
        if (s.slot == slot) texts.push_back(s.text);
    }
    return texts;
}

class ControlEventsTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startController();
        mHost = std::make_unique<uvcemu::LinuxHost>(mLink, mFunction);
        ASSERT_TRUE(mHost->enumerate().ok());
    }

    int32_t brightness() {
        int32_t value = 0;
        EXPECT_TRUE(mHost->getControl("brightness", uvcemu::kGetCur, &value).ok());
        return value;
    }

    std::unique_ptr<uvcemu::UsbHost> mHost;
};

TEST_F(ControlEventsTest, TheCamerasReportIsCheckedAndAnswered) {
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
            {"{\"camera-controls\":[]}", "OK_WEBCAM_HAL"},
            {"{\"camera-controls\":{}}", "camera-controls is not a list"},
            {"{\"camera-controls\":[{\"control\":\"gain\",\"max\":1,\"value\":0}]}",
             "invalid control 0"},
            {"{\"camera-controls\":[{\"control\":\"gain\",\"min\":0,\"max\":1,\"value\":0,"
             "\"step\":0.5}]}",
             "invalid control 0"},
            {"{\"camera-controls\":[{\"control\":\"gain\",\"min\":3,\"max\":1,\"value\":2}]}",
             "control \"gain\" has no range"},
            // A member of higher precedence wins.
            {"{\"stream-suspend\":false,\"camera-controls\":7}", "OK_WEBCAM_HAL"},
    };
    for (const Case& c : cases) EXPECT_EQ(command(c.command), c.reply) << c.command;
    ASSERT_EQ(command(kReport), "OK_WEBCAM_HAL");
    // The host reads the camera's value, mapped onto its own range.
    EXPECT_EQ(brightness(), 0);
}

TEST_F(ControlEventsTest, TheHostsValueReachesSlot3InTheCamerasRange) {
    ASSERT_EQ(command(kReport), "OK_WEBCAM_HAL");
    ASSERT_TRUE(mHost->setControl("brightness", 64).ok());
    ASSERT_TRUE(mHost->setControl("auto-exposure-mode", 1).ok());
    // Contrast is not on the camera: it keeps the daemon's value and goes nowhere.
    ASSERT_TRUE(eventually([&] { return textsTo(mDesktop->waitForSent(0), 3).size() >= 2; }));
    EXPECT_EQ(textsTo(mDesktop->waitForSent(0), 3),
              (std::vector<std::string>{setControlEvent("brightness", 255),
                                        setControlEvent("auto-exposure-mode", 1)}));

    // A camera that reports again (a restarted client) gets the host's values it lacks.
    ASSERT_EQ(command(kReport), "OK_WEBCAM_HAL");
    ASSERT_TRUE(eventually([&] { return textsTo(mDesktop->waitForSent(0), 3).size() >= 4; }));
    const std::vector<std::string> texts = textsTo(mDesktop->waitForSent(0), 3);
    EXPECT_EQ(texts[2], setControlEvent("brightness", 255));
    EXPECT_EQ(texts[3], setControlEvent("auto-exposure-mode", 1));
    EXPECT_EQ(brightness(), 64);
}

// Slot 3 holds the first event for as long as the test likes: the host is answered meanwhile,
// and of the values set during the hold only the newest follows.
TEST_F(ControlEventsTest, ASlowCameraNeitherBlocksTheHostNorQueuesEveryValue) {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, release = false;
    mDesktop->onSent = [&](int slot, const std::string& text) {
        if (slot != 3 || text.find("set-control") == std::string::npos) return;
        std::unique_lock<std::mutex> guard(lock);
        if (held) return;
        held = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    };
    ASSERT_EQ(command(kReport), "OK_WEBCAM_HAL");
    ASSERT_TRUE(mHost->setControl("brightness", -64).ok());
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, kWait, [&] { return held; }));
    }
    for (int value = -63; value <= 64; ++value) {
        const uvcemu::HostResult result = mHost->setControl("brightness", value);
        ASSERT_TRUE(result.ok()) << result.failure;
    }
    EXPECT_EQ(brightness(), 64);
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return textsTo(mDesktop->waitForSent(0), 3).size() >= 2; }));
    mHandler->stop();  // nothing else may follow
    EXPECT_EQ(textsTo(mDesktop->waitForSent(0), 3),
              (std::vector<std::string>{setControlEvent("brightness", 0),
                                        setControlEvent("brightness", 255)}));
}

}  // namespace
}  // namespace uvctest
