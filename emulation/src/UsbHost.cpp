/*
 * Plays the USB host towards a gadget and checks the answers it gets. The public calls run in the
 * order enumerate, negotiate, start, receiveFrames and stop, and the Requests methods they call
 * let a kind of host choose its own sequence. Negotiation leaves its result in mProbe; start
 * commits that and keeps it in mCommitted, against which received frames are checked. Control
 * requests all pass through transfer, which records them in mHistory.
 */
#include <uvcemu/UsbHost.h>

#include <algorithm>
#include <thread>

#include <endian/LittleEndian.h>

#include "HostText.h"

namespace uvcemu {

namespace {

using ::uvcbridge::readLe32;
using ::uvcbridge::writeLe32;

// Offsets of the probe/commit control's fields.
constexpr size_t kFormatIndex = 2;
constexpr size_t kFrameIndex = 3;
// Four bytes, low byte first, in units of 100 ns.
constexpr size_t kFrameInterval = 4;
constexpr size_t kMaxVideoFrameSize = 18;
constexpr size_t kMaxPayloadTransferSize = 22;
// The end of the last field read here: the payload size occupies bytes 22 to 25.
constexpr size_t kMinimumControlSize = 26;

}  // namespace

// A value outside the enumerators gives "?".
const char* toString(HostStatus status) {
    switch (status) {
        case HostStatus::Ok:
            return "ok";
        case HostStatus::Failed:
            return "failed";
        case HostStatus::Timeout:
            return "timeout";
        case HostStatus::NoDevice:
            return "no device";
    }
    return "?";
}

// The link is asked through mLink because the parameter has been moved from, so mLink must be
// declared before mDescription. The interface numbers are read this once and used for the host's
// whole life.
UsbHost::UsbHost(std::shared_ptr<GadgetLink> link, FunctionDescription function)
    : mLink(std::move(link)), mFunction(std::move(function)), mDescription(mLink->describe()) {}

UsbHost::~UsbHost() = default;

// Whatever status the failed connect had, the result is NoDevice.
HostResult UsbHost::enumerate() {
    if (mLink->connect(mTimeout) != LinkStatus::Ok)
        return HostResult::fail(HostStatus::NoDevice, "the gadget did not appear on the bus");
    return enumerateRequests();
}

HostResult UsbHost::openCamera() {
    return openCameraRequests();
}

HostResult UsbHost::negotiate(int formatIndex, int frameIndex, uint32_t interval) {
    // A failed negotiation thus leaves mProbe empty, and start refuses instead of committing an
    // older result.
    mProbe.clear();
    return negotiateRequests(
            probeFor(formatIndex, frameIndex, interval, mFunction.streamingControlSize()));
}

HostResult UsbHost::start() {
    if (mProbe.empty())
        return HostResult::fail(HostStatus::Failed, "start without a negotiated probe");
    return startRequests();
}

// Commits first and then selects alternate setting 1. The commit is remembered before the switch,
// so mCommitted stays set even if SET_INTERFACE fails.
HostResult UsbHost::startRequests() {
    HostResult result = setStreaming(kCommitControl, mProbe, mFunction.streamingControlSize());
    if (!result.ok()) return result;
    mCommitted = mProbe;
    return setStreamingAlt(1);
}

// mProbe and mCommitted are kept, so start can commit the same parameters again without a new
// negotiation.
HostResult UsbHost::stop() {
    return setStreamingAlt(0);
}

void UsbHost::disconnect() {
    mLink->disconnect();
}

// Appends up to count frames and stops at the first failure. The frames accepted before it stay in
// *frames; the failing one is not added.
HostResult UsbHost::receiveFrames(size_t count, std::vector<ReceivedFrame>* frames, Pacing pacing) {
    if (mCommitted.empty())
        return HostResult::fail(HostStatus::Failed, "frames asked for before a commit");
    // An interval of 333333 units gives 33333300 ns, about 30 frames a second.
    const auto interval =
            std::chrono::nanoseconds(uint64_t(readLe32(&mCommitted[kFrameInterval])) * 100);
    const auto begin = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
        // Deadlines count from begin, so a late frame does not delay those after it: at 333333
        // units, frame 3 is due 99999900 ns after the start. A deadline already past returns at
        // once.
        if (pacing == Pacing::FrameRate) std::this_thread::sleep_until(begin + interval * i);
        LinkFrame taken = mLink->takeFrame(mTimeout);
        // This number counts within the call, while checkFrame names a frame by the sequence
        // number the link gave it.
        HostResult result = fromLink(taken.status, "frame " + std::to_string(i));
        if (!result.ok()) return result;

        ReceivedFrame frame;
        // The size has to be taken before the bytes are moved out.
        frame.bytesused = static_cast<uint32_t>(taken.bytes.size());
        frame.bytes = std::move(taken.bytes);
        frame.sequence = taken.sequence;
        frame.receivedAt = std::chrono::steady_clock::now();
        result = checkFrame(frame);
        if (!result.ok()) return result;
        frames->push_back(std::move(frame));
    }
    return HostResult::success();
}

