/*
 * Describes a UVC function that offers every size in kFrameSizes in one format, and has the
 * emulator's library write it out as a directory tree.
 */
#include "FunctionTree.h"

#include <uvcemu/FunctionTree.h>

namespace uvcsim {

bool writeFunctionTree(const std::string& functionDir, StreamFormat format, uint32_t interval,
                       std::string* error) {
    std::vector<uvcemu::FrameSpec> frames;
    for (const FrameSize& size : kFrameSizes) {
        // Each size gets a list holding just the one interval, so the host has no other rate to
        // choose.
        frames.push_back({size.width, size.height, {interval}, {}});
    }
    uvcemu::FunctionSpec spec;
    spec.linked = true;  // as the kernel's tree is once the gadget can bind
    // Only the chosen format's member is filled.
    switch (format) {
        case StreamFormat::Yuyv:
            spec.uncompressed = uvcemu::UncompressedSpec{"YUY2", 16, frames};
            break;
        case StreamFormat::Nv12:
            spec.uncompressed = uvcemu::UncompressedSpec{"NV12", 12, frames};
            break;
        case StreamFormat::Mjpeg:
            spec.mjpeg = frames;
            break;
    }
    return uvcemu::writeFunctionTree(functionDir, spec, error);
}

}  // namespace uvcsim
