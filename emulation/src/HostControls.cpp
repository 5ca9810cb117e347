// The camera-terminal and processing-unit controls as the hosts' UVC drivers know them, and the
// requests by which a host reads and sets them.

#include <uvcemu/UsbHost.h>

#include "HostText.h"

namespace uvcemu {

namespace {

// The four closing flags decide what queryControl asks: range, default and current value are
// queried, while the mode mask stays off. Such a control therefore gets GET_DEF, GET_MIN, GET_MAX,
// GET_RES and GET_CUR.
HostControl rangeControl(const char* name, bool onCameraTerminal, uint8_t selector, uint8_t bit,
                         uint8_t size, bool isSigned) {
    return {name, onCameraTerminal, selector, bit, size, isSigned, true, true, false, true};
}

// A one-byte setting read with GET_CUR and GET_DEF.
HostControl switchControl(const char* name, bool onCameraTerminal, uint8_t selector, uint8_t bit) {
    // With the range flag off, queryControl neither asks for MIN, MAX and RES nor checks the
    // answers against any bounds.
    return {name, onCameraTerminal, selector, bit, 1, false, false, true, false, true};
}

// Tells whether the value survives being cut to the control's bytes. One signed byte has a span of
// 256 and takes -128 to 127; two unsigned bytes take 0 to 65535.
bool fitsIn(int32_t value, const HostControl& control) {
    // Four bytes hold the bits of any int32_t, so there is nothing to check.
    if (control.size >= 4) return true;
    const int64_t span = int64_t{1} << (8 * control.size);
    return control.isSigned ? value >= -span / 2 && value < span / 2 : value >= 0 && value < span;
}

}  // namespace

// Built on the first call and never changed. An entry's position is its index in mControlInfo, and
// pointers to entries stay valid, so callers must pass references into this table and not copies.
const std::vector<HostControl>& hostControls() {
    static const std::vector<HostControl> kControls = {
            rangeControl("brightness", false, 0x02, 0, 2, true),
            rangeControl("contrast", false, 0x03, 1, 2, false),
            rangeControl("hue", false, 0x06, 2, 2, true),
            rangeControl("saturation", false, 0x07, 3, 2, false),
            rangeControl("sharpness", false, 0x08, 4, 2, false),
            rangeControl("gamma", false, 0x09, 5, 2, false),
            rangeControl("white-balance-temperature", false, 0x0a, 6, 2, false),
            rangeControl("backlight-compensation", false, 0x01, 8, 2, false),
            rangeControl("gain", false, 0x04, 9, 2, false),
            switchControl("power-line-frequency", false, 0x05, 10),
            switchControl("white-balance-temperature-auto", false, 0x0b, 12),
            {"analog-lock-status", false, 0x12, 17, 1, false, false, false, false, true},
            {"contrast-auto", false, 0x13, 18, 1, false, false, true, false, true, 0x0150},
            {"scanning-mode", true, 0x01, 0, 1, false, false, false, false, true},
            {"auto-exposure-mode", true, 0x02, 1, 1, false, false, true, true, true},
            rangeControl("exposure-time-absolute", true, 0x04, 3, 4, false),
            {"exposure-time-relative", true, 0x05, 4, 1, true, false, false, false, false},
            rangeControl("focus-absolute", true, 0x06, 5, 2, false),
    };
    return kControls;
}

// The returned pointer refers to the shared table, so queryControl can compute an index from it.
// An unknown name gives nullptr, which setControl and getControl turn into a failure.
const HostControl* findHostControl(const std::string& name) {
    for (const HostControl& control : hostControls()) {
        if (name == control.name) return &control;
    }
    return nullptr;
}

// The same selector number can occur on both units, such as 0x02 for brightness and for
// auto-exposure-mode, so the unit's id has to go into the request.
usb_ctrlrequest UsbHost::controlRequestFor(const HostControl& control, uint8_t request,
                                           uint16_t length) const {
    const ControlUnitDescription& unit =
            control.onCameraTerminal ? mFunction.cameraTerminal : mFunction.processingUnit;
    return controlInterfaceRequest(request, unit.id, control.selector, length);
}

// Sends one GET request and decodes its answer. On any failure *value is left as it was.
HostResult UsbHost::queryValue(const HostControl& control, uint8_t request, int32_t* value) {
    const bool isValue = request != kGetInfo && request != kGetLen;
    // GET_INFO answers one byte and GET_LEN two whatever the control's size; the other requests
    // answer a value as wide as the control.
    const uint16_t length = request == kGetInfo ? 1 : request == kGetLen ? 2 : control.size;
    const usb_ctrlrequest setup = controlRequestFor(control, request, length);
    const ControlReply reply = transfer(setup, {});
    const std::string what = std::string(control.name) + " " + describeRequest(setup);
    if (reply.status != LinkStatus::Ok) return fromLink(reply.status, what);
    // Both shorter and longer answers fail here, which also keeps the loop below within the data.
    if (reply.data.size() != length)
        return HostResult::fail(HostStatus::Failed,
                                what + " answered " + std::to_string(reply.data.size()) +
                                        " bytes, expected " + std::to_string(length));
    uint32_t raw = 0;
    // USB sends the low byte first: the bytes 0x34 0x12 give 0x1234.
    for (size_t i = 0; i < length; ++i) raw |= uint32_t{reply.data[i]} << (8 * i);
    // Extends the sign of a narrow value. For the two bytes 0xfff6, the exclusive-or with 0x8000
    // gives 0x7ff6, and subtracting 0x8000 gives 0xfffffff6, which is -10. Four bytes need no
    // extension, and info bits and lengths are never signed.
    if (isValue && control.isSigned && length < 4) {
        const uint32_t sign = 1u << (8 * length - 1);
        raw = (raw ^ sign) - sign;
    }
    *value = static_cast<int32_t>(raw);
    return HostResult::success();
}

// Fills *values request by request, then checks that the answers agree with one another. When it
// fails, *values may be partly filled, so queryControls keeps it only on success.
HostResult UsbHost::queryControl(const HostControl& control, bool askInfo, ControlValues* values) {
    values->control = &control;
    // Valid only because control is an element of the table itself. The size test on the next line
    // covers the time before queryControlInfo has filled mControlInfo.
    const size_t position = static_cast<size_t>(&control - hostControls().data());
    int32_t info = position < mControlInfo.size() ? mControlInfo[position] : -1;
    HostResult result = HostResult::success();
    // A driver whose GET_INFO failed before goes on with what it expects of the control.
    if (askInfo) result = queryValue(control, kGetInfo, &info);
    const bool infoKnown = info >= 0;
    // Without an answer from the device, the info byte is made up from the table: bit 0, which
    // stands for GET support, is set for a readable control.
    values->info = static_cast<uint8_t>(infoKnown ? info : control.readable ? 0x01 : 0);
    // One row per possible request: whether this control takes it, and where its answer goes.
    struct Query {
        bool asked;
        uint8_t request;
        int32_t* value;
    };
    // In the order Linux's driver fills its cache.
    const Query queries[] = {{control.hasDefault, kGetDef, &values->def},
                             {control.range, kGetMin, &values->min},
                             {control.range, kGetMax, &values->max},
                             {control.range || control.modes, kGetRes, &values->res},
                             {control.readable, kGetCur, &values->cur}};
    // The first failure ends the series, and a failed GET_INFO prevents it altogether.
    for (const Query& query : queries) {
        if (result.ok() && query.asked) result = queryValue(control, query.request, query.value);
    }
    if (!result.ok()) return result;

    const std::string name = control.name;
    auto fail = [&](const std::string& text) {
        return HostResult::fail(HostStatus::Failed, name + ": " + text);
    };
    // Checked only for info that the device gave; the made-up byte agrees with the table by
    // construction.
    if (infoKnown && (values->info & 0x01) != (control.readable ? 0x01 : 0))
        return fail("GET_INFO " + std::to_string(values->info) + " disagrees on GET_CUR");
    // The default and current values were both queried, since range controls also set those flags.
    // RES has to be at least 1.
    if (control.range) {
        if (values->min > values->max || values->res < 1)
            return fail("no range in MIN " + std::to_string(values->min) + ", MAX " +
                        std::to_string(values->max) + ", RES " + std::to_string(values->res));
        for (int32_t value : {values->def, values->cur}) {
            if (value < values->min || value > values->max)
                return fail(std::to_string(value) + " outside MIN " + std::to_string(values->min) +
                            " to MAX " + std::to_string(values->max));
        }
    }
    // RES is a mask of supported modes here, and a mode is exactly one of its bits. With RES 5,
    // mode 4 passes, mode 2 fails as not in the mask, and mode 5 fails as two bits.
    if (control.modes) {
        for (int32_t mode : {values->def, values->cur}) {
            if (mode <= 0 || (mode & (mode - 1)) != 0 || (mode & values->res) == 0)
                return fail("mode " + std::to_string(mode) + " is not one of " +
                            std::to_string(values->res));
        }
    }
    return HostResult::success();
}

// Rebuilds mControls from the advertised controls that pass queryControl. The result is the first
// control failure, even though the later controls were still queried.
HostResult UsbHost::queryControls(bool askInfo) {
    mControls.clear();
    HostResult first = HostResult::success();
    for (const HostControl& control : hostControls()) {
        if (!advertises(control)) continue;
        ControlValues values;
        HostResult result = queryControl(control, askInfo, &values);
        if (result.ok()) {
            mControls.push_back(values);
            continue;
        }
        // A time-out or a missing device concerns the whole link, so the remaining controls are
        // not tried.
        if (result.status != HostStatus::Failed) return result;
        // A driver logs the control it cannot query and goes on without it.
        mControlFailures.push_back(result.failure);
        if (first.ok()) first = result;
    }
    return first;
}

// Keeps each control's GET_INFO byte for later queryControl calls. A control that fails is noted
// and does not make the result a failure; only a time-out or a lost device does.
HostResult UsbHost::queryControlInfo() {
    const std::vector<HostControl>& known = hostControls();
    // -1 marks a control that was not asked or did not answer, which no one-byte answer can be
    // mistaken for.
    mControlInfo.assign(known.size(), -1);
    for (size_t i = 0; i < known.size(); ++i) {
        if (!advertises(known[i])) continue;
        int32_t info = 0;
        const HostResult result = queryValue(known[i], kGetInfo, &info);
        if (result.ok()) mControlInfo[i] = info;
        if (result.status == HostStatus::Failed) mControlFailures.push_back(result.failure);
        if (result.status != HostStatus::Ok && result.status != HostStatus::Failed) return result;
    }
    return HostResult::success();
}

// A bit that the function's UVC version does not define names nothing the host knows.
bool UsbHost::advertises(const HostControl& control) const {
    const ControlUnitDescription& unit =
            control.onCameraTerminal ? mFunction.cameraTerminal : mFunction.processingUnit;
    // BCD versions order like plain integers: contrast-auto, known since 0x0150, is passed over
    // for a function of version 0x0110 even if its bit 18 is set.
    return mFunction.bcdUVC >= control.sinceUvc && unit.advertises(control.bit);
}

// Sends SET_CUR without consulting advertises, so a caller can also address a control that the
// function does not offer.
HostResult UsbHost::setControl(const std::string& name, int32_t value) {
    const HostControl* control = findHostControl(name);
    if (control == nullptr) return HostResult::fail(HostStatus::Failed, "no control " + name);
    if (!fitsIn(value, *control))
        return HostResult::fail(HostStatus::Failed,
                                std::to_string(value) + " does not fit " + name + "'s " +
                                        std::to_string(control->size) + " bytes");
    // Low byte first, the reverse of queryValue: -10 in two bytes becomes 0xf6 0xff.
    std::vector<uint8_t> data(control->size);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
    const usb_ctrlrequest setup = controlRequestFor(*control, kSetCur, control->size);
    return fromLink(transfer(setup, data).status, name + " " + describeRequest(setup));
}

HostResult UsbHost::getControl(const std::string& name, uint8_t request, int32_t* value) {
    const HostControl* control = findHostControl(name);
    if (control == nullptr) return HostResult::fail(HostStatus::Failed, "no control " + name);
    return queryValue(*control, request, value);
}

// Entity 0 addresses the control interface itself rather than one of its units. *code is written
// only when exactly one byte arrives.
HostResult UsbHost::requestErrorCode(uint8_t* code) {
    const usb_ctrlrequest setup = controlInterfaceRequest(kGetCur, 0, kRequestErrorCodeControl, 1);
    const ControlReply reply = transfer(setup, {});
    HostResult result = fromLink(reply.status, "the request error code");
    if (!result.ok()) return result;
    if (reply.data.size() != 1)
        return HostResult::fail(
                HostStatus::Failed,
                "the request error code has " + std::to_string(reply.data.size()) + " bytes");
    *code = reply.data[0];
    return HostResult::success();
}

}  // namespace uvcemu
