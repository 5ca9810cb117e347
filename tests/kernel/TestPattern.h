/*
 * Frames of the real-kernel tests: the stand-in gadget program sends them and the frame checker
 * recognises them, so a frame that arrives at the host can be compared byte for byte with the
 * one that left the gadget.
 *
 * Uncompressed frames (YUYV, NV12) carry their sequence number in their first four bytes (little
 * endian); every later byte is a function of its offset and the sequence number, so a lost,
 * repeated or shifted packet shows. MJPEG frames are valid grey JPEG images whose comment segment
 * names the sequence number; filler segments give them the size of a real camera's frames.
 */
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace uvcbridge::test {

std::string fourccName(uint32_t code);
/* Accepts "YUYV", "NV12", "MJPG" and "MJPEG"; nullopt for anything else. */
std::optional<uint32_t> parseFourcc(const std::string& name);

struct FrameFormat {
    uint32_t fourcc = 0;
    unsigned width = 0;
    unsigned height = 0;
};

bool isCompressed(uint32_t fourcc);
/* Bytes of one uncompressed frame; 0 for a compressed or unknown format. */
size_t uncompressedFrameSize(const FrameFormat& format);

/* The frame with this sequence number, or an empty vector for an unknown format. */
std::vector<uint8_t> makeFrame(const FrameFormat& format, uint32_t sequence);

/* The sequence number a frame of this format carries, if it carries one. */
std::optional<uint32_t> frameSequence(const FrameFormat& format, const uint8_t* data, size_t size);

/* The width and height in a JPEG's start-of-frame segment. */
struct JpegSize {
    unsigned width = 0;
    unsigned height = 0;
};
std::optional<JpegSize> jpegSize(const uint8_t* data, size_t size);

} /* namespace uvcbridge::test */
