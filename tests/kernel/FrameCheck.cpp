/*
 * Splits a recorded video stream into frames and checks each for size, content and place in the
 * sequence. frameSizeAt finds where a frame ends, checkFrame picks the content check that the
 * options ask for and reads the sequence number out of the picture, and checkSequence compares
 * that number with those seen before. checkStream runs these steps over the whole stream, or
 * leaves it to checkEnds, which checks the content of just the first and last frame. Throughout,
 * an empty error text means success, and the first error ends the check with the frame's index in
 * front.
 */
#include "FrameCheck.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <pattern/Jpeg.h>
#include <pattern/TestPattern.h>

namespace uvcbridge::test {

namespace {

/*
 * The length of the JPEG image at the start of `data`: its header segments by their lengths,
 * then the entropy-coded data up to the end-of-image marker (inside it, 0xff is only ever
 * followed by a stuffed zero or a restart marker).
 */
std::optional<size_t> jpegLength(const uint8_t* data, size_t size) {
    // For ff d8 ff da 00 02 11 ff 00 22 ff d9, the header walk ends at offset 6, the stuffed ff 00
    // is passed over and the marker at offset 10 gives a length of 12.
    if (size < 4 || data[0] != 0xff || data[1] != 0xd8) return std::nullopt;
    size_t pos = 2;
    for (;;) {
        // Also catches a segment whose length led past the end of the data.
        if (pos + 4 > size || data[pos] != 0xff) return std::nullopt;
        const uint8_t marker = data[pos + 1];
        const size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
        // The length counts its own two bytes, so a smaller value cannot be right. The step below
        // adds two more for the marker: ff e0 00 10 at offset 2 leads to offset 20.
        if (length < 2) return std::nullopt;
        pos += 2 + length;
        // Tested after the step, so that pos is already past the scan header, where the coded data
        // begins.
        if (marker == 0xda) break;
    }
    for (; pos + 1 < size; ++pos) {
        if (data[pos] != 0xff) continue;
        const uint8_t next = data[pos + 1];
        if (next == 0xd9) return pos + 2;
        // Another marker in the coded data, such as that of a second scan, makes the image count
        // as incomplete.
        if (next != 0x00 && (next < 0xd0 || next > 0xd7)) return std::nullopt;
    }
    return std::nullopt;
}

std::string describe(unsigned index, const std::string& what) {
    return "frame " + std::to_string(index) + ": " + what;
}

/* The stand-in gadget's frame: made again from the sequence number it carries. */
std::string checkStandInFrame(const FrameFormat& format, const uint8_t* data, size_t size,
                              uint32_t& sequence) {
    const auto carried = frameSequence(format, data, size);
    if (!carried) return "no sequence number";
    sequence = *carried;
    const std::vector<uint8_t> expected = makeFrame(format, sequence);
    // Must come before the comparison below, which reads as many bytes from data as expected
    // holds.
    if (expected.size() != size)
        return std::to_string(size) + " bytes, expected " + std::to_string(expected.size());
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), data);
    if (mismatch.first != expected.end())
        return "differs at byte " + std::to_string(mismatch.first - expected.begin());
    return {};
}

/* The camera client's test pattern, rendered again for the sequence number the frame shows. */
std::string checkCameraFrame(const FrameFormat& format, const uint8_t* data, size_t size,
                             int jpegQuality, int brightness, uint32_t& sequence) {
    const uint32_t width = format.width;
    const uint32_t height = format.height;
    std::string mismatch;
    switch (format.fourcc) {
        case V4L2_PIX_FMT_YUYV:
            // The row stride is in bytes: two per pixel here, one for the luma rows of NV12 below.
            if (!pattern::readSequenceYuyv(width, height, data, 2 * size_t{width}, &sequence))
                return "no pattern sequence code";
            if (!pattern::checkYuyv(sequence, width, height, data, size, 2 * size_t{width},
                                    &mismatch, brightness))
                return "sequence " + std::to_string(sequence) + ": " + mismatch;
            return {};
        case V4L2_PIX_FMT_NV12:
            if (!pattern::readSequenceLuma(width, height, data, width, &sequence))
                return "no pattern sequence code";
            if (!pattern::checkNv12(sequence, width, height, data, size, width, &mismatch,
                                    brightness))
                return "sequence " + std::to_string(sequence) + ": " + mismatch;
            return {};
        case V4L2_PIX_FMT_MJPEG: {
            if (!pattern::readSequenceJpeg(data, size, &sequence))
                return "no pattern sequence code";
            // Compared byte for byte, so quality and brightness must be the ones the camera client
            // encoded with.
            const std::vector<uint8_t> expected =
                    pattern::encodeJpeg(sequence, width, height, jpegQuality, brightness);
            if (expected.size() != size)
                return "sequence " + std::to_string(sequence) + ": " + std::to_string(size) +
                       " bytes, the pattern's JPEG has " + std::to_string(expected.size());
            const auto differs = std::mismatch(expected.begin(), expected.end(), data);
            if (differs.first != expected.end())
                return "sequence " + std::to_string(sequence) + ": differs at byte " +
                       std::to_string(differs.first - expected.begin());
            return {};
        }
        default:
            return "no camera pattern in " + fourccName(format.fourcc);
    }
}

