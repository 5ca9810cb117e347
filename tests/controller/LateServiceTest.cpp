// The controller before and after it holds the service. Its own program: a service registered in
// a process stays registered, so every run needs a process where none is yet.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <uvcemu/UsbHost.h>

#include "ControllerFixture.h"
#include "LogCapture.h"

namespace uvctest {
namespace {

using ::android::hardware::hidl_string;

// The controller's attempts to send an event without the service.
size_t unsentEvents(const LogCapture& log) {
    const std::vector<std::string> lines = log.messages("UVC-GadgetHandler");
    return static_cast<size_t>(
            std::count(lines.begin(), lines.end(), "setCommandTo: Service not available"));
}

constexpr const char* kCreateSurface =
        "{\"create-surface\":{\"width\":640,\"height\":480,\"consumer-usage\":3,"
        "\"v4l2-format\":\"NV12\",\"fps\":30}}";

// The service appears after the controller's start-up attempts. Until it is held nobody can fetch
// a producer from slot 4, so "create-surface" is refused; once it is held, a command that arrives
// the moment the callback is registered publishes its producer.
TEST_F(ControllerFixture, SurfaceIsPublishedOnlyWithTheService) {
    LogCapture log;
    startController();
    uvcemu::LinuxHost host(mLink, mFunction);
    startStreaming(host, 1, 1, 333333);
    EXPECT_EQ("no service", command(kCreateSurface));
    // The stop's event is the last attempt without the service: stream-start and webcam-start
    // before it.
    ASSERT_TRUE(host.stop().ok());
    ASSERT_TRUE(eventually([&] { return unsentEvents(log) == 3; }));

    std::string reply = "<no reply>";
    mDesktop->onRegistered = [&](int slot, const android::sp<FakeDesktop::Callback>& callback) {
        if (slot != 4) return;
        callback->onCommand(kCreateSurface, [&](const hidl_string& r) { reply = r; });
    };
    registerService();
    // The stream-start event connects, registering the callback on the way; slot 3 does not
    // answer, so slot 1 is told too.
    ASSERT_TRUE(host.start().ok());
    ASSERT_EQ(2u, mDesktop->waitForSent(2).size());
    EXPECT_EQ(std::vector<int>{4}, mDesktop->registrations());
    EXPECT_EQ("", reply);
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{4, true}}), mDesktop->surfaceChanges());
}

}  // namespace
}  // namespace uvctest
