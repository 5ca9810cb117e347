#pragma once

// The UVC gadget function as configfs describes it (streaming endpoint, UVC version, formats and
// frames), and the probe/commit selection the USB host makes among those formats.

#include <base/Mutex.h>
#include <linux/usb/video.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace android {

// One frame size of one format.
struct uvc_function_config_frame {
    uint32_t width;
    uint32_t height;
    std::vector<uint32_t> intervals;  // 100 ns units, in the order of the configfs attribute
    uint8_t bFrameIndex = 0;          // the number the host names the frame by
};

// One streaming format.
struct uvc_function_config_format {
    uint32_t fourcc;                                // V4L2 pixel format the frames are delivered in
    float bytes_per_pixel;                          // sizes dwMaxVideoFrameSize
    std::vector<uvc_function_config_frame> frames;  // ascending bFrameIndex
    uint8_t bFormatIndex = 0;                       // the number the host names the format by
};

// Reading the tree (constructor, once):
//  - The formats are the directories linked into streaming/header/h: uncompressed ones of any name
//    with a known GUID, MJPEG ones of any name. Without such links, streaming/uncompressed/u and
//    streaming/mjpeg/m are read.
//  - Numbering follows the kernel's, which the host uses: each format's bFormatIndex attribute and
//    each frame's bFrameIndex, as the kernel shows them once the formats are linked. Where any of
//    them is missing (or two collide) the level falls back to uncompressed-then-MJPEG formats and
//    frames ascending by area (ties in listing order), numbered from 1. A format or frame that is
//    left out (unknown GUID, no frames, no size or interval) keeps its kernel number unused, so
//    the host's choice of it is refused.
//  - A missing attribute file, or one whose text does not start with a decimal number, reads as 0.
//    A frame whose width or height reads as 0 is dropped like one lacking them; an unreadable
//    streaming_maxpacket is offered to the host as 0.
//  - A dwFrameInterval line that is not a decimal number is skipped, so a list of only such lines
//    leaves the frame without intervals and drops it.
//  - The host names a frame by an 8-bit index, so a format keeps at most its 255 smallest frames.
//  - dwMaxVideoFrameSize is bounded to 0 .. UINT32_MAX, whatever bBitsPerPixel holds.
//  - The camera terminal's and processing unit's bmControls (one byte per line) and numbers, and
//    the output terminal's number, from control/terminal/camera/default, control/processing/
//    default and control/terminal/output/default. Bytes past the fourth are not read.
//
// No usable format (formats empty, hasFormats() false): one error line says why (no such
// function directory, or no format in it), and the caller should stall the request. The
// getters then answer 0 and getFormatName() "", and the fill operations describe bFormatIndex 0,
// bFrameIndex 0, interval 0 and frame size 0 with the fixed fields set as usual. Whatever the slots
// hold, nothing outside formats or frames is ever read.
//
// Threads: the poll thread stores the host's choices while the command and frame threads read the
// getters, so the selection fields are written and read under mLock; getActiveParams() reads all
// of a choice at once. controlSelector and bcdUVC stay plain fields read directly by the device on
// the poll thread, the only writer of controlSelector; the configuration half is read-only once
// constructed.
class UvcConfig {
public:
    struct StreamParams {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t fourcc = 0;
        uint32_t frameInterval = 0;
        std::string formatName;
    };

    static constexpr int kProbeControl = UVC_VS_PROBE_CONTROL;
    static constexpr int kCommitControl = UVC_VS_COMMIT_CONTROL;
    static constexpr uint32_t kDefaultFrameInterval = 666666;  // 15 frames per second
    static constexpr size_t kMaxFramesPerFormat = 255;

    explicit UvcConfig(const std::string& functionDir = "/config/usb_gadget/g1/functions/uvc.0");
    virtual ~UvcConfig();

    UvcConfig(const UvcConfig&) = delete;
    UvcConfig& operator=(const UvcConfig&) = delete;

    bool hasFormats() const { return !formats.empty(); }

    // Reads the function once, logging why it offers the host nothing (no such directory, no
    // format); true when it offers a format.
    static bool checkFunction(const std::string& functionDir);

    // Probe/commit selection. Indexes are one-based, as the host sends them; the interval stored
    // is the one of the frame's list nearest to what the host sent (the shorter of two as near),
    // so that GET_CUR tells the host the rate the stream will run at.
    void setControlSelector(int selector);
    bool setVideoStreamConfig(int formatIndex, int frameIndex, unsigned int interval);

    // The active slot's choice.
    uint32_t getWidth() const;
    uint32_t getHeight() const;
    uint32_t getFrameInterval() const;
    uint32_t getFormat() const;
    std::string getFormatName() const;
    StreamParams getActiveParams() const;

    // Answers to GET_MIN, GET_DEF, GET_MAX and GET_CUR/GET_RES: the 34-byte control record.
    void fillMinCtrl(uvc_streaming_control* ctrl) const;
    void fillDefaultCtrl(uvc_streaming_control* ctrl) const;
    void fillMaxCtrl(uvc_streaming_control* ctrl) const;
    void fillCurCtrl(uvc_streaming_control* ctrl) const;

    static std::string ctrlValsToString(const uvc_streaming_control* ctrl);

    // A unit of the video control interface as its descriptor advertises it: the number a host
    // addresses it by, and its bmControls (bit n is bit n % 8 of byte n / 8, as configfs lists
    // the bytes). A tree without the unit leaves both 0.
    struct ControlUnit {
        uint8_t id = 0;
        uint32_t controls = 0;
        bool advertises(uint8_t bit) const { return id != 0 && bit < 32 && (controls >> bit & 1); }
    };

    uint32_t streamingInterval;
    uint32_t streamingMaxBurst;
    uint32_t streamingMaxPacket;
    std::vector<uvc_function_config_format> formats;
    int32_t controlSelector;
    int32_t activeSlot GUARDED_BY(mLock);
    int32_t formatIndex[2] GUARDED_BY(mLock);
    int32_t frameIndex[2] GUARDED_BY(mLock);
    uint32_t frameInterval[2] GUARDED_BY(mLock);
    uint32_t bcdUVC;
    ControlUnit cameraTerminal;
    ControlUnit processingUnit;
    uint8_t outputTerminalId = 0;

private:
    // Reads the tree into the fields; a second run would duplicate the formats, so only the
    // constructor calls it.
    void buildDataStruct();
    std::string attributePath(const std::string& suffix) const;

    const uvc_function_config_format* selectedFormat_l() const REQUIRES(mLock);
    const uvc_function_config_frame* selectedFrame_l() const REQUIRES(mLock);
    void fillCtrl_l(uvc_streaming_control* ctrl, const uvc_function_config_frame* frame,
                    uint32_t interval) const REQUIRES(mLock);

    const std::string mFunctionDir;
    mutable uvcbridge::Mutex mLock;
};

}  // namespace android
