#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "UvcBufInfo.h"

using android::UvcBufInfo;

namespace uvctest {
namespace {

TEST(UvcBufInfoTest, DefaultRecordIsEmpty) {
    UvcBufInfo record;
    EXPECT_EQ(record.type, 0u);
    EXPECT_EQ(record.spare1, -1);
    EXPECT_EQ(record.spare2, -1);
    EXPECT_EQ(record.addr, nullptr);
    EXPECT_EQ(record.length, 0u);
    EXPECT_EQ(record.fenceFd, -1);
    EXPECT_EQ(record.timestamp.tv_sec, 0);
    EXPECT_EQ(record.timestamp.tv_usec, 0);
    EXPECT_EQ(record.graphicBuffer, nullptr);
}

struct FrameTimeCase {
    int64_t timeUs;
    time_t seconds;
    suseconds_t micros;
};

class UvcBufInfoFrameTest : public testing::TestWithParam<FrameTimeCase> {};

TEST_P(UvcBufInfoFrameTest, FrameRecordSplitsItsTime) {
    const FrameTimeCase& c = GetParam();
    auto frame = makeBlobFrame(64, -1, 0);
    UvcBufInfo record = UvcBufInfo::frameRecord(2, c.timeUs, 17, frame);
    EXPECT_EQ(record.type, 1u);
    EXPECT_EQ(record.index, 2u);
    EXPECT_EQ(record.fenceFd, 17);
    EXPECT_EQ(record.addr, nullptr);
    EXPECT_EQ(record.length, 0u);
    EXPECT_EQ(record.timestamp.tv_sec, c.seconds);
    EXPECT_EQ(record.timestamp.tv_usec, c.micros);
    EXPECT_EQ(record.graphicBuffer, frame);
}

INSTANTIATE_TEST_SUITE_P(Times, UvcBufInfoFrameTest,
                         testing::Values(FrameTimeCase{2500000, 2, 500000},
                                         FrameTimeCase{1500000, 1, 500000},
                                         FrameTimeCase{999999, 0, 999999},
                                         FrameTimeCase{-1500000, -1, -500000}));

TEST(UvcBufInfoTest, CopyTakesAFurtherReferenceAndDroppingReleasesIt) {
    auto frame = makeBlobFrame(64, -1, 0);
    const int32_t alone = frame->getStrongCount();
    {
        UvcBufInfo record = UvcBufInfo::frameRecord(0, 0, -1, frame);
        UvcBufInfo copy = record;
        EXPECT_EQ(frame->getStrongCount(), alone + 2);
    }
    EXPECT_EQ(frame->getStrongCount(), alone);
}

TEST(UvcBufInfoTest, ResetKeepsOnlyTheIndex) {
    UvcBufInfo record = UvcBufInfo::frameRecord(3, 7000001, 9, makeBlobFrame(64, -1, 0));
    uint8_t byte = 0;
    record.addr = &byte;
    record.length = 4096;
    record.resetKeepingIndex();
    EXPECT_EQ(record.index, 3u);
    EXPECT_EQ(record.type, 0u);
    EXPECT_EQ(record.addr, nullptr);
    EXPECT_EQ(record.length, 0u);
    EXPECT_EQ(record.fenceFd, -1);
    EXPECT_EQ(record.timestamp.tv_sec, 0);
    EXPECT_EQ(record.graphicBuffer, nullptr);
}

}  // namespace
}  // namespace uvctest
