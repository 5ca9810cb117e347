#pragma once

// Thin V4L2 ioctl wrappers for one video node. Each issues exactly one ioctl on the descriptor
// that getV4l2DeviceFd() gives at the time of the call, logs a failure once and returns the
// ioctl's own result unchanged. They hold no state, take no lock and check nothing: callers fill
// the records.

#include <linux/videodev2.h>

#include <cstdint>

namespace android {

class V4l2CtrlBase {
public:
    virtual ~V4l2CtrlBase() = default;

    virtual const char* getV4l2DevName() = 0;
    virtual uint32_t getV4l2BufferType() = 0;  // a v4l2_buf_type value
    virtual int32_t getV4l2DeviceFd() = 0;     // -1 while closed

    int32_t setFormat(v4l2_format* fmt);
    int32_t streamOn();
    int32_t streamOff();
    int32_t subscribe(int32_t type);
    int32_t dqevent(v4l2_event* ev);
    // The UVC gadget driver answers with the number of buffers it allocated (0 for a request of
    // 0); only a negative result is a failure here.
    int32_t requestBuffer(uint32_t count, v4l2_memory memory);
    int32_t queryBuffer(v4l2_buffer* buf);
    int32_t queueBuffer(v4l2_buffer* buf);
    int32_t dequeBuffer(v4l2_buffer* buf);
};

}  // namespace android
