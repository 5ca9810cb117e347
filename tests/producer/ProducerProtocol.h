#pragma once

// What the producer test and its client process agree on: the frames the client queues.

#include <cstdint>

namespace uvctest::producer {

constexpr int32_t kSlot = 4;
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;
constexpr int kBufferCount = 4;
constexpr float kMaxFps = 30;

// Frame i (counted over warm-up and main run together) is queued at this time, 30 frames a
// second: within the rate cap, so that none is dropped, and strictly increasing in microseconds.
constexpr int64_t frameTimeNs(uint32_t i) {
    return 1'000'000'000 + static_cast<int64_t>(i) * 33'333'333;
}

// Every third frame comes with a fence: a pipe holding the frame's number.
constexpr bool hasFence(uint32_t i) {
    return i % 3 == 1;
}

}  // namespace uvctest::producer
