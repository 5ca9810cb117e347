#pragma once

#include <cstdint>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace V2_0 {

// The eight client slots of the service. Values at or above 8 are refused by the service. The
// webcam's roles of slots 1, 3 and 4 are in <uvcbridge/WebcamProtocol.h>.
enum class ClientType : uint8_t {
    CLIENT_0 = 0,
    CLIENT_1 = 1,
    CLIENT_2 = 2,
    CLIENT_3 = 3,
    CLIENT_4 = 4,
    CLIENT_5 = 5,
    CLIENT_6 = 6,
    CLIENT_7 = 7,
};

// What became of a command sent with deliverCommand.
enum class CommandDelivery : uint8_t {
    ANSWERED = 0,       // the slot's client answered; the reply is its answer
    NO_CLIENT = 1,      // no callback holds the slot (or the slot is not one of the eight)
    CLIENT_FAILED = 2,  // the client's call failed: it died, or did not answer in time
};

}  // namespace V2_0
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
