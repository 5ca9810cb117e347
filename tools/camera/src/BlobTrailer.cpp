#include "camera/BlobTrailer.h"

#include <endian/LittleEndian.h>

namespace uvcbridge::camera {

bool writeBlobTrailer(uint8_t* blob, size_t blobSize, uint32_t jpegSize) {
    // A size of 0 would tell the daemon that there is no trailer.
    if (blob == nullptr || blobSize < kBlobTrailerSize || jpegSize == 0 ||
        jpegSize > blobJpegCapacity(blobSize))
        return false;
    uint8_t* trailer = blob + blobSize - kBlobTrailerSize;
    writeLe16(trailer, kBlobTrailerId);
    writeLe16(trailer + 2, 0);
    writeLe32(trailer + protocol::kBlobTrailerSizeOffset, jpegSize);
    return true;
}

}  // namespace uvcbridge::camera