/* A JPEG the camera client encoded from a frame of the raw recording it played. */
std::string checkEncodedFrame(const FrameFormat& format, const uint8_t* data, size_t size,
                              const std::vector<std::vector<uint8_t>>& source, uint32_t& sequence) {
    if (format.fourcc != V4L2_PIX_FMT_MJPEG)
        return "a raw recording is checked in MJPEG streams only, not " + fourccName(format.fourcc);
    if (!pattern::readSequenceJpeg(data, size, &sequence)) return "no pattern sequence code";
    // The sequence number read from the picture is the index into the recording, so it has to be
    // in range before source[sequence] is used.
    if (sequence >= source.size())
        return "sequence " + std::to_string(sequence) + " is not in the recording of " +
               std::to_string(source.size()) + " frames";
    pattern::JpegDistance distance;
    std::string error;
    // The recording holds raw pixels, so the JPEG is judged by its distance from them and not by
    // equal bytes.
    if (!pattern::checkEncodedJpeg(data, size, source[sequence].data(), format.width, format.height,
                                   &distance, &error))
        return "sequence " + std::to_string(sequence) + ": " + error;
    return {};
}

/* Checks one frame; returns an error text, empty when it passes. */
std::string checkFrame(const FrameFormat& format, const uint8_t* data, size_t size,
                       const StreamCheckOptions& options, uint32_t& sequence) {
    // Runs whatever the options are, so even frames checked for size alone must have the
    // dimensions of the format.
    if (isCompressed(format.fourcc)) {
        const auto dimensions = jpegSize(data, size);
        if (!dimensions) return "no JPEG start of frame";
        if (dimensions->width != format.width || dimensions->height != format.height)
            return "JPEG of " + std::to_string(dimensions->width) + "x" +
                   std::to_string(dimensions->height);
    }
    // At most one content check runs, in this order of precedence. Without any, sequence keeps the
    // value the caller gave it.
    if (options.sourceFrames)
        return checkEncodedFrame(format, data, size, *options.sourceFrames, sequence);
    if (options.cameraPattern)
        return checkCameraFrame(format, data, size, options.jpegQuality, options.brightness,
                                sequence);
    if (options.pattern) return checkStandInFrame(format, data, size, sequence);
    return {};
}

/* Where a frame's sequence number stands against the frames before it. */
std::string checkSequence(const StreamCheck& sofar, const StreamCheckOptions& options,
                          const std::set<uint32_t>& seen, uint32_t sequence) {
    // Without a pattern option the numbers are not judged, so the frames of a recording may
    // repeat.
    if (!options.pattern && !options.cameraPattern) return {};
    // A repeat is an error even when order does not matter; a lower number that is new fails just
    // with inOrder.
    if (seen.count(sequence)) return "sequence " + std::to_string(sequence) + " again";
    if (options.inOrder && sofar.frames > 0 && sequence < sofar.lastSequence)
        return "sequence " + std::to_string(sequence) + " after " +
               std::to_string(sofar.lastSequence);
    return {};
}

/* The sum of a raw frame's luma samples and their count (none for MJPEG). */
void addLuma(const FrameFormat& format, const uint8_t* data, size_t size, uint64_t& sum,
             uint64_t& samples) {
    size_t count = 0, step = 1;
    if (format.fourcc == V4L2_PIX_FMT_YUYV) {
        // YUYV has luma in every second byte: of the four bytes Y U Y V, offsets 0 and 2 are
        // added.
        count = size / 2;
        step = 2;
    } else if (format.fourcc == V4L2_PIX_FMT_NV12) {
        // The luma plane comes first in NV12, so the chroma bytes after it are left out.
        count = std::min(size, size_t{format.width} * format.height);
    }
    for (size_t i = 0; i < count; ++i) sum += data[i * step];
    samples += count;
}

/*
 * The size of the frame at the start of `left` bytes: the format's for uncompressed frames, the
 * JPEG image's for MJPEG. 0 when no whole frame is left, with `error` set unless the tail may be
 * cut.
 */
