#pragma once

// The camera terminal's and the processing unit's controls that a USB host reads and sets on the
// video control interface: one table of the UVC 1.1 and 1.5 controls the daemon answers, and
// their values.
//
// Each control has a fixed range (MIN, MAX, RES, DEF), which a host reads once per enumeration
// and caches, and a current value of the daemon's own. A camera client may report that its source
// has the control, with the source's own range: the host's values are then mapped linearly onto
// that range and handed to the listener, which passes them to the camera. Without a report the
// control keeps its value and changes nothing in the picture.
//
// Threads: the poll thread answers the host's requests and stores its values; the binder thread
// takes the camera's report. mLock guards the values and the camera's ranges and is taken under no
// other lock of the daemon's; under it only the listener's record of a value is taken. So a storm
// of control requests never waits for the frame path.

#include <base/Mutex.h>
#include <linux/usb/g_uvc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <base/Mutex.h>

namespace android {

// The units of the function's video control interface that carry controls.
enum class UvcUnit : uint8_t {
    CameraTerminal,
    ProcessingUnit,
};

// UVC's bRequestErrorCode, what VC_REQUEST_ERROR_CODE_CONTROL answers after a request.
enum class UvcRequestError : uint8_t {
    None = 0x00,
    OutOfRange = 0x04,
    InvalidUnit = 0x05,
    InvalidControl = 0x06,
    InvalidRequest = 0x07,
    InvalidValueWithinRange = 0x08,
};

enum class UvcControlKind : uint8_t {
    Range,     // a number from MIN to MAX in steps of RES; mapped linearly to the camera's range
    Choice,    // one of the numbers MIN to MAX, each a setting of its own (menus, switches)
    Mode,      // one bit of RES, the modes offered (auto-exposure)
    Relative,  // write-only: 1 steps another control up by its RES, 0xFF down, 0 stops
    Status,    // read-only: a state of the device
};

struct UvcControlInfo {
    const char* name;  // the control's name in the camera commands and events
    UvcUnit unit;
    uint8_t selector;
    uint8_t bit;   // its bit in the unit's bmControls
    uint8_t size;  // bytes of its value, little endian
    UvcControlKind kind;
    bool isSigned;
    int32_t min;
    int32_t max;  // at UVC 1.1; maxUvc15 from UVC 1.5 on
    int32_t res;  // a Mode's offered modes
    int32_t def;
    int32_t maxUvc15;
    uint16_t sinceUvc;         // the first bcdUVC that defines it
    const char* stepsControl;  // a Relative control's target

    int32_t maxAt(uint32_t bcdUVC) const { return bcdUVC >= 0x0150 ? maxUvc15 : max; }
    bool definedAt(uint32_t bcdUVC) const { return bcdUVC >= sinceUvc; }
    // Whether this control takes the request (a GET or SET_CUR), as its GET_INFO tells.
    bool answers(uint8_t request) const;
    uint8_t info() const;  // GET_INFO: GET and SET supported
};

// What a camera client reports for one control of its source: its own range and current value.
struct CameraControl {
    std::string name;
    int32_t min = 0;
    int32_t max = 0;
    int32_t step = 1;
    int32_t value = 0;
};

class UvcControls {
public:
    // Told of a value for the camera: the control's name and the value in the camera's range.
    // Called on the thread that changed the value, with mLock held so that values arrive in the
    // order they were stored: it only records them, and calls nothing of this object.
    class EventListener {
    public:
        virtual ~EventListener() = default;
        virtual void onCameraControlSet(const char* name, int32_t cameraValue) = 0;
    };

    static constexpr size_t kControlCount = 16;
    static const std::array<UvcControlInfo, kControlCount>& table();
    static const UvcControlInfo* find(UvcUnit unit, uint8_t selector);
    static const UvcControlInfo* find(std::string_view name);

    UvcControls();

    UvcControls(const UvcControls&) = delete;
    UvcControls& operator=(const UvcControls&) = delete;

    EventListener* listener = nullptr;  // set by the owner before the first request

    // The answer to a GET request on `control` (one it answers()), written into `resp`.
    void answer(const UvcControlInfo& control, uint8_t request, uint32_t bcdUVC,
                uvc_request_data* resp) const;
    // The data stage of a SET_CUR on `control`: `bytes` holds `length` bytes from the host. A value
    // out of range is clamped (OutOfRange); a mode not offered is refused.
    UvcRequestError setCurrent(const UvcControlInfo& control, const uint8_t* bytes, size_t length,
                               uint32_t bcdUVC);
    int32_t current(const UvcControlInfo& control) const;

    // The camera's controls, replacing any it reported before; names not in the table are
    // skipped. A control the host has set keeps the host's value, which goes to the camera;
    // the others take the camera's value. False, changing nothing, when an entry is unusable.
    bool setCameraControls(const std::vector<CameraControl>& controls, std::string* error);

    // A value in `range` for a host value of `control`, and back; both linear and rounded.
    static int32_t toCamera(const UvcControlInfo& control, int32_t value,
                            const CameraControl& range);
    static int32_t fromCamera(const UvcControlInfo& control, int32_t cameraValue,
                              const CameraControl& range);

private:
    struct State {
        int32_t value = 0;
        bool setByHost = false;
        bool onCamera = false;
        CameraControl camera;
    };

    static size_t indexOf(const UvcControlInfo& control);
    // The value that reaches the camera, or false when the camera lacks the control.
    bool cameraValue_l(size_t index, int32_t* value) const REQUIRES(mLock);
    void storeHostValue_l(size_t index, int32_t value) REQUIRES(mLock);

    mutable uvcbridge::Mutex mLock;
    std::array<State, kControlCount> mStates GUARDED_BY(mLock);  // by table position
};

}  // namespace android
