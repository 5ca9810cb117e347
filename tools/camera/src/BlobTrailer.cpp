#include "camera/BlobTrailer.h"

namespace uvcbridge::camera {

namespace {

void putLittleEndian(uint8_t* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool writeBlobTrailer(uint8_t* blob, size_t blobSize, uint32_t jpegSize) {
    // A size of 0 would tell the daemon that there is no trailer.
    if (blob == nullptr || blobSize < kBlobTrailerSize || jpegSize == 0 ||
        jpegSize > blobJpegCapacity(blobSize))
        return false;
    uint8_t* trailer = blob + blobSize - kBlobTrailerSize;
    putLittleEndian(trailer, kBlobTrailerId, 2);
    putLittleEndian(trailer + 2, 0, 2);
    putLittleEndian(trailer + protocol::kBlobTrailerSizeOffset, jpegSize, 4);
    return true;
}

}  // namespace uvcbridge::camera
