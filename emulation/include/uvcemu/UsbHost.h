#pragma once

// Emulated USB hosts of a UVC gadget. Each replays, request by request, what one host operating
// system's UVC driver sends, and checks the answers as that driver would. Results are a status
// plus a readable failure text; nothing here throws or asserts.

#include <linux/usb/ch9.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <uvcemu/GadgetLink.h>

namespace uvcemu {

// What the gadget function's descriptors tell the host, read from its configfs tree.
struct FrameDescription {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> intervals;  // 100 ns units, in the order of the descriptor
};

struct FormatDescription {
    bool compressed = false;               // MJPEG
    uint32_t fourcc = 0;                   // V4L2 code: YUYV, NV12 or MJPG
    uint32_t bitsPerPixel = 0;             // uncompressed formats only
    std::vector<FrameDescription> frames;  // bFrameIndex = position + 1

    // The largest frame this format can carry: width x height x bits per pixel / 8, or width x
    // height for MJPEG (one byte per pixel, as the function is configured).
    uint32_t maxVideoFrameSize(const FrameDescription& frame) const;
};

// A unit of the video control interface: the number a host addresses it by and its bmControls
// (bit n is bit n % 8 of the descriptor's byte n / 8).
struct ControlUnitDescription {
    uint8_t id = 0;
    uint32_t controls = 0;
    bool advertises(uint8_t bit) const { return id != 0 && bit < 32 && (controls >> bit & 1); }
};

struct FunctionDescription {
    uint32_t bcdUVC = 0x0110;
    uint32_t maxPacket = 1024;               // streaming_maxpacket
    std::vector<FormatDescription> formats;  // bFormatIndex = position + 1
    ControlUnitDescription cameraTerminal;
    ControlUnitDescription processingUnit;

    // Bytes of the probe/commit control for this UVC version: 26, 34 or 48.
    uint16_t streamingControlSize() const;
};

// Reads "streaming_maxpacket", "control/header/h/bcdUVC", the camera terminal's and processing
// unit's numbers and bmControls, and the formats as the kernel numbers
// them: when the formats are linked into "streaming/header/h", every linked format by its
// bFormatIndex (one whose GUID is neither YUY2 nor NV12 too, with fourcc 0) and its frames by
// bFrameIndex. A tree without those links or numbers is read as a reader without them sees it:
// "streaming/uncompressed/u" (first, when its GUID is YUY2 or NV12) and "streaming/mjpeg/m", with
// each format's frames in ascending order of area. False, with `error` set, when nothing usable is
// found.
bool readFunctionDescription(const std::string& functionDir, FunctionDescription* out,
                             std::string* error);

enum class HostStatus {
    Ok,
    Failed,    // an answer a real host would reject (the failure text says which and why)
    Timeout,   // a request got no answer within the time-out
    NoDevice,  // the gadget is not on the bus
};

const char* toString(HostStatus status);

struct HostResult {
    HostStatus status = HostStatus::Ok;
    std::string failure;  // empty when Ok

    bool ok() const { return status == HostStatus::Ok; }
    static HostResult success() { return {}; }
    static HostResult fail(HostStatus status, std::string text) {
        return {status, std::move(text)};
    }
};

struct ReceivedFrame {
    std::vector<uint8_t> bytes;
    uint32_t bytesused = 0;
    uint32_t sequence = 0;
    std::chrono::steady_clock::time_point receivedAt;
};

// One control transfer as the host sent it, and how it ended.
struct RequestRecord {
    usb_ctrlrequest setup{};
    LinkStatus outcome = LinkStatus::Ok;
    size_t replyLength = 0;
};

// A camera-terminal or processing-unit control as a host's UVC driver knows it: where it is, its
// size, and which GET requests the driver asks of it when the descriptors advertise it.
struct HostControl {
    const char* name;
    bool onCameraTerminal;  // else on the processing unit
    uint8_t selector;
    uint8_t bit;  // in the unit's bmControls
    uint8_t size;
    bool isSigned;
    bool range;                  // asks GET_MIN, GET_MAX, GET_RES and GET_DEF
    bool hasDefault;             // asks GET_DEF (range controls too)
    bool modes;                  // asks GET_RES: the modes offered (auto-exposure)
    bool readable;               // GET_CUR
    uint16_t sinceUvc = 0x0100;  // the first bcdUVC that defines it
};

// The controls the hosts know (UVC 1.1 and 1.5's camera terminal and processing unit), by name.
const std::vector<HostControl>& hostControls();
const HostControl* findHostControl(const std::string& name);

// What a host read of one control.
struct ControlValues {
    const HostControl* control = nullptr;
    uint8_t info = 0;  // GET_INFO
    int32_t min = 0, max = 0, res = 0, def = 0, cur = 0;
};

enum class Pacing {
    FrameRate,  // one frame per committed frame interval
    AsFastAsAsked,
};

// The UVC class request codes and streaming control selectors.
enum : uint8_t {
    kSetCur = 0x01,
    kGetCur = 0x81,
    kGetMin = 0x82,
    kGetMax = 0x83,
    kGetRes = 0x84,
    kGetLen = 0x85,
    kGetInfo = 0x86,
    kGetDef = 0x87,
};
enum : uint8_t {
    kProbeControl = 0x01,
    kCommitControl = 0x02,
};

class UsbHost {
public:
    UsbHost(std::shared_ptr<GadgetLink> link, FunctionDescription function);
    virtual ~UsbHost();

    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    virtual const char* name() const = 0;

