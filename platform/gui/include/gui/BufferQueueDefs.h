#pragma once

namespace android {
namespace BufferQueueDefs {

// Number of buffer slots of a queue; a slot mask is a 64-bit value.
enum { NUM_BUFFER_SLOTS = 64 };

}  // namespace BufferQueueDefs
}  // namespace android
