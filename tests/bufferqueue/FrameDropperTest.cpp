// The frame dropper's rate rules.

#include <media/stagefright/bqhelper/FrameDropper.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace android {
namespace {

TEST(FrameDropperTest, RateDecidesTheInterval) {
    const struct {
        float rate;
        status_t status;
        int64_t intervalUs;
    } cases[] = {
            {30.0f, OK, 33333},      {15.0f, OK, 66666},
            {-1.0f, OK, -1},         {std::numeric_limits<float>::infinity(), OK, 0},
            {1e-30f, OK, INT64_MAX},
    };
    for (const auto& c : cases) {
        sp<FrameDropper> dropper = new FrameDropper();
        EXPECT_EQ(c.status, dropper->setMaxFrameRate(c.rate)) << c.rate;
        EXPECT_EQ(c.intervalUs, dropper->minIntervalUs()) << c.rate;
        EXPECT_EQ(c.intervalUs == -1, dropper->disabled()) << c.rate;
    }
}

TEST(FrameDropperTest, ZeroAndNanAreRefusedAndChangeNothing) {
    for (float rate : {0.0f, -0.0f, std::nanf("")}) {
        sp<FrameDropper> dropper = new FrameDropper();
        ASSERT_EQ(OK, dropper->setMaxFrameRate(10.0f));
        EXPECT_NE(OK, dropper->setMaxFrameRate(rate));
        EXPECT_EQ(100000, dropper->minIntervalUs());
    }
}

TEST(FrameDropperTest, DropsFramesMoreThanAnIntervalBeforeTheirSlot) {
    // 10 fps: slots 100 ms apart, from the first frame's time; each frame passed moves them on.
    const struct {
        int64_t timeUs;
        bool dropped;
    } frames[] = {
            {0, false},        // slot 0
            {1, false},        // slot 100000: 99999 early, within one interval
            {100000, false},   // slot 200000: exactly one interval early
            {199999, true},    // slot 300000: more than one interval early
            {200000, false},   // slot 300000
            {150000, true},    // earlier than the frame before
            {400000, false},   // slot 400000
            {500000, false},   // slot 500000
            {800000, false},   // slot 600000: two intervals late, the schedule stands
            {500001, true},    // slot 700000: more than one interval early
            {1100001, false},  // slot 700000: more than two intervals late, restarts here
            {1100001, false},  // slot 1200001: one interval early
            {1100001, true},   // slot 1300001
            {1200001, false},  // slot 1300001
    };
    sp<FrameDropper> dropper = new FrameDropper();
    ASSERT_EQ(OK, dropper->setMaxFrameRate(10.0f));
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.dropped, dropper->shouldDrop(frame.timeUs)) << frame.timeUs;
    }
}

// 30 fps with up to 10 ms of jitter either way (a camera stamping frames after rendering them,
// or the capture's own jitter) loses no frame; one frame late by more than two intervals does
// not let the following ones burst.
TEST(FrameDropperTest, SourceAtTheRateWithJitterLosesNoFrame) {
    constexpr int64_t kIntervalUs = 33333;
    sp<FrameDropper> dropper = new FrameDropper();
    ASSERT_EQ(OK, dropper->setMaxFrameRate(30.0f));
    std::mt19937 random(17);
    std::uniform_int_distribution<int64_t> jitter(-10000, 10000);
    int dropped = 0;
    for (int64_t frame = 0; frame < 3000; ++frame) {
        if (dropper->shouldDrop(5000000 + frame * kIntervalUs + jitter(random))) ++dropped;
    }
    EXPECT_EQ(0, dropped);
}

// Twice the rate, with and without jitter: the frames passed over a minute are 30 a second.
TEST(FrameDropperTest, FasterSourceIsHeldToTheRate) {
    for (int64_t jitterUs : {int64_t{0}, int64_t{5000}}) {
        sp<FrameDropper> dropper = new FrameDropper();
        ASSERT_EQ(OK, dropper->setMaxFrameRate(30.0f));
        std::mt19937 random(5);
        std::uniform_int_distribution<int64_t> jitter(-jitterUs, jitterUs);
        int passed = 0;
        for (int64_t frame = 0; frame < 60 * 60; ++frame) {
            if (!dropper->shouldDrop(frame * 16667 + jitter(random))) ++passed;
        }
        EXPECT_NEAR(30.0, passed / 60.0, 0.5) << "jitter " << jitterUs;
    }
}

TEST(FrameDropperTest, NewRateStartsANewSequence) {
    sp<FrameDropper> dropper = new FrameDropper();
    ASSERT_EQ(OK, dropper->setMaxFrameRate(10.0f));
    EXPECT_FALSE(dropper->shouldDrop(500000));
    ASSERT_EQ(OK, dropper->setMaxFrameRate(10.0f));
    EXPECT_FALSE(dropper->shouldDrop(0));
}

TEST(FrameDropperTest, DisabledOrUnboundedNeverDrops) {
    for (float rate : {-1.0f, std::numeric_limits<float>::infinity()}) {
        sp<FrameDropper> dropper = new FrameDropper();
        ASSERT_EQ(OK, dropper->setMaxFrameRate(rate));
        for (int64_t timeUs : {int64_t{5}, int64_t{5}, int64_t{1}, INT64_MIN, INT64_MAX}) {
            EXPECT_FALSE(dropper->shouldDrop(timeUs)) << rate << " " << timeUs;
        }
    }
}

TEST(FrameDropperTest, FarApartTimesDoNotOverflow) {
    sp<FrameDropper> dropper = new FrameDropper();
    ASSERT_EQ(OK, dropper->setMaxFrameRate(30.0f));
    EXPECT_FALSE(dropper->shouldDrop(INT64_MIN));
    EXPECT_FALSE(dropper->shouldDrop(INT64_MAX));
    EXPECT_FALSE(dropper->shouldDrop(INT64_MAX));  // its slot lies past the end of int64
    EXPECT_TRUE(dropper->shouldDrop(INT64_MIN));

    sp<FrameDropper> slow = new FrameDropper();
    ASSERT_EQ(OK, slow->setMaxFrameRate(1e-30f));  // an interval of INT64_MAX
    EXPECT_FALSE(slow->shouldDrop(INT64_MAX - 1));
    EXPECT_FALSE(slow->shouldDrop(INT64_MAX));
}

}  // namespace
}  // namespace android
