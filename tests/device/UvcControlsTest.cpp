// The control values and the camera's ranges: the linear mapping both ways, which value stands
// when a camera reports, and what reaches the camera.

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UvcControls.h"

using android::CameraControl;
using android::UvcControlInfo;
using android::UvcControls;
using android::UvcRequestError;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

namespace uvctest {
namespace {

// Binary-coded decimal, so 0x0110 is UVC 1.10 and 0x0150 is UVC 1.50. The power line checks at the
// end need both, because the same camera value is answered differently to each.
constexpr uint32_t kUvc11 = 0x0110;
constexpr uint32_t kUvc15 = 0x0150;

const UvcControlInfo& control(const char* name) {
    const UvcControlInfo* found = UvcControls::find(std::string(name));
    EXPECT_NE(found, nullptr) << name;
    return *found;
}

CameraControl camera(const char* name, int32_t min, int32_t max, int32_t step, int32_t value) {
    return {name, min, max, step, value};
}

class RecordingListener : public UvcControls::EventListener {
public:
    void onCameraControlSet(const char* name, int32_t cameraValue) override {
        sent.emplace_back(name, cameraValue);
    }
    // Calls stay in the order they came, so a test can check both what was sent and how often. The
    // name is copied into a string, so an entry does not depend on the pointer the callback was
    // given.
    std::vector<std::pair<std::string, int32_t>> sent;
};

// A host's SET_CUR of `value`, as the data stage brings it.
UvcRequestError hostSets(UvcControls& controls, const char* name, int32_t value,
                         uint32_t bcdUVC = kUvc11) {
    uint8_t bytes[4];
    // Lowest byte first, whatever the machine's own byte order. The cast to unsigned comes before
    // the shift so that a negative value gives its two's complement bytes: -2 becomes FE FF FF FF.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
    // The length is the control's own size, so a two-byte control gets just the low half of the
    // four bytes. For brightness -2 that is FE FF, which still reads as -2 in 16 bits.
    return controls.setCurrent(control(name), bytes, control(name).size, bcdUVC);
}

struct MappingCase {
    const char* name;
    const char* control;
    CameraControl range;
    int32_t host;
    int32_t camera;
};

TEST(UvcControlsTest, HostValuesMapLinearlyOntoTheCamerasSteps) {
    // Brightness runs from -64 to 64 on the host's side, a span of 128. Host 0 on a camera range
    // of 0 to 255 is 64 * 255 / 128 = 127.5, hence 128. With step 5 on 0 to 100, host 1 is 65 * 20
    // / 128 = 10.2 steps, hence 10 steps or 50. With step 3 on 0 to 10 the last reachable value is
    // 9. Choices and modes are not scaled: mode 8 passes even though the range ends at 3.
    const MappingCase cases[] = {
            {"lowest", "brightness", camera("", 0, 255, 1, 0), -64, 0},
            {"highest", "brightness", camera("", 0, 255, 1, 0), 64, 255},
            {"middle rounds half up", "brightness", camera("", 0, 255, 1, 0), 0, 128},
            {"the same range", "brightness", camera("", -64, 64, 1, 0), 17, 17},
            {"a coarse step", "brightness", camera("", 0, 100, 5, 0), 1, 50},
            {"a step short of the top", "brightness", camera("", 0, 10, 3, 0), 64, 9},
            {"one camera value", "brightness", camera("", 7, 7, 1, 7), 40, 7},
            {"four bytes", "exposure-time-absolute", camera("", 1, 5000, 1, 1), 10000, 5000},
            {"a choice as it is", "power-line-frequency", camera("", 0, 3, 1, 0), 2, 2},
            {"a choice the camera lacks", "power-line-frequency", camera("", 0, 2, 1, 0), 3, 2},
            {"a mode as it is", "auto-exposure-mode", camera("", 0, 3, 1, 0), 8, 8},
    };
    for (const MappingCase& c : cases) {
        EXPECT_EQ(UvcControls::toCamera(control(c.control), c.host, c.range), c.camera) << c.name;
    }
}

TEST(UvcControlsTest, CameraValuesMapBackOntoTheHostsRange) {
    const CameraControl range = camera("", 0, 255, 1, 0);
    EXPECT_EQ(UvcControls::fromCamera(control("brightness"), 0, range), -64);
    // The way back is 128 * 128 / 255 = 64.25 host steps above -64, which rounds to 0.
    EXPECT_EQ(UvcControls::fromCamera(control("brightness"), 128, range), 0);
    EXPECT_EQ(UvcControls::fromCamera(control("brightness"), 255, range), 64);
    // A camera with a single value has nothing to map: the default.
    EXPECT_EQ(UvcControls::fromCamera(control("brightness"), 7, camera("", 7, 7, 1, 7)), 0);
    // Each host step the camera can show comes back as itself.
    for (int32_t value = -64; value <= 64; ++value) {
        // This holds because the camera has 256 values for the host's 129. Rounding to a camera
        // value moves the result by at most half a camera step, about a quarter of a host step, so
        // rounding back lands on the starting value.
        EXPECT_EQ(UvcControls::fromCamera(
                          control("brightness"),
                          UvcControls::toCamera(control("brightness"), value, range), range),
                  value);
    }
}

TEST(UvcControlsTest, AReportedControlTakesTheCamerasValueUnlessTheHostSetIt) {
    UvcControls controls;
    RecordingListener listener;
    controls.listener = &listener;
    // The host sets contrast before any report, so this value has to be remembered until the
    // camera turns out to have the control.
    ASSERT_EQ(hostSets(controls, "contrast", 80), UvcRequestError::None);
    // Nothing reaches a camera that has not reported the control.
    EXPECT_THAT(listener.sent, IsEmpty());

    std::string error;
    ASSERT_TRUE(controls.setCameraControls(
            {camera("brightness", 0, 255, 1, 255), camera("contrast", 0, 200, 1, 100)}, &error))
            << error;
    // Brightness was not set by the host, so the camera's 255, the top of its range, becomes the
    // host's top, 64. Contrast was set, so 80 stands against the reported 100.
    EXPECT_EQ(controls.current(control("brightness")), 64);
    EXPECT_EQ(controls.current(control("contrast")), 80);
    // The host's contrast goes to the camera, in the camera's range.
    EXPECT_THAT(listener.sent, ElementsAre(Pair("contrast", 160)));

    listener.sent.clear();
    ASSERT_EQ(hostSets(controls, "brightness", -64), UvcRequestError::None);
    // Saturation was in no report, so the value is accepted from the host but the listener hears
    // of brightness alone.
    ASSERT_EQ(hostSets(controls, "saturation", 10), UvcRequestError::None);
    EXPECT_THAT(listener.sent, ElementsAre(Pair("brightness", 0)));

    // The same report again: the camera already shows the host's contrast.
    listener.sent.clear();
    // 160 is what the host's 80 maps to on 0 to 200, so there is nothing to send. This report also
    // leaves out brightness, and a report replaces the one before it as a whole.
    ASSERT_TRUE(controls.setCameraControls({camera("contrast", 0, 200, 1, 160)}, &error));
    EXPECT_THAT(listener.sent, IsEmpty());
    // Brightness is no longer on the camera: the host's value stays the daemon's own.
    ASSERT_EQ(hostSets(controls, "brightness", 20), UvcRequestError::None);
    EXPECT_THAT(listener.sent, IsEmpty());
    EXPECT_EQ(controls.current(control("brightness")), 20);
}

TEST(UvcControlsTest, AnUnusableReportChangesNothing) {
    struct Case {
        const char* name;
        std::vector<CameraControl> report;
        const char* error;
    };
    const Case cases[] = {
            {"no range", {camera("gain", 10, 0, 1, 5)}, "control \"gain\" has no range"},
            {"no step", {camera("gain", 0, 10, 0, 5)}, "control \"gain\" has no range"},
            {"a value outside",
             {camera("gain", 0, 10, 1, 11)},
             "control \"gain\" has a value outside its range"},
            {"twice",
             {camera("gain", 0, 10, 1, 1), camera("gain", 0, 10, 1, 1)},
             "control \"gain\" reported twice"},
    };
    UvcControls controls;
    RecordingListener listener;
    controls.listener = &listener;
    std::string error;
    // A good report first, so that a rejected one has something to damage: 100 in the middle of 0
    // to 200 reads as 50 for the host.
    ASSERT_TRUE(controls.setCameraControls({camera("gain", 0, 200, 1, 100)}, &error));
    ASSERT_EQ(controls.current(control("gain")), 50);
    for (const Case& c : cases) {
        // Cleared so that a message left by the previous case cannot satisfy the check of this
        // one.
        error.clear();
        EXPECT_FALSE(controls.setCameraControls(c.report, &error)) << c.name;
        EXPECT_EQ(error, c.error);
    }
    // The earlier report stands.
    ASSERT_EQ(hostSets(controls, "gain", 100), UvcRequestError::None);
    // 200 shows which range is in use: host 100 is the top, which is 200 in the accepted report
    // but would be 10 in the rejected ones.
    EXPECT_THAT(listener.sent, ElementsAre(Pair("gain", 200)));
    // Names of no settable control are skipped, the rest taken.
    EXPECT_TRUE(controls.setCameraControls(
            {camera("zoom", 0, 1, 1, 0), camera("analog-lock-status", 0, 1, 1, 0),
             camera("gamma", 1, 500, 1, 220)},
            &error));
    EXPECT_EQ(controls.current(control("gamma")), 220);
}

TEST(UvcControlsTest, AnswersAreLittleEndianInTheControlsSize) {
    UvcControls controls;
    ASSERT_EQ(hostSets(controls, "brightness", -2), UvcRequestError::None);
    uvc_request_data response{};
    controls.answer(control("brightness"), 0x81 /* GET_CUR */, kUvc11, &response);
    EXPECT_EQ(response.length, 2);
    EXPECT_EQ(response.data[0], 0xFE);
    EXPECT_EQ(response.data[1], 0xFF);
    // The maximum is 10000, or 0x2710, so the bytes are 10 27 followed by two zeros that fill the
    // four-byte size.
    controls.answer(control("exposure-time-absolute"), 0x83 /* GET_MAX */, kUvc11, &response);
    EXPECT_EQ(response.length, 4);
    EXPECT_THAT(std::vector<uint8_t>(response.data, response.data + 4),
                ElementsAre(0x10, 0x27, 0, 0));
    // A camera's power line Auto reads as 60 Hz to a UVC 1.1 host, which has no Auto.
    std::string error;
    ASSERT_TRUE(controls.setCameraControls({camera("power-line-frequency", 0, 3, 1, 3)}, &error));
    controls.answer(control("power-line-frequency"), 0x81, kUvc11, &response);
    EXPECT_EQ(response.data[0], 2);
    controls.answer(control("power-line-frequency"), 0x81, kUvc15, &response);
    // The second answer is 3 although the first was 2, so the replacement for older hosts is made
    // while answering and leaves the stored value as it was.
    EXPECT_EQ(response.data[0], 3);
}

}  // namespace
}  // namespace uvctest
