/*
 * Checks a stream file as a capture program writes it: the frames one after the other, each as
 * many bytes as the driver reported.
 */
#pragma once

#include "TestPattern.h"

#include <pattern/Jpeg.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uvcbridge::test {

struct StreamCheck {
    /* Frames found; an error stops the count at the frame that failed. */
    unsigned frames = 0;
    uint32_t firstSequence = 0;
    uint32_t lastSequence = 0;
    /* Frames with a lower sequence number than the one before them. */
    unsigned reordered = 0;
    /* Camera clients started again during the capture (with `restarts`). */
    unsigned restarts = 0;
    /* The mean luma of the good frames of an uncompressed format (0 for MJPEG). */
    double meanLuma = 0;
    /* Empty when every frame passed. */
    std::string error;
};

struct StreamCheckOptions {
    /* Frames must be the stand-in gadget's, each sequence number at most once. */
    bool pattern = false;
    /* The stream may end inside a frame (a capture cut off by a disconnect). */
    bool tailMayBeCut = false;
    /*
     * Frames must be the camera client's moving test pattern as the daemon sends it: YUYV
     * pixel-exact against the pattern converted from NV12, NV12 pixel-exact, MJPEG the very
     * bytes of the pattern's JPEG at `jpegQuality`.
     */
    bool cameraPattern = false;
    int jpegQuality = pattern::kDefaultJpegQuality;
    /* The brightness the camera's pattern is rendered at (its control, -64 to 64). */
    int brightness = 0;
    /* Sequence numbers must rise from frame to frame (gaps allowed). */
    bool inOrder = false;
    /*
     * The camera client may have been started again during the capture: a frame whose number
     * came before and is lower than the last one's begins the new camera's frames, whose
     * numbers start again, and the checks of order and repeats start anew with it.
     */
    bool restarts = false;
    /*
     * Only the first and the last frame are checked against the pattern (and their sequence
     * numbers reported); those between are split and checked for their size: a long capture's
     * count at the cost of two frames' checks.
     */
    bool endsOnly = false;
    /*
     * A raw recording the camera client played in a loop, its frames as packed NV12, frame k
     * showing pattern frame k: MJPEG frames (which the camera client encoded) must decode near
     * the recording's frame whose pattern code they carry. Looping repeats sequence numbers,
     * so these are not checked for order or repeats.
     */
    const std::vector<std::vector<uint8_t>>* sourceFrames = nullptr;
};

/*
 * Splits the stream into frames: uncompressed formats by their fixed size, MJPEG image by
 * image. Each frame must be of the format and size given; with `pattern` or `cameraPattern` it
 * must also be that pattern's frame for the sequence number it carries, and no sequence number
 * may come twice. Frames may be dropped, and unless `inOrder` may come out of order: uvcvideo
 * finishes its buffers from an unordered workqueue, so on a busy machine a frame can overtake
 * the one before it.
 */
StreamCheck checkStream(const FrameFormat& format, const uint8_t* stream, size_t size,
                        const StreamCheckOptions& options);

} /* namespace uvcbridge::test */
