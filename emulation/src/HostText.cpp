/*
 * Turns setup packets and link statuses into the texts and results that the hosts report. A caller
 * names its request with describeRequest, which builds on requestName, and hands that text to
 * fromLink, which adds how the transfer ended. Nothing here keeps state.
 */
#include "HostText.h"

#include <uvcemu/UsbHost.h>

namespace uvcemu {

std::string requestName(uint8_t request) {
    switch (request) {
        case kSetCur:
            return "SET_CUR";
        case kGetCur:
            return "GET_CUR";
        case kGetMin:
            return "GET_MIN";
        case kGetMax:
            return "GET_MAX";
        case kGetRes:
            return "GET_RES";
        case kGetLen:
            return "GET_LEN";
        case kGetInfo:
            return "GET_INFO";
        case kGetDef:
            return "GET_DEF";
    }
    // Any other code is shown as two hex digits, high nibble first: 0x0a gives "request 0x0a".
    return "request 0x" + [&] {
        static const char kDigits[] = "0123456789abcdef";
        return std::string{kDigits[request >> 4], kDigits[request & 0xf]};
    }();
}

// Selector and entity sit in the high bytes of wValue and wIndex. The interface number in wIndex's
// low byte is left out.
std::string describeRequest(const usb_ctrlrequest& setup) {
    const unsigned selector = setup.wValue >> 8;
    const unsigned entity = setup.wIndex >> 8;
    std::string target;
    if (entity == 0 && selector == kProbeControl)
        target = "probe";
    else if (entity == 0 && selector == kCommitControl)
        target = "commit";
    else
        target = "entity " + std::to_string(entity) + ", selector " + std::to_string(selector);
    return requestName(setup.bRequest) + "(" + target + ")";
}

// Timeout and NoDevice keep a status of their own because queryControls stops on them, while it
// carries on after Failed.
HostResult fromLink(LinkStatus status, const std::string& what) {
    switch (status) {
        case LinkStatus::Ok:
            return HostResult::success();
        case LinkStatus::Stall:
            return HostResult::fail(HostStatus::Failed, what + " stalled");
        case LinkStatus::Timeout:
            return HostResult::fail(HostStatus::Timeout, what + " timed out");
        case LinkStatus::NoDevice:
            return HostResult::fail(HostStatus::NoDevice, what + ": no device");
        case LinkStatus::NotStreaming:
            return HostResult::fail(HostStatus::Failed, what + ": the gadget is not streaming");
    }
    return HostResult::fail(HostStatus::Failed, what);
}

}  // namespace uvcemu