size_t frameSizeAt(const FrameFormat& format, const uint8_t* data, size_t left, bool tailMayBeCut,
                   std::string& error) {
    const size_t fixedSize = uncompressedFrameSize(format);
    if (isCompressed(format.fourcc)) {
        const auto length = jpegLength(data, left);
        if (length) return *length;
        if (!tailMayBeCut) error = "no complete JPEG image";
        return 0;
    }
    // Bytes beyond the fixed size belong to the next frame; a shorter rest is an error or, if the
    // tail may be cut, the end of the stream.
    if (left >= fixedSize) return fixedSize;
    if (!tailMayBeCut) error = "truncated to " + std::to_string(left) + " bytes";
    return 0;
}

/* The first and the last frame checked in full, those between split and checked for size. */
StreamCheck checkEnds(const FrameFormat& format, const uint8_t* stream, size_t size,
                      const StreamCheckOptions& options) {
    StreamCheck result;
    size_t lastPos = 0, lastSize = 0;
    for (size_t pos = 0; pos < size;) {
        std::string error;
        const size_t frameSize =
                frameSizeAt(format, stream + pos, size - pos, options.tailMayBeCut, error);
        if (frameSize == 0) {
            // No error text means a tail that may be cut: the loop ends, and the last whole frame
            // still gets its full check below.
            result.error = error.empty() ? "" : describe(result.frames, error);
            if (!error.empty()) return result;
            break;
        }
        uint32_t sequence = 0;
        StreamCheckOptions sizeOnly;
        const bool end = result.frames == 0;
        // With five frames, frame 0 is checked in full here and frames 1 to 4 with default
        // options; frame 4 is then checked again in full after the loop.
        error = checkFrame(format, stream + pos, frameSize, end ? options : sizeOnly, sequence);
        if (!error.empty()) {
            result.error = describe(result.frames, error);
            return result;
        }
        if (end) result.firstSequence = sequence;
        // Remembered before pos moves on, because a frame is known to be the last one only when
        // the loop has ended.
        lastPos = pos;
        lastSize = frameSize;
        ++result.frames;
        pos += frameSize;
    }
    if (result.frames > 1) {
        const std::string error =
                checkFrame(format, stream + lastPos, lastSize, options, result.lastSequence);
        if (!error.empty()) result.error = describe(result.frames - 1, error);
    } else {
        // A single frame is both first and last and has had its full check already.
        result.lastSequence = result.firstSequence;
    }
    return result;
}

} /* namespace */

StreamCheck checkStream(const FrameFormat& format, const uint8_t* stream, size_t size,
                        const StreamCheckOptions& options) {
    StreamCheck result;
    // A frame size of 0 would make frameSizeAt return 0 without an error, and the stream would
    // pass with no frames checked.
    if (!isCompressed(format.fourcc) && uncompressedFrameSize(format) == 0) {
        result.error = "unknown format " + fourccName(format.fourcc);
        return result;
    }
    if (options.endsOnly) return checkEnds(format, stream, size, options);

    std::set<uint32_t> seen;
    uint64_t lumaSum = 0, lumaSamples = 0;
    size_t pos = 0;
    while (pos < size) {
        const uint8_t* data = stream + pos;
        std::string error;
        const size_t frameSize = frameSizeAt(format, data, size - pos, options.tailMayBeCut, error);
        if (frameSize == 0) {
            if (!error.empty()) result.error = describe(result.frames, error);
            return result;
        }

        uint32_t sequence = 0;
        error = checkFrame(format, data, frameSize, options, sequence);
        // A source that starts over shows a lower number that was seen before. After 0, 1, 2
        // another 0 is a restart, while after 5, 6, 7 a 3 is not, since it is new.
        if (error.empty() && options.restarts && result.frames > 0 &&
            sequence < result.lastSequence && seen.count(sequence)) {
            ++result.restarts;
            // Both resets are needed for checkSequence to accept the frame: the emptied set allows
            // the repeat, and the lowered lastSequence satisfies inOrder and keeps the frame out
            // of the reordered count.
            seen.clear();
            result.lastSequence = sequence;
        }
        if (error.empty()) error = checkSequence(result, options, seen, sequence);
        if (!error.empty()) {
            result.error = describe(result.frames, error);
            return result;
        }
        if (result.frames == 0)
            result.firstSequence = sequence;
        else if (sequence < result.lastSequence)
            ++result.reordered;
        // This is the latest number, not the highest: in 0, 2, 1, 3 just the 1 counts as
        // reordered.
        result.lastSequence = sequence;
        if (options.pattern || options.cameraPattern) seen.insert(sequence);
        addLuma(format, data, frameSize, lumaSum, lumaSamples);
        // Updated with each frame, so after an error it holds the mean of the frames that passed.
        // MJPEG adds no samples, and the divisor of 1 then gives 0.
        result.meanLuma =
                static_cast<double>(lumaSum) / static_cast<double>(lumaSamples ? lumaSamples : 1);
        ++result.frames;
        pos += frameSize;
    }
    return result;
}

} /* namespace uvcbridge::test */