// Linux takes a compressed frame larger than the committed maximum as overflowing, and an
// uncompressed one of any other size than the frame's as broken.
HostResult UsbHost::checkFrame(const ReceivedFrame& frame) const {
    // UVC indices start at 1. They are not checked again here, so mProbe must hold only a control
    // that passed checkStreamingControl before it is committed.
    const FormatDescription& format = mFunction.formats[mCommitted[kFormatIndex] - 1];
    const FrameDescription& described = format.frames[mCommitted[kFrameIndex] - 1];
    const uint32_t maximum = readLe32(&mCommitted[kMaxVideoFrameSize]);
    const std::string name = "frame " + std::to_string(frame.sequence);
    if (frame.bytesused == 0) return HostResult::fail(HostStatus::Failed, name + " is empty");
    if (frame.bytesused > maximum)
        return HostResult::fail(HostStatus::Failed, name + " of " +
                                                            std::to_string(frame.bytesused) +
                                                            " bytes exceeds dwMaxVideoFrameSize " +
                                                            std::to_string(maximum));
    // A compressed frame may be smaller than the maximum, but an uncompressed one must have
    // exactly the computed size.
    if (!format.compressed && frame.bytesused != format.maxVideoFrameSize(described))
        return HostResult::fail(HostStatus::Failed,
                                name + " carries " + std::to_string(frame.bytesused) +
                                        " bytes; a " + std::to_string(described.width) + "x" +
                                        std::to_string(described.height) + " frame needs " +
                                        std::to_string(format.maxVideoFrameSize(described)));
    return HostResult::success();
}

ControlReply UsbHost::controlRequest(const usb_ctrlrequest& setup,
                                     const std::vector<uint8_t>& data) {
    return transfer(setup, data);
}

// Reverses the usual reading: only a stall succeeds, and an answered request fails. Time-outs and
// a lost device still come back as themselves.
HostResult UsbHost::expectStall(const usb_ctrlrequest& setup, const std::vector<uint8_t>& data) {
    const ControlReply reply = transfer(setup, data);
    const std::string what = describeRequest(setup);
    if (reply.status == LinkStatus::Stall) return HostResult::success();
    if (reply.status == LinkStatus::Ok)
        return HostResult::fail(HostStatus::Failed, what + " was answered (" +
                                                            std::to_string(reply.data.size()) +
                                                            " bytes) where a stall was due");
    return fromLink(reply.status, what);
}

// Failed transfers are recorded too, with their status and the size of the answer.
ControlReply UsbHost::transfer(const usb_ctrlrequest& setup, const std::vector<uint8_t>& data) {
    ControlReply reply = mLink->controlRequest(setup, data, mTimeout);
    mHistory.push_back({setup, reply.status, reply.data.size()});
    return reply;
}

