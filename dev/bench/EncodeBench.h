#pragma once

// uvcbridge-bench --encode: the camera client's JPEG encoding of raw frames, per frame on one
// core, beside a memcpy of its NV12 input.

namespace bench {

// Prints the table; 0, or 1 when a frame could not be encoded.
int runEncodeBench();

}  // namespace bench
