#pragma once

// The trailer at the end of a blob buffer that tells the daemon how many of its bytes are the
// JPEG (its layout is in <uvcbridge/WebcamProtocol.h>). Without it the daemon sends the whole
// buffer.

#include <cstddef>
#include <cstdint>

#include <uvcbridge/WebcamProtocol.h>

namespace uvcbridge::camera {

using protocol::kBlobTrailerId;
using protocol::kBlobTrailerSize;

// Bytes of a blob buffer that a JPEG may fill without touching the trailer.
constexpr size_t blobJpegCapacity(size_t blobSize) {
    return blobSize > kBlobTrailerSize ? blobSize - kBlobTrailerSize : 0;
}

// Writes the trailer of a blob buffer of `blobSize` bytes holding a JPEG of `jpegSize` bytes.
// False, writing nothing, for an empty JPEG or when the JPEG and the trailer do not both fit.
bool writeBlobTrailer(uint8_t* blob, size_t blobSize, uint32_t jpegSize);

}  // namespace uvcbridge::camera
