// The request sequence of Windows's UVC driver: the probe control's length comes from GET_LEN.

#include <endian/LittleEndian.h>
#include <uvcemu/UsbHost.h>

#include "HostText.h"

namespace uvcemu {

namespace {

// Bit 0 of the GET_INFO answer says that GET requests are supported, bit 1 that SET requests are.
constexpr uint8_t kInfoGetAndSet = 0x03;

}  // namespace

// Must succeed before negotiateRequests: it stores mControlLength only after both answers pass, so
// a run that fails leaves the earlier value in place.
HostResult WindowsHost::enumerateRequests() {
    std::vector<uint8_t> info;
    HostResult result = getStreaming(kGetInfo, kProbeControl, 1, &info);
    if (!result.ok()) return result;
    // Both bits must be set, and higher bits are ignored: 0x0B passes, while 0x01 (GET only)
    // fails.
    if ((info[0] & kInfoGetAndSet) != kInfoGetAndSet)
        return HostResult::fail(HostStatus::Failed,
                                "GET_INFO(probe) reports " + std::to_string(info[0]) +
                                        ": the probe control must support GET and SET");

    std::vector<uint8_t> length;
    result = getStreaming(kGetLen, kProbeControl, 2, &length);
    if (!result.ok()) return result;
    const uint16_t reported = ::uvcbridge::readLe16(length.data());
    // The expected length depends on the UVC release the function declares. The failure text takes
    // that release from bcdUVC's digits: 0x0150 gives 1 from the high byte and 5 from the next
    // four bits, so "1.5".
    if (reported != function().streamingControlSize())
        return HostResult::fail(HostStatus::Failed,
                                "GET_LEN(probe) reports " + std::to_string(reported) +
                                        " bytes; UVC " + std::to_string(function().bcdUVC >> 8) +
                                        "." + std::to_string((function().bcdUVC >> 4) & 0xf) +
                                        " needs " +
                                        std::to_string(function().streamingControlSize()));
    mControlLength = reported;
    return HostResult::success();
}

// The property page: every control's length, then what it holds.
HostResult WindowsHost::openCameraRequests() {
    for (const HostControl& control : hostControls()) {
        if (!advertises(control)) continue;
        int32_t length = 0;
        HostResult result = queryValue(control, kGetLen, &length);
        // A wrong length becomes a Failed result, so it is recorded below just like a request the
        // function failed.
        if (result.ok() && length != control.size)
            result = HostResult::fail(HostStatus::Failed,
                                      std::string(control.name) + " GET_LEN reports " +
                                              std::to_string(length) + " where the control has " +
                                              std::to_string(control.size) + " bytes");
        if (result.status == HostStatus::Failed) mControlFailures.push_back(result.failure);
        // Ok and Failed both go on to the next control, so one bad control doesn't hide the rest;
        // a result of another kind ends the sequence at once.
        if (result.status != HostStatus::Ok && result.status != HostStatus::Failed) return result;
    }
    // A control that fails is left off the property page.
    const HostResult result = queryControls();
    return result.status == HostStatus::Failed ? HostResult::success() : result;
}

// Stops at the first failure, and mProbe changes only when the whole exchange has passed.
HostResult WindowsHost::negotiateRequests(const std::vector<uint8_t>& wanted) {
    if (mControlLength == 0)
        return HostResult::fail(HostStatus::Failed, "negotiation before enumeration");
    struct Query {
        uint8_t request;
        const char* name;  // null: only the length is checked (a resolution is not a setting)
    };
    static constexpr Query kRanges[] = {
            {kGetDef, "GET_DEF(probe)"},
            {kGetMin, "GET_MIN(probe)"},
            {kGetMax, "GET_MAX(probe)"},
            {kGetRes, nullptr},
    };
    for (const Query& query : kRanges) {
        std::vector<uint8_t> answer;
        HostResult result = getStreaming(query.request, kProbeControl, mControlLength, &answer);
        if (result.ok() && query.name) result = checkStreamingControl(query.name, answer);
        if (!result.ok()) return result;
    }

    // The order matters: GET_CUR has to follow the SET to show what the function made of the
    // wanted settings, which is then checked by itself and against them.
    HostResult result = setStreaming(kProbeControl, wanted, mControlLength);
    std::vector<uint8_t> current;
    if (result.ok()) result = getStreaming(kGetCur, kProbeControl, mControlLength, &current);
    if (result.ok()) result = checkStreamingControl("GET_CUR(probe)", current);
    if (result.ok()) result = checkReadBack(wanted, current);
    if (!result.ok()) return result;
    // Keeps the function's answer, not the block that was asked for.
    mProbe = current;
    return HostResult::success();
}

}  // namespace uvcemu
