// The camera terminal's and processing unit's controls on the video control interface, as the
// emulated hosts read and set them at UVC 1.1 and 1.5: what each control answers, the values it
// keeps, the requests it stalls and the error code that says why, and a storm of requests that
// the frame path never sees.

#include <linux/usb/video.h>

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uvcemu/UsbHost.h>

#include "GadgetFixture.h"

using testing::IsEmpty;
using uvcemu::ControlValues;
using uvcemu::HostResult;
using uvcemu::LinkStatus;

namespace uvctest {
namespace {

constexpr unsigned kUvc11 = 0x0110;
constexpr unsigned kUvc15 = 0x0150;

// UVC's bRequestErrorCode values.
constexpr uint8_t kNoError = 0x00;
constexpr uint8_t kOutOfRange = 0x04;
constexpr uint8_t kInvalidUnit = 0x05;
constexpr uint8_t kInvalidControl = 0x06;
constexpr uint8_t kInvalidRequest = 0x07;
constexpr uint8_t kInvalidValue = 0x08;

uvcemu::FunctionDescription describe(const GadgetFixture& gadget) {
    uvcemu::FunctionDescription function;
    std::string error;
    EXPECT_TRUE(uvcemu::readFunctionDescription(gadget.tree.functionDir(), &function, &error))
            << error;
    return function;
}

// A gadget whose function advertises `spec`'s controls, and a host that has enumerated it.
struct ControlSession {
    ControlSession(const FunctionSpec& spec, HostKind kind) : gadget(spec) {
        gadget.openAndPoll();
        host = makeHost(kind, gadget.link, describe(gadget));
        const HostResult result = host->enumerate();
        EXPECT_TRUE(result.ok()) << result.failure;
    }

    int32_t get(const std::string& name, uint8_t request = uvcemu::kGetCur) {
        int32_t value = 0;
        const HostResult result = host->getControl(name, request, &value);
        EXPECT_TRUE(result.ok()) << result.failure;
        return value;
    }

    uint8_t errorCode() {
        uint8_t code = 0xFF;
        const HostResult result = host->requestErrorCode(&code);
        EXPECT_TRUE(result.ok()) << result.failure;
        return code;
    }

