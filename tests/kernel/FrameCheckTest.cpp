/*
 * The frame checker decides whether the real-kernel tests pass, so it must catch the faults a
 * transfer makes: a changed byte, a lost tail, a frame sent twice, a frame of another size.
 */
#include "FrameCheck.h"

#include <gtest/gtest.h>

namespace uvcbridge::test {
namespace {

const StreamCheckOptions kPattern{ true, false };
const StreamCheckOptions kPatternCutTail{ true, true };

class FrameCheckTest : public testing::TestWithParam<FrameFormat>
{
protected:
	/* Frames with these sequence numbers, one after the other as a capture file holds them. */
	static std::vector<uint8_t> streamOf(const FrameFormat &format,
					     std::initializer_list<uint32_t> sequences,
					     std::vector<size_t> *offsets = nullptr)
	{
		std::vector<uint8_t> stream;
		for (uint32_t sequence : sequences) {
			if (offsets)
				offsets->push_back(stream.size());
			const std::vector<uint8_t> frame = makeFrame(format, sequence);
			stream.insert(stream.end(), frame.begin(), frame.end());
		}
		return stream;
	}
};

TEST_P(FrameCheckTest, AcceptsPatternFramesWithDrops)
{
	const std::vector<uint8_t> stream = streamOf(GetParam(), { 3, 4, 7, 300 });

	const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

	EXPECT_EQ(result.error, "");
	EXPECT_EQ(result.frames, 4u);
	EXPECT_EQ(result.firstSequence, 3u);
	EXPECT_EQ(result.lastSequence, 300u);
}

TEST_P(FrameCheckTest, AcceptsAFrameThatOvertookTheOneBefore)
{
	const std::vector<uint8_t> stream = streamOf(GetParam(), { 1, 3, 2, 4 });

	const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

	EXPECT_EQ(result.error, "");
	EXPECT_EQ(result.frames, 4u);
	EXPECT_EQ(result.reordered, 1u);
}

TEST_P(FrameCheckTest, RejectsOneChangedByteInTheMiddleFrame)
{
	std::vector<size_t> offsets;
	std::vector<uint8_t> stream = streamOf(GetParam(), { 0, 1, 2 }, &offsets);
	const size_t middle = (offsets[1] + offsets[2]) / 2;
	stream[middle] ^= 0x01;

	const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

	EXPECT_NE(result.error, "");
	EXPECT_EQ(result.frames, 1u);
}

TEST_P(FrameCheckTest, RejectsALostTail)
{
	std::vector<uint8_t> stream = streamOf(GetParam(), { 0, 1 });
	stream.resize(stream.size() - 3);

	const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

	EXPECT_NE(result.error, "");
	EXPECT_EQ(result.frames, 1u);
}

TEST_P(FrameCheckTest, AcceptsACutTailOnlyWhenAskedTo)
{
	std::vector<size_t> offsets;
	std::vector<uint8_t> stream = streamOf(GetParam(), { 0, 1, 2 }, &offsets);
	stream.resize(offsets[2] + 100);

	const StreamCheck cut = checkStream(GetParam(), stream.data(), stream.size(), kPatternCutTail);
	EXPECT_EQ(cut.error, "");
	EXPECT_EQ(cut.frames, 2u);

	stream[offsets[1] + 50] ^= 0x80;
	EXPECT_NE(checkStream(GetParam(), stream.data(), stream.size(), kPatternCutTail).error, "");
}

TEST_P(FrameCheckTest, RejectsARepeatedFrame)
{
	const std::vector<uint8_t> stream = streamOf(GetParam(), { 5, 6, 6 });

	const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

	EXPECT_NE(result.error, "");
	EXPECT_EQ(result.frames, 2u);
}

TEST_P(FrameCheckTest, RejectsAFrameRepeatedLater)
{
	const std::vector<uint8_t> stream = streamOf(GetParam(), { 5, 6, 7, 5 });

	const StreamCheck result = checkStream(GetParam(), stream.data(), stream.size(), kPattern);

	EXPECT_NE(result.error, "");
	EXPECT_EQ(result.frames, 3u);
}

TEST_P(FrameCheckTest, RejectsFramesOfAnotherSize)
{
	FrameFormat other = GetParam();
	other.width /= 2;
	const std::vector<uint8_t> stream = streamOf(other, { 0, 1, 2, 3 });

	EXPECT_NE(checkStream(GetParam(), stream.data(), stream.size(), kPattern).error, "");
	if (isCompressed(other.fourcc)) {
		EXPECT_NE(checkStream(GetParam(), stream.data(), stream.size(), {}).error, "");
	}
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameCheckTest,
			 testing::Values(FrameFormat{ kFourccYuyv, 64, 48 },
					 FrameFormat{ kFourccNv12, 64, 48 },
					 FrameFormat{ kFourccMjpeg, 640, 480 },
					 FrameFormat{ kFourccMjpeg, 1280, 720 }),
			 [](const testing::TestParamInfo<FrameFormat> &info) {
				 return fourccName(info.param.fourcc) + "_" +
					std::to_string(info.param.width) + "x" +
					std::to_string(info.param.height);
			 });

TEST(TestPatternTest, JpegCarriesItsSizeAndSequence)
{
	const FrameFormat format{ kFourccMjpeg, 1280, 720 };
	const std::vector<uint8_t> jpeg = makeFrame(format, 4242);

	const auto size = jpegSize(jpeg.data(), jpeg.size());
	ASSERT_TRUE(size);
	EXPECT_EQ(size->width, 1280u);
	EXPECT_EQ(size->height, 720u);
	EXPECT_EQ(frameSequence(format, jpeg.data(), jpeg.size()), 4242u);
	ASSERT_GE(jpeg.size(), 4u);
	EXPECT_EQ(jpeg[jpeg.size() - 2], 0xff);
	EXPECT_EQ(jpeg.back(), 0xd9);
}

} /* namespace */
} /* namespace uvcbridge::test */
