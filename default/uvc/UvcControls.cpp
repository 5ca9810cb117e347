#define LOG_TAG "UVC-Controls"

#include "UvcControls.h"

#include <linux/usb/video.h>

#include <algorithm>
#include <cstring>

#include <log/log.h>

namespace android {

namespace {

// UVC 1.5 adds the processing unit's Contrast, Auto; the UAPI header predates it.
constexpr uint8_t kPuContrastAutoControl = 0x13;

constexpr uint8_t kInfoGet = 0x01;
constexpr uint8_t kInfoSet = 0x02;

constexpr UvcUnit kCamera = UvcUnit::CameraTerminal;
constexpr UvcUnit kProcessing = UvcUnit::ProcessingUnit;

constexpr UvcControlInfo range(const char* name, UvcUnit unit, uint8_t selector, uint8_t bit,
                               uint8_t size, bool isSigned, int32_t min, int32_t max, int32_t def) {
    return {name, unit, selector, bit,    size,   UvcControlKind::Range, isSigned, min, max,
            1,    def,  max,      0x0100, nullptr};
}

constexpr UvcControlInfo choice(const char* name, uint8_t selector, uint8_t bit, int32_t max,
                                int32_t def, int32_t maxUvc15, uint16_t sinceUvc = 0x0100) {
    return {name, kProcessing, selector, bit,      1,      UvcControlKind::Choice, false, 0, max,
            1,    def,         maxUvc15, sinceUvc, nullptr};
}

// The controls answered, with the ranges a host sees. MIN, MAX, RES and DEF never change: a host
// reads them once per enumeration.
constexpr std::array<UvcControlInfo, UvcControls::kControlCount> kTable = {{
        range("brightness", kProcessing, UVC_PU_BRIGHTNESS_CONTROL, 0, 2, true, -64, 64, 0),
        range("contrast", kProcessing, UVC_PU_CONTRAST_CONTROL, 1, 2, false, 0, 100, 50),
        range("hue", kProcessing, UVC_PU_HUE_CONTROL, 2, 2, true, -180, 180, 0),
        range("saturation", kProcessing, UVC_PU_SATURATION_CONTROL, 3, 2, false, 0, 100, 50),
        range("sharpness", kProcessing, UVC_PU_SHARPNESS_CONTROL, 4, 2, false, 0, 100, 50),
        range("gamma", kProcessing, UVC_PU_GAMMA_CONTROL, 5, 2, false, 1, 500, 100),
        range("white-balance-temperature", kProcessing, UVC_PU_WHITE_BALANCE_TEMPERATURE_CONTROL, 6,
              2, false, 2800, 6500, 4600),
        range("backlight-compensation", kProcessing, UVC_PU_BACKLIGHT_COMPENSATION_CONTROL, 8, 2,
              false, 0, 2, 0),
        range("gain", kProcessing, UVC_PU_GAIN_CONTROL, 9, 2, false, 0, 100, 0),
        // Disabled, 50 Hz, 60 Hz; UVC 1.5 adds Auto.
        choice("power-line-frequency", UVC_PU_POWER_LINE_FREQUENCY_CONTROL, 10, 2, 1, 3),
        choice("white-balance-temperature-auto", UVC_PU_WHITE_BALANCE_TEMPERATURE_AUTO_CONTROL, 12,
               1, 1, 1),
        {"analog-lock-status", kProcessing, UVC_PU_ANALOG_LOCK_STATUS_CONTROL, 17, 1,
         UvcControlKind::Status, false, 0, 1, 1, 0, 1, 0x0100, nullptr},
        choice("contrast-auto", kPuContrastAutoControl, 18, 1, 0, 1, 0x0150),
        // Manual (1) and aperture priority (8), the modes of most webcams.
        {"auto-exposure-mode", kCamera, UVC_CT_AE_MODE_CONTROL, 1, 1, UvcControlKind::Mode, false,
         1, 8, 0x09, 8, 8, 0x0100, nullptr},
        // In units of 100 us: 0.1 ms to 1 s.
        range("exposure-time-absolute", kCamera, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, 3, 4, false,
              1, 10000, 333),
        {"exposure-time-relative", kCamera, UVC_CT_EXPOSURE_TIME_RELATIVE_CONTROL, 4, 1,
         UvcControlKind::Relative, true, -1, 1, 1, 0, 1, 0x0100, "exposure-time-absolute"},
}};

int32_t clampTo(int64_t value, int64_t low, int64_t high) {
    return static_cast<int32_t>(std::clamp(value, low, high));
}

// a / b rounded half away from zero; b > 0.
int64_t roundedDivide(int64_t a, int64_t b) {
    return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

// A value of `size` bytes, little endian, sign-extended when the control is signed.
int32_t decode(const UvcControlInfo& control, const uint8_t* bytes) {
    uint32_t raw = 0;
    for (size_t i = 0; i < control.size; ++i) raw |= uint32_t{bytes[i]} << (8 * i);
    if (control.isSigned && control.size < 4) {
        const uint32_t sign = 1u << (8 * control.size - 1);
        raw = (raw ^ sign) - sign;
    }
    return static_cast<int32_t>(raw);
}

void encode(uint32_t value, size_t size, uint8_t* bytes) {
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool isOneOfModes(int32_t value, int32_t modes) {
    return value > 0 && (value & (value - 1)) == 0 && (value & modes) != 0;
}

}  // namespace

bool UvcControlInfo::answers(uint8_t request) const {
    switch (request) {
        case UVC_GET_INFO:
        case UVC_GET_LEN:
            return true;
        case UVC_GET_CUR:
            return kind != UvcControlKind::Relative;
        case UVC_SET_CUR:
            return kind != UvcControlKind::Status;
        case UVC_GET_MIN:
        case UVC_GET_MAX:
            return kind == UvcControlKind::Range;
        case UVC_GET_RES:
            return kind == UvcControlKind::Range || kind == UvcControlKind::Mode;
        case UVC_GET_DEF:
            return kind == UvcControlKind::Range || kind == UvcControlKind::Choice ||
                   kind == UvcControlKind::Mode;
        default:
            return false;
    }
}

uint8_t UvcControlInfo::info() const {
    return static_cast<uint8_t>((answers(UVC_GET_CUR) ? kInfoGet : 0) |
                                (answers(UVC_SET_CUR) ? kInfoSet : 0));
}

const std::array<UvcControlInfo, UvcControls::kControlCount>& UvcControls::table() {
    return kTable;
}

const UvcControlInfo* UvcControls::find(UvcUnit unit, uint8_t selector) {
    for (const UvcControlInfo& control : kTable) {
        if (control.unit == unit && control.selector == selector) return &control;
    }
    return nullptr;
}

const UvcControlInfo* UvcControls::find(std::string_view name) {
    for (const UvcControlInfo& control : kTable) {
        if (name == control.name) return &control;
    }
    return nullptr;
}

size_t UvcControls::indexOf(const UvcControlInfo& control) {
    return static_cast<size_t>(&control - kTable.data());
}

UvcControls::UvcControls() {
    uvcbridge::MutexLocker locker(mLock);
    for (size_t i = 0; i < kTable.size(); ++i) mStates[i].value = kTable[i].def;
}

void UvcControls::answer(const UvcControlInfo& control, uint8_t request, uint32_t bcdUVC,
                         uvc_request_data* resp) const {
    int32_t value = 0;
    switch (request) {
        case UVC_GET_INFO:
            resp->length = 1;
            resp->data[0] = control.info();
            return;
        case UVC_GET_LEN:
            resp->length = 2;
            encode(control.size, 2, resp->data);
            return;
        case UVC_GET_CUR:
            // A camera's choice that this UVC version does not name reads as the nearest one.
            value = std::clamp(current(control), control.min, control.maxAt(bcdUVC));
            break;
        case UVC_GET_MIN:
            value = control.min;
            break;
        case UVC_GET_MAX:
            value = control.maxAt(bcdUVC);
            break;
        case UVC_GET_RES:
            value = control.res;
            break;
        case UVC_GET_DEF:
            value = control.def;
            break;
        default:
            return;
    }
    resp->length = control.size;
    encode(static_cast<uint32_t>(value), control.size, resp->data);
}

int32_t UvcControls::current(const UvcControlInfo& control) const {
    uvcbridge::MutexLocker locker(mLock);
    return mStates[indexOf(control)].value;
}

UvcRequestError UvcControls::setCurrent(const UvcControlInfo& control, const uint8_t* bytes,
                                        size_t length, uint32_t bcdUVC) {
    if (length < control.size) return UvcRequestError::InvalidRequest;
    const int32_t value = decode(control, bytes);
    const int32_t high = control.maxAt(bcdUVC);

    uvcbridge::MutexLocker locker(mLock);
    switch (control.kind) {
        case UvcControlKind::Mode:
            if (!isOneOfModes(value, control.res)) return UvcRequestError::InvalidValueWithinRange;
            storeHostValue_l(indexOf(control), value);
            return UvcRequestError::None;
        case UvcControlKind::Relative: {
            const UvcControlInfo* target = find(control.stepsControl);
            const int32_t step = std::clamp(value, control.min, control.max);
            if (step != 0) {
                const size_t index = indexOf(*target);
                const int64_t moved = int64_t{mStates[index].value} + int64_t{step} * target->res;
                storeHostValue_l(index, clampTo(moved, target->min, target->maxAt(bcdUVC)));
            }
            return step == value ? UvcRequestError::None : UvcRequestError::OutOfRange;
        }
        case UvcControlKind::Status:
            return UvcRequestError::InvalidRequest;
        case UvcControlKind::Range:
        case UvcControlKind::Choice:
            break;
    }
    int32_t stored = std::clamp(value, control.min, high);
    if (control.res > 1) {
        stored = clampTo(control.min + roundedDivide(int64_t{stored} - control.min, control.res) *
                                               control.res,
                         control.min, high);
    }
    storeHostValue_l(indexOf(control), stored);
    return stored == value ? UvcRequestError::None : UvcRequestError::OutOfRange;
}

// The listener only records the value, so it is told under mLock: values reach it in the order
// they were stored.
void UvcControls::storeHostValue_l(size_t index, int32_t value) {
    State& state = mStates[index];
    state.value = value;
    state.setByHost = true;
    int32_t cameraValue = 0;
    if (listener != nullptr && cameraValue_l(index, &cameraValue)) {
        listener->onCameraControlSet(kTable[index].name, cameraValue);
    }
}

bool UvcControls::cameraValue_l(size_t index, int32_t* value) const {
    const State& state = mStates[index];
    if (!state.onCamera) return false;
    *value = toCamera(kTable[index], state.value, state.camera);
    return true;
}

bool UvcControls::setCameraControls(const std::vector<CameraControl>& controls,
                                    std::string* error) {
    std::array<const CameraControl*, kControlCount> reported{};
    for (const CameraControl& entry : controls) {
        const UvcControlInfo* control = find(entry.name);
        if (control == nullptr || control->kind == UvcControlKind::Relative ||
            control->kind == UvcControlKind::Status) {
            ALOGW("The camera reports a control \"%s\" the host cannot set; ignored",
                  entry.name.c_str());
            continue;
        }
        std::string problem;
        if (reported[indexOf(*control)] != nullptr) {
            problem = "reported twice";
        } else if (entry.min > entry.max || entry.step < 1) {
            problem = "has no range";
        } else if (control->kind != UvcControlKind::Mode &&
                   (entry.value < entry.min || entry.value > entry.max)) {
            problem = "has a value outside its range";
        }
        if (!problem.empty()) {
            if (error != nullptr) *error = "control \"" + entry.name + "\" " + problem;
            return false;
        }
        reported[indexOf(*control)] = &entry;
    }

    uvcbridge::MutexLocker locker(mLock);
    for (size_t i = 0; i < kTable.size(); ++i) {
        State& state = mStates[i];
        state.onCamera = reported[i] != nullptr;
        if (!state.onCamera) continue;
        state.camera = *reported[i];
        if (!state.setByHost) {
            state.value = fromCamera(kTable[i], state.camera.value, state.camera);
            continue;
        }
        // The host's choice stands; the camera takes it unless it already has it.
        const int32_t cameraValue = toCamera(kTable[i], state.value, state.camera);
        if (cameraValue != state.camera.value && listener != nullptr) {
            listener->onCameraControlSet(kTable[i].name, cameraValue);
        }
    }
    return true;
}

int32_t UvcControls::toCamera(const UvcControlInfo& control, int32_t value,
                              const CameraControl& range) {
    if (control.kind == UvcControlKind::Mode) return value;
    if (control.kind != UvcControlKind::Range) return std::clamp(value, range.min, range.max);
    const int64_t span = int64_t{control.max} - control.min;
    const int64_t cameraSpan = int64_t{range.max} - range.min;
    const int64_t offset = roundedDivide((int64_t{value} - control.min) * cameraSpan, span);
    // On the camera's steps, the last of which may fall short of its maximum.
    const int64_t step = std::max<int32_t>(range.step, 1);
    const int64_t lastStep = cameraSpan / step * step;
    return clampTo(range.min + std::min(roundedDivide(offset, step) * step, lastStep), range.min,
                   range.max);
}

int32_t UvcControls::fromCamera(const UvcControlInfo& control, int32_t cameraValue,
                                const CameraControl& range) {
    if (control.kind == UvcControlKind::Mode) {
        return isOneOfModes(cameraValue, control.res) ? cameraValue : control.def;
    }
    if (control.kind != UvcControlKind::Range) {
        return std::clamp(cameraValue, control.min, control.maxUvc15);
    }
    const int64_t cameraSpan = int64_t{range.max} - range.min;
    if (cameraSpan == 0) return control.def;
    const int64_t span = int64_t{control.max} - control.min;
    const int64_t offset = int64_t{std::clamp(cameraValue, range.min, range.max)} - range.min;
    return clampTo(control.min + roundedDivide(offset * span, cameraSpan), control.min,
                   control.max);
}

}  // namespace android
