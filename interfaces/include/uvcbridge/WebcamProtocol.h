#pragma once

// What the daemon's webcam controller and a camera client say to each other through the desktop
// camera service: the slots they use, the JSON texts of the commands, replies and events, and the
// trailer that ends a JPEG blob frame. Both sides include this header, so that they cannot drift.

#include <cstddef>
#include <cstdint>

#include <quorvex/hardware/camera/desktop/2.0/types.h>

namespace uvcbridge::protocol {

using ::quorvex::hardware::camera::desktop::V2_0::ClientType;

// Slot roles; the other slots have none.
constexpr ClientType kWebcamStartSlot = ClientType::CLIENT_1;  // fallback receiver of kWebcamStart
constexpr ClientType kStreamEventSlot = ClientType::CLIENT_3;  // receiver of the stream events
constexpr ClientType kControllerSlot = ClientType::CLIENT_4;   // the webcam controller

// Events the controller sends. A non-empty reply to kStreamStartEvent tells it slot 3 took it;
// otherwise it sends kWebcamStart to slot 1.
constexpr char kEventMember[] = "event";
constexpr char kStreamStart[] = "stream-start";
constexpr char kStreamStop[] = "stream-stop";
constexpr char kStreamStartEvent[] = "{\"event\":\"stream-start\"}";
constexpr char kStreamStopEvent[] = "{\"event\":\"stream-stop\"}";
constexpr char kWebcamStart[] = "{\"webcam-start\":true}";

// The event the service sends a client whose registration in kStreamEventSlot it refuses, from
// inside that registerCallback call: another process's camera client holds the slot. The
// holder's process id is its kHolderMember: {"event":"slot-refused","holder":1234}.
constexpr char kSlotRefused[] = "slot-refused";
constexpr char kHolderMember[] = "holder";

// The host set a control of the camera terminal or processing unit: one-way, its reply is not
// used, and it comes from a thread of the controller's own, never the one that answers the
// host. {"event":"set-control","control":"brightness","value":40}: the control's name and its
// value in the range the camera reported with kCameraControls. Only for controls the camera
// reported; the newest value of a control may stand for values set in between.
constexpr char kSetControl[] = "set-control";
constexpr char kControlMember[] = "control";
constexpr char kValueMember[] = "value";

// Commands the controller answers in slot 4: JSON objects with one of these members, acted on in
// this order of precedence.
constexpr char kGetStreamConfig[] = "get-stream-config";
constexpr char kCreateSurface[] = "create-surface";
constexpr char kStreamSuspend[] = "stream-suspend";
constexpr char kGetStreamConfigCommand[] = "{\"get-stream-config\":{}}";

// The camera client's report of the controls its source has, after kStreamSuspend in
// precedence: {"camera-controls":[{"control":"brightness","min":0,"max":255,"step":1,
// "value":128}, ...]}, each with its own range ("step" may be left out: 1) and current value;
// an empty list for a source without controls. Each report replaces the one before. The names
// are the controller's (README: "Camera controls"); unknown ones are skipped. Answered kReplyOk,
// or an error text when an entry is malformed (nothing is then taken).
constexpr char kCameraControls[] = "camera-controls";
constexpr char kMinMember[] = "min";
constexpr char kMaxMember[] = "max";
constexpr char kStepMember[] = "step";

// Members of the stream configuration (the reply to kGetStreamConfig, in this order) and of
// kCreateSurface's parameters.
constexpr char kWidth[] = "width";
constexpr char kHeight[] = "height";
constexpr char kV4l2Format[] = "v4l2-format";
constexpr char kFps[] = "fps";
constexpr char kBufferCount[] = "buffer-count";
constexpr char kConsumerUsage[] = "consumer-usage";

// The controller's replies besides the configuration and its error texts; kCreateSurface
// succeeded when its reply is empty.
constexpr char kReplyOk[] = "OK_WEBCAM_HAL";
constexpr char kReplyParseError[] = "PARSE_ERR";

// A JPEG blob frame ends with an 8-byte trailer: a 16-bit id, 2 unused bytes and the JPEG's
// 32-bit size at offset 4, little endian. The camera client writes kBlobTrailerId; the controller
// also accepts kBlobTrailerAltId, and sends the whole buffer when there is no trailer.
constexpr size_t kBlobTrailerSize = 8;
constexpr size_t kBlobTrailerSizeOffset = 4;
constexpr uint16_t kBlobTrailerId = 0x00FF;
constexpr uint16_t kBlobTrailerAltId = 0xF0FF;

}  // namespace uvcbridge::protocol
