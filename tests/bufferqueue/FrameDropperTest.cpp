// The frame dropper's rate rules.

#include <media/stagefright/bqhelper/FrameDropper.h>

#include <cmath>
#include <limits>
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

TEST(FrameDropperTest, DropsFramesSoonerThanTheIntervalLessTheJitterAllowance) {
    // 10 fps: 100 ms apart, 2 ms of jitter allowed, measured from the last frame passed.
    const struct {
        int64_t timeUs;
        bool dropped;
    } frames[] = {
            {0, false},       {50000, true},   {97999, true},  {98000, false},
            {150000, true},   {198000, false}, {197000, true},  // earlier than the last passed
            {1000000, false}, {1000000, true},
    };
    sp<FrameDropper> dropper = new FrameDropper();
    ASSERT_EQ(OK, dropper->setMaxFrameRate(10.0f));
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.dropped, dropper->shouldDrop(frame.timeUs)) << frame.timeUs;
    }
}

TEST(FrameDropperTest, AllowanceIsAtMostHalfAnInterval) {
    sp<FrameDropper> dropper = new FrameDropper();
    ASSERT_EQ(OK, dropper->setMaxFrameRate(1000.0f));  // 1 ms: 0.5 ms of jitter allowed
    EXPECT_FALSE(dropper->shouldDrop(0));
    EXPECT_TRUE(dropper->shouldDrop(499));
    EXPECT_FALSE(dropper->shouldDrop(500));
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
}

}  // namespace
}  // namespace android