    GadgetFixture gadget;
    std::unique_ptr<uvcemu::UsbHost> host;
};

struct HostVersion {
    const char* name;
    HostKind host;
    unsigned bcdUVC;
};

class UvcControlTableTest : public testing::TestWithParam<HostVersion> {
protected:
    FunctionSpec function() const {
        FunctionSpec spec = withEveryControl(yuyvFunction());
        spec.bcdUVC = GetParam().bcdUVC;
        return spec;
    }
};

// What a host caches once per enumeration: fixed per control, and the same for every host.
struct Expected {
    const char* name;
    uint8_t info;
    int32_t min, max, res, def;
};

TEST_P(UvcControlTableTest, EveryAdvertisedControlAnswersItsQueries) {
    ControlSession session(function(), GetParam().host);
    const HostResult opened = session.host->openCamera();
    ASSERT_TRUE(opened.ok()) << opened.failure;
    EXPECT_THAT(session.host->controlFailures(), IsEmpty());

    const bool uvc15 = GetParam().bcdUVC == kUvc15;
    const std::vector<Expected> expected = {
            {"brightness", 0x03, -64, 64, 1, 0},
            {"contrast", 0x03, 0, 100, 1, 50},
            {"hue", 0x03, -180, 180, 1, 0},
            {"saturation", 0x03, 0, 100, 1, 50},
            {"sharpness", 0x03, 0, 100, 1, 50},
            {"gamma", 0x03, 1, 500, 1, 100},
            {"white-balance-temperature", 0x03, 2800, 6500, 1, 4600},
            {"backlight-compensation", 0x03, 0, 2, 1, 0},
            {"gain", 0x03, 0, 100, 1, 0},
            {"power-line-frequency", 0x03, 0, 0, 0, 1},
            {"white-balance-temperature-auto", 0x03, 0, 0, 0, 1},
            {"analog-lock-status", 0x01, 0, 0, 0, 0},
            {"auto-exposure-mode", 0x03, 0, 0, 0x09, 8},
            {"exposure-time-absolute", 0x03, 1, 10000, 1, 333},
            {"exposure-time-relative", 0x02, 0, 0, 0, 0},
    };
    std::vector<std::string> read;
    for (const ControlValues& values : session.host->controls())
        read.push_back(values.control->name);
    std::vector<std::string> names;
    for (const Expected& e : expected) names.push_back(e.name);
    // Contrast, Auto exists from UVC 1.5 on: at 1.1 the same bit names nothing.
    if (uvc15) names.push_back("contrast-auto");
    EXPECT_THAT(read, testing::UnorderedElementsAreArray(names));

    for (const ControlValues& values : session.host->controls()) {
        SCOPED_TRACE(values.control->name);
        for (const Expected& e : expected) {
            if (e.name != std::string(values.control->name)) continue;
            EXPECT_EQ(values.info, e.info);
            EXPECT_EQ(values.min, e.min);
            EXPECT_EQ(values.max, e.max);
            EXPECT_EQ(values.res, e.res);
            EXPECT_EQ(values.def, e.def);
            // Nothing is set yet.
            if (values.control->readable) {
                EXPECT_EQ(values.cur, e.def);
            }
        }
    }
    // GET_LEN answers each control's size.
    for (const char* name : {"brightness", "auto-exposure-mode", "exposure-time-absolute"}) {
        EXPECT_EQ(session.get(name, uvcemu::kGetLen), uvcemu::findHostControl(name)->size) << name;
    }
}

struct SetCase {
    const char* name;
    const char* control;
    int32_t sent;
    int32_t read;  // GET_CUR afterwards
    uint8_t errorCode;
};

TEST_P(UvcControlTableTest, SetCurStoresClampsOrRefusesTheValue) {
    const bool uvc15 = GetParam().bcdUVC == kUvc15;
    const SetCase cases[] = {
            {"in range", "brightness", -20, -20, kNoError},
            {"the maximum", "brightness", 64, 64, kNoError},
            {"above the maximum", "brightness", 300, 64, kOutOfRange},
            {"below the minimum", "brightness", -32768, -64, kOutOfRange},
            {"four bytes", "exposure-time-absolute", 5000, 5000, kNoError},
            {"four bytes, too long", "exposure-time-absolute", 100000, 10000, kOutOfRange},
            {"a switch", "white-balance-temperature-auto", 0, 0, kNoError},
            {"a switch past on", "white-balance-temperature-auto", 7, 1, kOutOfRange},
            // Auto (3) is a setting of UVC 1.5 only.
            {"power line auto", "power-line-frequency", 3, uvc15 ? 3 : 2,
             uvc15 ? kNoError : kOutOfRange},
            {"a mode offered", "auto-exposure-mode", 1, 1, kNoError},
            {"a mode not offered", "auto-exposure-mode", 2, 1, kInvalidValue},
            {"two modes at once", "auto-exposure-mode", 9, 1, kInvalidValue},
    };
    ControlSession session(function(), GetParam().host);
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HostResult result = session.host->setControl(c.control, c.sent);
        // The data stage is acknowledged before the daemon sees the value: never a stall.
        ASSERT_TRUE(result.ok()) << result.failure;
        // The code tells of the SET_CUR until the next request to a control.
        EXPECT_EQ(session.errorCode(), c.errorCode);
        EXPECT_EQ(session.get(c.control), c.read);
    }
}

TEST_P(UvcControlTableTest, RelativeExposureStepsTheAbsoluteOne) {
    ControlSession session(function(), GetParam().host);
    ASSERT_TRUE(session.host->setControl("exposure-time-absolute", 100).ok());
    ASSERT_TRUE(session.host->setControl("exposure-time-relative", 1).ok());
    EXPECT_EQ(session.get("exposure-time-absolute"), 101);
    ASSERT_TRUE(session.host->setControl("exposure-time-relative", -1).ok());
    ASSERT_TRUE(session.host->setControl("exposure-time-relative", -1).ok());
    EXPECT_EQ(session.get("exposure-time-absolute"), 99);
    ASSERT_TRUE(session.host->setControl("exposure-time-relative", 0).ok());
    EXPECT_EQ(session.get("exposure-time-absolute"), 99);
    EXPECT_EQ(session.errorCode(), kNoError);
}

struct StallCase {
    const char* name;
    uint8_t request;
    uint8_t entity;
    uint8_t selector;
    uint16_t length;
    uint8_t errorCode;
    unsigned onlyAt = 0;  // a bcdUVC, or 0 for both versions
};

TEST_P(UvcControlTableTest, RefusedRequestsStallAndTheErrorCodeSaysWhy) {
    const StallCase cases[] = {
            {"a unit the function lacks", uvcemu::kGetCur, 9, UVC_PU_BRIGHTNESS_CONTROL, 2,
             kInvalidUnit},
            {"the output terminal", uvcemu::kGetInfo, 3, 1, 1, kInvalidControl},
            {"a selector of no control", uvcemu::kGetInfo, 2, 0x1F, 1, kInvalidControl},
            {"a control the daemon does not know", uvcemu::kGetInfo, 1,
             UVC_CT_FOCUS_ABSOLUTE_CONTROL, 1, kInvalidControl},
            {"the interface's power mode", uvcemu::kGetCur, 0, UVC_VC_VIDEO_POWER_MODE_CONTROL, 1,
             kInvalidControl},
            {"contrast auto before UVC 1.5", uvcemu::kGetCur, 2, 0x13, 1, kInvalidControl, kUvc11},
            {"a short wLength", uvcemu::kGetCur, 2, UVC_PU_BRIGHTNESS_CONTROL, 1, kInvalidRequest},
            {"a long wLength", uvcemu::kGetMax, 1, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, 8,
             kInvalidRequest},
            {"GET_INFO of two bytes", uvcemu::kGetInfo, 2, UVC_PU_BRIGHTNESS_CONTROL, 2,
             kInvalidRequest},
            {"SET_CUR to a read-only control", uvcemu::kSetCur, 2,
             UVC_PU_ANALOG_LOCK_STATUS_CONTROL, 1, kInvalidRequest},
            {"GET_CUR of a write-only control", uvcemu::kGetCur, 1,
             UVC_CT_EXPOSURE_TIME_RELATIVE_CONTROL, 1, kInvalidRequest},
            {"GET_MIN of a choice", uvcemu::kGetMin, 2, UVC_PU_POWER_LINE_FREQUENCY_CONTROL, 1,
             kInvalidRequest},
            {"GET_MAX of a mode", uvcemu::kGetMax, 1, UVC_CT_AE_MODE_CONTROL, 1, kInvalidRequest},
            {"an unknown request", 0x90, 2, UVC_PU_BRIGHTNESS_CONTROL, 2, kInvalidRequest},
            {"SET_CUR of the error code", uvcemu::kSetCur, 0, UVC_VC_REQUEST_ERROR_CODE_CONTROL, 1,
             kInvalidRequest},
    };
    ControlSession session(function(), GetParam().host);
    for (const StallCase& c : cases) {
        if (c.onlyAt != 0 && c.onlyAt != GetParam().bcdUVC) continue;
        SCOPED_TRACE(c.name);
        // A request that succeeds first, so that each code below is the stall's own.
        session.get("brightness");
        ASSERT_EQ(session.errorCode(), kNoError);
        const usb_ctrlrequest setup =
                session.host->controlInterfaceRequest(c.request, c.entity, c.selector, c.length);
        const std::vector<uint8_t> data(c.request == uvcemu::kSetCur ? c.length : 0, 0);
        const HostResult stalled = session.host->expectStall(setup, data);
        EXPECT_TRUE(stalled.ok()) << stalled.failure;
        EXPECT_EQ(session.errorCode(), c.errorCode);
    }
    // Reading the code changes nothing; its GET_INFO says it can only be read.
    EXPECT_EQ(session.errorCode(), kInvalidRequest);
    const usb_ctrlrequest info = session.host->controlInterfaceRequest(
            uvcemu::kGetInfo, 0, UVC_VC_REQUEST_ERROR_CODE_CONTROL, 1);
    EXPECT_EQ(session.host->controlRequest(info).data, std::vector<uint8_t>{0x01});
}

INSTANTIATE_TEST_SUITE_P(HostsAndVersions, UvcControlTableTest,
                         testing::Values(HostVersion{"LinuxUvc11", HostKind::Linux, kUvc11},
                                         HostVersion{"LinuxUvc15", HostKind::Linux, kUvc15},
                                         HostVersion{"WindowsUvc11", HostKind::Windows, kUvc11},
                                         HostVersion{"WindowsUvc15", HostKind::Windows, kUvc15},
                                         HostVersion{"MacUvc15", HostKind::Mac, kUvc15}),
                         [](const testing::TestParamInfo<HostVersion>& info) {
                             return std::string(info.param.name);
                         });

// The function of a 6.1 kernel advertises brightness and auto-exposure mode only: every host finds
// both, and any other control is refused as the descriptors say.
TEST(UvcControlRequestTest, TheKernelsTwoControlsAreAnsweredAndNoOther) {
    for (HostKind kind : {HostKind::Linux, HostKind::Windows, HostKind::Mac}) {
        ControlSession session(yuyvFunction(), kind);
        ASSERT_TRUE(session.host->openCamera().ok());
        EXPECT_THAT(session.host->controlFailures(), IsEmpty());
        ASSERT_EQ(session.host->controls().size(), 2u);

        const uvcemu::HostControl* contrast = uvcemu::findHostControl("contrast");
        const HostResult stalled = session.host->expectStall(
                session.host->controlRequestFor(*contrast, uvcemu::kGetInfo, 1));
        EXPECT_TRUE(stalled.ok()) << stalled.failure;
        EXPECT_EQ(session.errorCode(), kInvalidControl);
    }
}

// Values belong to the daemon, not to the node: they stay across node objects (a host sets them
// once; a node is made anew whenever the gadget is bound again).
TEST(UvcControlRequestTest, ValuesOutliveTheNodeObject) {
    android::UvcControls controls;
    {
        ControlSession session(yuyvFunction(), HostKind::Linux);
        session.gadget.node->controls = &controls;
        ASSERT_TRUE(session.host->setControl("brightness", 33).ok());
        EXPECT_EQ(session.get("brightness"), 33);
    }
    ControlSession again(yuyvFunction(), HostKind::Linux);
    again.gadget.node->controls = &controls;
    EXPECT_EQ(again.get("brightness"), 33);
}

// The frame path's lock held throughout: every request is still answered, so none of them waits
// for a frame being queued.
TEST(UvcControlRequestTest, AStormOfRequestsNeverTakesTheFramePathsLock) {
    ControlSession session(withEveryControl(yuyvFunction()), HostKind::Linux);
    session.gadget.commitAndStream(1, 1);
    session.host->setRequestTimeout(kHostTimeout);
    {
        uvcbridge::MutexLocker framePath(session.gadget.node->lock);
        for (int i = 0; i < 500; ++i) {
            const HostResult set = session.host->setControl("brightness", i % 129 - 64);
            ASSERT_TRUE(set.ok()) << set.failure;
            ASSERT_EQ(session.get("brightness"), i % 129 - 64);
            int32_t info = 0;
            ASSERT_TRUE(session.host->getControl("gain", uvcemu::kGetInfo, &info).ok());
        }
    }
    EXPECT_TRUE(session.gadget.node->streaming);
    EXPECT_EQ(session.gadget.counters().strayResponses, 0);
}

}  // namespace
}  // namespace uvctest
