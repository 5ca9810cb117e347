#pragma once

#include <cstdint>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace V2_0 {

// The eight client slots of the service. Values at or above 8 are refused by the service.
enum class ClientType : uint8_t {
    CLIENT_0 = 0,
    CLIENT_1 = 1,  // fallback receiver of {"webcam-start":true}
    CLIENT_2 = 2,
    CLIENT_3 = 3,  // receiver of the stream events
    CLIENT_4 = 4,  // the webcam controller of the daemon
    CLIENT_5 = 5,
    CLIENT_6 = 6,
    CLIENT_7 = 7,
    WEBCAM_START = CLIENT_1,
    STREAM_EVENTS = CLIENT_3,
    WEBCAM = CLIENT_4,
};

}  // namespace V2_0
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