    // Every request waits this long for its answer (5 s, as the real hosts).
    void setRequestTimeout(std::chrono::milliseconds timeout) { mTimeout = timeout; }
    std::chrono::milliseconds requestTimeout() const { return mTimeout; }

    // Connects and runs the driver's probe-time requests.
    HostResult enumerate();
    // An application opens the camera (Linux and macOS query the controls then).
    HostResult openCamera();
    // Probes the format (1-based indexes as the host sends them) and the interval as given; the
    // probe the device agrees to is kept for start().
    HostResult negotiate(int formatIndex, int frameIndex, uint32_t interval);
    // Commits the negotiated probe and selects the streaming alternate setting.
    HostResult start();
    // Receives `count` frames and checks each against the committed format.
    HostResult receiveFrames(size_t count, std::vector<ReceivedFrame>* frames,
                             Pacing pacing = Pacing::AsFastAsAsked);
    // Selects alternate setting 0 of the streaming interface.
    HostResult stop();
    void disconnect();

    // A raw control transfer, for hostile-input sweeps; recorded like the host's own requests.
    ControlReply controlRequest(const usb_ctrlrequest& setup,
                                const std::vector<uint8_t>& data = {});
    // A raw transfer that must stall; fails with a text when it is answered instead.
    HostResult expectStall(const usb_ctrlrequest& setup, const std::vector<uint8_t>& data = {});

    // The driver's query of every control the descriptors advertise and it knows: GET_INFO (unless
    // the driver asked it before), then the ranges, default and current value it asks, each of the
    // control's size; a range must hold its default and current value, a mode must be one it
    // offers. A control that stalls or answers wrongly is left out and its failure kept in
    // controlFailures(), as a driver logs it and goes on; the result is the first such failure.
    // What was read is in controls().
    HostResult queryControls(bool askInfo = true);
    // GET_INFO of every advertised control, kept for a later queryControls(false); a control
    // that fails it is logged.
    HostResult queryControlInfo();
    const std::vector<ControlValues>& controls() const { return mControls; }
    // Every control query that failed since the host was made, as the driver would log it.
    const std::vector<std::string>& controlFailures() const { return mControlFailures; }
    bool advertises(const HostControl& control) const;
    // SET_CUR of one control with `value` in its size, and one GET request of it.
    HostResult setControl(const std::string& name, int32_t value);
    HostResult getControl(const std::string& name, uint8_t request, int32_t* value);
    // GET_CUR of the video control interface's request error code.
    HostResult requestErrorCode(uint8_t* code);
    // The setup packet of `request` to that control, with `length` in place of its size.
    usb_ctrlrequest controlRequestFor(const HostControl& control, uint8_t request,
                                      uint16_t length) const;

    // Builds the setup packet of a class request to the streaming interface's control `selector`.
    usb_ctrlrequest streamingRequest(uint8_t request, uint8_t selector, uint16_t length) const;
    // The same to the control interface, for unit or terminal `entity`.
    usb_ctrlrequest controlInterfaceRequest(uint8_t request, uint8_t entity, uint8_t selector,
                                            uint16_t length) const;

    const FunctionDescription& function() const { return mFunction; }
    // The last probe agreed on and the last committed control (empty before).
    const std::vector<uint8_t>& probe() const { return mProbe; }
    const std::vector<uint8_t>& committed() const { return mCommitted; }
    const std::vector<RequestRecord>& history() const { return mHistory; }
    void clearHistory() { mHistory.clear(); }

protected:
    virtual HostResult enumerateRequests() = 0;
    virtual HostResult openCameraRequests() { return HostResult::success(); }
    virtual HostResult negotiateRequests(const std::vector<uint8_t>& wanted) = 0;
    virtual HostResult startRequests();

