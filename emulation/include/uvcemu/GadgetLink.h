#pragma once

// The USB side of an emulated UVC gadget node: everything a host can do to the gadget, kept to a
// handful of calls with plain-data arguments so that the link can be carried between processes.

#include <linux/usb/ch9.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace uvcemu {

enum class LinkStatus {
    Ok,
    Stall,         // the gadget (or the kernel on its behalf) stalled the request
    Timeout,       // nothing answered within the host's time-out
    NoDevice,      // the gadget is not visible on the bus: not connected, gone, or unplugged
    NotStreaming,  // a frame was asked for while the streaming interface is not running
};

const char* toString(LinkStatus status);

// What the host learns from the configuration descriptor.
struct LinkDescription {
    uint8_t controlInterface = 0;
    uint8_t streamingInterface = 1;
    uint8_t streamingAltSettings = 2;  // alt 0 (no bandwidth) and alt 1 (isochronous)
    usb_device_speed speed = USB_SPEED_HIGH;
};

struct ControlReply {
    LinkStatus status = LinkStatus::NoDevice;
    std::vector<uint8_t> data;  // the data stage of a device-to-host request
};

struct LinkFrame {
    LinkStatus status = LinkStatus::NoDevice;
    std::vector<uint8_t> bytes;  // the buffer's payload: bytesused bytes
    uint32_t sequence = 0;       // the driver's count of frames sent since VIDIOC_STREAMON
    timeval timestamp{};         // copied from the program's QBUF
};

class GadgetLink {
public:
    virtual ~GadgetLink() = default;

    virtual LinkDescription describe() const = 0;

    // Plugs the cable and waits until the gadget is visible (a program has subscribed to
    // UVC_EVENT_SETUP on its node) and configured; configuring raises UVC_EVENT_CONNECT.
    virtual LinkStatus connect(std::chrono::milliseconds timeout) = 0;
    // Pulls the cable: UVC_EVENT_DISCONNECT, and buffers in flight come back with an error.
    virtual void disconnect() = 0;

    // One control transfer on endpoint 0. For a host-to-device request `data` is the data stage
    // the host sends (normally wLength bytes); for device-to-host it is ignored.
    virtual ControlReply controlRequest(const usb_ctrlrequest& setup,
                                        const std::vector<uint8_t>& data,
                                        std::chrono::milliseconds timeout) = 0;

    // SET_INTERFACE. Selecting the streaming alternate setting completes only once the program
    // calls VIDIOC_STREAMON.
    virtual LinkStatus setInterface(uint8_t interface, uint8_t altSetting,
                                    std::chrono::milliseconds timeout) = 0;

    // Takes the oldest buffer queued to the driver, which then comes back to the program as done.
    virtual LinkFrame takeFrame(std::chrono::milliseconds timeout) = 0;
};

}  // namespace uvcemu