// Bit 7 of a UVC request code gives its direction: GET_CUR, 0x81, reads from the device and
// SET_CUR, 0x01, writes to it. The selector goes into wValue's high byte, so selector 1 becomes
// 0x0100.
usb_ctrlrequest UsbHost::streamingRequest(uint8_t request, uint8_t selector,
                                          uint16_t length) const {
    usb_ctrlrequest setup{};
    setup.bRequestType =
            USB_TYPE_CLASS | USB_RECIP_INTERFACE | (request & 0x80 ? USB_DIR_IN : USB_DIR_OUT);
    setup.bRequest = request;
    setup.wValue = static_cast<uint16_t>(selector << 8);
    setup.wIndex = mDescription.streamingInterface;
    setup.wLength = length;
    return setup;
}

usb_ctrlrequest UsbHost::controlInterfaceRequest(uint8_t request, uint8_t entity, uint8_t selector,
                                                 uint16_t length) const {
    usb_ctrlrequest setup = streamingRequest(request, selector, length);
    // Replaces the streaming interface by the entity and the control interface: entity 2 on
    // interface 0 gives 0x0200.
    setup.wIndex = static_cast<uint16_t>(entity << 8 | mDescription.controlInterface);
    return setup;
}

// *reply is replaced only by an answer of exactly the requested length, so callers may index up to
// that length after success.
HostResult UsbHost::getStreaming(uint8_t request, uint8_t selector, uint16_t length,
                                 std::vector<uint8_t>* reply) {
    const usb_ctrlrequest setup = streamingRequest(request, selector, length);
    ControlReply answer = transfer(setup, {});
    const std::string what = describeRequest(setup);
    HostResult result = fromLink(answer.status, what);
    if (!result.ok()) return result;
    if (answer.data.size() != length)
        return HostResult::fail(HostStatus::Failed,
                                what + " answered " + std::to_string(answer.data.size()) +
                                        " bytes, expected " + std::to_string(length));
    *reply = std::move(answer.data);
    return HostResult::success();
}

HostResult UsbHost::setStreaming(uint8_t selector, const std::vector<uint8_t>& control,
                                 uint16_t length) {
    std::vector<uint8_t> data = control;
    // Cuts or pads with zeros to the length this host sends: 48 bytes sent as 34 lose the last 14,
    // and 26 sent as 34 gain 8 zeros.
    data.resize(length, 0);
    const usb_ctrlrequest setup = streamingRequest(kSetCur, selector, length);
    return fromLink(transfer(setup, data).status, describeRequest(setup));
}

// Alternate setting 0 ends streaming and 1 begins it, as stop and startRequests use it.
HostResult UsbHost::setStreamingAlt(uint8_t altSetting) {
    const LinkStatus status =
            mLink->setInterface(mDescription.streamingInterface, altSetting, mTimeout);
    return fromLink(status, "SET_INTERFACE(" + std::to_string(mDescription.streamingInterface) +
                                    ", alt " + std::to_string(altSetting) + ")");
}

// Compares a streaming control with the configured function. The order is needed: the length is
// checked before fields are read, and each index before it selects a format or frame.
HostResult UsbHost::checkStreamingControl(const char* what,
                                          const std::vector<uint8_t>& control) const {
    auto failed = [&](const std::string& text) {
        return HostResult::fail(HostStatus::Failed, std::string(what) + ": " + text);
    };
    if (control.size() < kMinimumControlSize)
        return failed(std::to_string(control.size()) +
                      " bytes is too short for a streaming control");
    const unsigned formatIndex = control[kFormatIndex];
    const unsigned frameIndex = control[kFrameIndex];
    if (formatIndex < 1 || formatIndex > mFunction.formats.size())
        return failed("bFormatIndex " + std::to_string(formatIndex) + " outside 1.." +
                      std::to_string(mFunction.formats.size()));
    const FormatDescription& format = mFunction.formats[formatIndex - 1];
    if (frameIndex < 1 || frameIndex > format.frames.size())
        return failed("bFrameIndex " + std::to_string(frameIndex) + " outside 1.." +
                      std::to_string(format.frames.size()));
    const uint32_t frameSize = readLe32(&control[kMaxVideoFrameSize]);
    const uint32_t expectedFrameSize = format.maxVideoFrameSize(format.frames[frameIndex - 1]);
    // The size must match exactly, for compressed formats as well.
    if (frameSize != expectedFrameSize)
        return failed("dwMaxVideoFrameSize " + std::to_string(frameSize) + ", configured " +
                      std::to_string(expectedFrameSize));
    const uint32_t payload = readLe32(&control[kMaxPayloadTransferSize]);
    if (payload != mFunction.maxPacket)
        return failed("dwMaxPayloadTransferSize " + std::to_string(payload) + ", configured " +
                      std::to_string(mFunction.maxPacket));
    return HostResult::success();
}