    // Building blocks of the drivers' sequences; each checks the answer's length.
    HostResult getStreaming(uint8_t request, uint8_t selector, uint16_t length,
                            std::vector<uint8_t>* reply);
    HostResult setStreaming(uint8_t selector, const std::vector<uint8_t>& control, uint16_t length);
    // Checks a probe/commit answer: indexes in range, sizes as configured.
    HostResult checkStreamingControl(const char* what, const std::vector<uint8_t>& control) const;
    // Checks that GET_CUR read back the format, frame and interval that were set.
    HostResult checkReadBack(const std::vector<uint8_t>& sent,
                             const std::vector<uint8_t>& read) const;
    bool offersInterval(uint8_t formatIndex, uint8_t frameIndex, uint32_t interval) const;
    // The probe the host sends for a format choice: bmHint 1 and the three choices, else zero.
    std::vector<uint8_t> probeFor(int formatIndex, int frameIndex, uint32_t interval,
                                  uint16_t size) const;
    HostResult setStreamingAlt(uint8_t altSetting);

    std::vector<uint8_t> mProbe;
    std::vector<uint8_t> mCommitted;
    std::vector<ControlValues> mControls;
    std::vector<std::string> mControlFailures;
    std::vector<int> mControlInfo;  // by position in hostControls(); -1 while unknown

    HostResult queryValue(const HostControl& control, uint8_t request, int32_t* value);

private:
    HostResult queryControl(const HostControl& control, bool askInfo, ControlValues* values);

    ControlReply transfer(const usb_ctrlrequest& setup, const std::vector<uint8_t>& data);
    HostResult checkFrame(const ReceivedFrame& frame) const;

    std::shared_ptr<GadgetLink> mLink;
    FunctionDescription mFunction;
    LinkDescription mDescription;
    std::chrono::milliseconds mTimeout{5000};
    std::vector<RequestRecord> mHistory;
};

// Linux's UVC driver: CONNECT, SET_INTERFACE alt 0, GET_INFO on every advertised control,
// GET_DEF probe (optional), SET_CUR probe with it, GET_CUR probe; when an application opens the
// camera, the controls' ranges, defaults and current values; on a format choice SET_CUR probe,
// GET_MIN and GET_MAX probe, then SET_CUR and GET_CUR probe up to twice.
class LinuxHost : public UsbHost {
public:
    using UsbHost::UsbHost;
    const char* name() const override { return "Linux"; }

protected:
    HostResult enumerateRequests() override;
    HostResult openCameraRequests() override;
    HostResult negotiateRequests(const std::vector<uint8_t>& wanted) override;

    // Bytes of the host's SET_CUR on the probe control.
    virtual uint16_t probeSetLength() const;
};

// macOS: as Linux, but its SET_CUR probe carries 34 bytes even to a UVC 1.5 function.
class MacHost : public LinuxHost {
public:
    using LinuxHost::LinuxHost;
    const char* name() const override { return "macOS"; }

protected:
    uint16_t probeSetLength() const override;
};

// Windows: GET_INFO and GET_LEN on the probe control at enumeration; when an application opens
// the camera, GET_LEN and the query of every advertised control; then GET_DEF, GET_MIN, GET_MAX,
// GET_RES, SET_CUR and GET_CUR probe on a format choice, with GET_LEN's length.
class WindowsHost : public UsbHost {
public:
    using UsbHost::UsbHost;
    const char* name() const override { return "Windows"; }

protected:
    HostResult enumerateRequests() override;
    HostResult openCameraRequests() override;
    HostResult negotiateRequests(const std::vector<uint8_t>& wanted) override;

private:
    uint16_t mControlLength = 0;  // from GET_LEN
};

// The hosts above, for a choice made in a table or on a command line.
enum class HostKind { Linux, Windows, Mac };

// The host's name, as its class's name() gives it: "Linux", "Windows" or "macOS".
const char* toString(HostKind kind);
std::unique_ptr<UsbHost> makeHost(HostKind kind, std::shared_ptr<GadgetLink> link,
                                  const FunctionDescription& function);

// The units usb_f_uvc numbers, and the two controls it advertises.
constexpr uint8_t kCameraTerminalId = 1;
constexpr uint8_t kProcessingUnitId = 2;
constexpr uint8_t kCtAeModeControl = 0x02;
constexpr uint8_t kPuBrightnessControl = 0x02;
constexpr uint8_t kRequestErrorCodeControl = 0x02;  // of the interface itself (entity 0)

}  // namespace uvcemu
