// The request sequences of Linux's UVC driver (and macOS's, which differs in one length).

#include <endian/LittleEndian.h>
#include <uvcemu/UsbHost.h>

namespace uvcemu {

namespace {

constexpr size_t kCompQuality = 12;
constexpr size_t kMaxPayloadTransferSize = 22;

}  // namespace

uint16_t LinuxHost::probeSetLength() const {
    return function().streamingControlSize();
}

HostResult LinuxHost::enumerateRequests() {
    HostResult result = setStreamingAlt(0);
    if (!result.ok()) return result;
    // The driver learns what each advertised control supports; one it cannot ask is logged.
    result = queryControlInfo();
    if (!result.ok()) return result;

    // Default streaming parameters, when the device has them; then the probe's current value,
    // which every later commit starts from.
    const uint16_t size = function().streamingControlSize();
    std::vector<uint8_t> defaults;
    result = getStreaming(kGetDef, kProbeControl, size, &defaults);
    if (result.status == HostStatus::NoDevice) return result;
    if (result.ok()) {
        result = checkStreamingControl("GET_DEF(probe)", defaults);
        if (!result.ok()) return result;
        result = setStreaming(kProbeControl, defaults, probeSetLength());
        if (!result.ok()) return result;
    }
    std::vector<uint8_t> current;
    result = getStreaming(kGetCur, kProbeControl, size, &current);
    if (!result.ok()) return result;
    return checkStreamingControl("GET_CUR(probe)", current);
}

// What each control supports is known from enumeration; one that fails its query is only
// logged.
HostResult LinuxHost::openCameraRequests() {
    const HostResult result = queryControls(false);
    return result.status == HostStatus::Failed ? HostResult::success() : result;
}

HostResult LinuxHost::negotiateRequests(const std::vector<uint8_t>& wanted) {
    const uint16_t size = function().streamingControlSize();
    HostResult result = setStreaming(kProbeControl, wanted, probeSetLength());
    if (!result.ok()) return result;

    std::vector<uint8_t> minimum, maximum;
    result = getStreaming(kGetMin, kProbeControl, size, &minimum);
    if (result.ok()) result = checkStreamingControl("GET_MIN(probe)", minimum);
    if (result.ok()) result = getStreaming(kGetMax, kProbeControl, size, &maximum);
    if (result.ok()) result = checkStreamingControl("GET_MAX(probe)", maximum);
    if (!result.ok()) return result;

    std::vector<uint8_t> probe = wanted;
    probe[kCompQuality] = maximum[kCompQuality];
    probe[kCompQuality + 1] = maximum[kCompQuality + 1];

    std::vector<uint8_t> current;
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = setStreaming(kProbeControl, probe, probeSetLength());
        if (result.ok()) result = getStreaming(kGetCur, kProbeControl, size, &current);
        if (result.ok()) result = checkStreamingControl("GET_CUR(probe)", current);
        if (result.ok()) result = checkReadBack(probe, current);
        if (!result.ok()) return result;
        // The payload fits the endpoint: no need to ask for a smaller one.
        if (::uvcbridge::readLe32(&current[kMaxPayloadTransferSize]) <= function().maxPacket) break;
    }
    mProbe = current;
    return HostResult::success();
}

uint16_t MacHost::probeSetLength() const {
    return std::min<uint16_t>(function().streamingControlSize(), 34);
}

}  // namespace uvcemu
