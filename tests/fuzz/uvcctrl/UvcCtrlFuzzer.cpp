// Control requests and their data stages from a hostile USB host, through the emulated gadget
// driver to the UVC node, on a function of UVC 1.1 with the kernel's two controls and one of UVC
// 1.5 that advertises every control; between them the host switches the streaming interface on
// and off. Every request must be answered (never left to
// time out), no reply may exceed what the host asked for, and the node never answers a request
// that was not made.
//
// Input: the function (1.1 or 1.5), then steps: a control request (request type, request,
// selector, wValue's low byte, unit and interface, wLength, data stage) or an alternate setting.

#include <linux/usb/ch9.h>
#include <linux/usb/video.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "GadgetFixture.h"

namespace {

using uvcfuzz::FuzzInput;

// Generous: a request that the node fails to answer is a finding, a slow machine is not.
constexpr std::chrono::milliseconds kTimeout{10000};

struct OpenNode {
    explicit OpenNode(const uvctest::FunctionSpec& spec) : gadget(spec) { gadget.openAndPoll(); }
    uvctest::GadgetFixture gadget;
};

struct Nodes {
    Nodes() { uvcfuzz::quietLogs(); }
    std::unique_ptr<OpenNode> nodes[2];

    OpenNode& node(size_t which) {
        if (!nodes[which]) {
            nodes[which] = std::make_unique<OpenNode>(
                    which == 0 ? uvctest::yuyvFunction()
                               : uvctest::withEveryControl(uvctest::yuyvUvc15Function()));
        }
        return *nodes[which];
    }
};

const uint8_t kRequestTypes[] = {USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE,
                                 USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE,
                                 USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_ENDPOINT,
                                 USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_ENDPOINT};
const uint8_t kRequests[] = {UVC_SET_CUR, UVC_GET_CUR, UVC_GET_MIN,  UVC_GET_MAX,
                             UVC_GET_RES, UVC_GET_LEN, UVC_GET_INFO, UVC_GET_DEF};
const uint16_t kLengths[] = {0, 1, 2, 4, 26, 34, 48, 64};
// The interface itself, the camera terminal, the processing unit, the output terminal, none.
const uint8_t kEntities[] = {0, 1, 2, 3, 9};

void controlRequest(FuzzInput& in, uvctest::GadgetFixture& gadget) {
    usb_ctrlrequest setup{};
    setup.bRequestType = in.byte() < 240 ? in.pick(kRequestTypes) : in.byte();
    setup.bRequest = in.byte() < 240 ? in.pick(kRequests) : in.byte();
    const uint8_t selector = in.below(0x13);  // every streaming, camera and processing control
    setup.wValue = static_cast<uint16_t>(selector << 8 | (in.byte() < 240 ? 0 : in.byte()));
    const uint8_t interfaceChoice = in.byte();
    setup.wIndex = interfaceChoice < 240
                           ? static_cast<uint16_t>(in.pick(kEntities) << 8 | interfaceChoice % 2)
                           : in.integer<uint16_t>();
    setup.wLength = in.byte() < 224 ? in.pick(kLengths) : in.integer<uint16_t>() % 512;
    std::vector<uint8_t> data;
    if ((setup.bRequestType & USB_DIR_IN) == 0) {
        const std::string bytes = in.byte() < 224 ? in.text(setup.wLength) : in.text(512);
        data.assign(bytes.begin(), bytes.end());
    }

    const uvcemu::ControlReply reply = gadget.link->controlRequest(setup, data, kTimeout);
    FUZZ_CHECK(reply.status != uvcemu::LinkStatus::Timeout);
    FUZZ_CHECK(reply.data.size() <= setup.wLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Nodes nodes;
    FuzzInput in(data, size);
    uvctest::GadgetFixture& gadget = nodes.node(in.below(1)).gadget;
    const uint8_t streaming = gadget.link->describe().streamingInterface;

    bool streamSelected = false;
    for (int step = 0; step < 16 && !in.empty(); ++step) {
        if (in.byte() < 232) {
            controlRequest(in, gadget);
        } else {
            streamSelected = in.flag();
            const uvcemu::LinkStatus status =
                    gadget.link->setInterface(streaming, streamSelected ? 1 : 0, kTimeout);
            FUZZ_CHECK(status != uvcemu::LinkStatus::Timeout);
        }
    }
    // The next input starts with the stream off.
    if (streamSelected) gadget.link->setInterface(streaming, 0, kTimeout);
    FUZZ_CHECK(gadget.counters().strayResponses == 0);
    return 0;
}
