/*
 * Renders pattern frames numbered from 0 and writes them as an uncompressed YUV4MPEG2 file. Each
 * frame is rendered as packed NV12, rearranged into planes and appended after its FRAME line, with
 * both buffers reused throughout.
 */
#include "pattern/Y4m.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "pattern/TestPattern.h"

namespace uvcbridge::pattern {

bool writePatternY4m(const std::string& path, uint32_t frames, uint32_t width, uint32_t height,
                     uint32_t fps, std::string* error) {
    const uint32_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const size_t luma = size_t{width} * height, chroma = size_t{chromaWidth} * chromaHeight;
    std::vector<uint8_t> nv12(nv12FrameSize(width, height));
    std::vector<uint8_t> i420(luma + 2 * chroma);
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W" << width << " H" << height << " F" << fps << ":1 Ip A1:1 C420jpeg\n";
    for (uint32_t sequence = 0; sequence < frames; ++sequence) {
        renderNv12(sequence, width, height, nv12.data(), width, nv12.data() + luma,
                   2 * size_t{chromaWidth});
        std::copy(nv12.begin(), nv12.begin() + luma, i420.begin());
        // For 4x2 pixels, NV12 bytes 8 and 10 become the first chroma plane at 8 and 9, and bytes
        // 9 and 11 the second at 10 and 11.
        for (size_t i = 0; i < chroma; ++i) {
            i420[luma + i] = nv12[luma + 2 * i];
            i420[luma + chroma + i] = nv12[luma + 2 * i + 1];
        }
        out << "FRAME\n";
        out.write(reinterpret_cast<const char*>(i420.data()), std::streamsize(i420.size()));
    }
    // Stream errors persist, so this one test also catches a failed open or an earlier write.
    if (out.flush()) return true;
    if (error != nullptr) *error = "cannot write " + path;
    return false;
}

}  // namespace uvcbridge::pattern
