#pragma once

#include <cstdint>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace V1_0 {

// Slots reachable through the 1.0 interface: 0, 1 and 2.
enum class ClientTypes : uint8_t {
    CLIENT_0 = 0,
    CLIENT_1 = 1,
    CLIENT_2 = 2,
};

}  // namespace V1_0
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