// The device may answer another interval than the one sent, as UVC lets it, when that is one the
// frame offers: the host then streams at that one, as the real drivers do.
HostResult UsbHost::checkReadBack(const std::vector<uint8_t>& sent,
                                  const std::vector<uint8_t>& read) const {
    // Renders the three negotiated fields as text such as "1/2/333333", which serves both for the
    // comparison and for the message.
    auto field = [](const std::vector<uint8_t>& control) {
        return std::to_string(control[kFormatIndex]) + "/" + std::to_string(control[kFrameIndex]) +
               "/" + std::to_string(readLe32(&control[kFrameInterval]));
    };
    if (sent[kFormatIndex] == read[kFormatIndex] && sent[kFrameIndex] == read[kFrameIndex] &&
        offersInterval(read[kFormatIndex], read[kFrameIndex], readLe32(&read[kFrameInterval])))
        return HostResult::success();
    // An exact echo of what was sent is accepted even when the frame does not list that interval.
    if (field(sent) != field(read))
        return HostResult::fail(HostStatus::Failed, "GET_CUR read back format/frame/interval " +
                                                            field(read) + " after SET_CUR of " +
                                                            field(sent));
    return HostResult::success();
}

// Looks for the exact interval among those listed for the frame. Indices outside the function give
// false, so callers need not check them first.
bool UsbHost::offersInterval(uint8_t formatIndex, uint8_t frameIndex, uint32_t interval) const {
    if (formatIndex < 1 || formatIndex > mFunction.formats.size()) return false;
    const FormatDescription& format = mFunction.formats[formatIndex - 1];
    if (frameIndex < 1 || frameIndex > format.frames.size()) return false;
    const std::vector<uint32_t>& offered = format.frames[frameIndex - 1].intervals;
    return std::find(offered.begin(), offered.end(), interval) != offered.end();
}

// Leaves all other fields zero for the device to fill in. The size must reach past the interval's
// bytes 4 to 7.
std::vector<uint8_t> UsbHost::probeFor(int formatIndex, int frameIndex, uint32_t interval,
                                       uint16_t size) const {
    std::vector<uint8_t> probe(size, 0);
    probe[0] = 1;  // bmHint: keep dwFrameInterval
    probe[kFormatIndex] = static_cast<uint8_t>(formatIndex);
    probe[kFrameIndex] = static_cast<uint8_t>(frameIndex);
    // Low byte first: 333333 is 0x00051615 and is stored as 0x15 0x16 0x05 0x00.
    writeLe32(&probe[kFrameInterval], interval);
    return probe;
}

const char* toString(HostKind kind) {
    switch (kind) {
        case HostKind::Linux:
            return "Linux";
        case HostKind::Windows:
            return "Windows";
        case HostKind::Mac:
            return "macOS";
    }
    return "?";
}

// The returned host shares ownership of the link. A kind outside the enumerators gives nullptr.
std::unique_ptr<UsbHost> makeHost(HostKind kind, std::shared_ptr<GadgetLink> link,
                                  const FunctionDescription& function) {
    switch (kind) {
        case HostKind::Linux:
            return std::make_unique<LinuxHost>(std::move(link), function);
        case HostKind::Windows:
            return std::make_unique<WindowsHost>(std::move(link), function);
        case HostKind::Mac:
            return std::make_unique<MacHost>(std::move(link), function);
    }
    return nullptr;
}

}  // namespace uvcemu
