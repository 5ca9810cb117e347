#define LOG_TAG "UVC-V4l2CtrlBase"

#include "V4l2CtrlBase.h"

#include <cerrno>
#include <cstring>

#include <log/log.h>

#include "KernelCalls.h"

namespace android {

namespace {

// One ioctl; a non-zero result is logged as "<name> failed <errno>", at debug level only for
// `expected`, an error the caller handles as no fault. errno is kept for the caller, which may
// tell a node that is gone (ENODEV) from other failures.
int32_t checkedIoctl(int32_t fd, unsigned long request, void* arg, const char* name,
                     int expected = 0) {
    int32_t result = kernel::ioctl(fd, request, arg);
    if (result != 0) {
        const int error = errno;
        if (error == expected) {
            ALOGD("%s failed %d", name, error);
        } else {
            ALOGE("%s failed %d", name, error);
        }
        errno = error;
    }
    return result;
}

}  // namespace

int32_t V4l2CtrlBase::setFormat(v4l2_format* fmt) {
    return checkedIoctl(getV4l2DeviceFd(), VIDIOC_S_FMT, fmt, "VIDIOC_S_FMT");
}

int32_t V4l2CtrlBase::streamOn() {
    int32_t type = static_cast<int32_t>(getV4l2BufferType());
    return checkedIoctl(getV4l2DeviceFd(), VIDIOC_STREAMON, &type, "VIDIOC_STREAMON");
}

// ENODEV: the node is gone, which ended its stream already.
int32_t V4l2CtrlBase::streamOff() {
    int32_t type = static_cast<int32_t>(getV4l2BufferType());
    return checkedIoctl(getV4l2DeviceFd(), VIDIOC_STREAMOFF, &type, "VIDIOC_STREAMOFF", ENODEV);
}

int32_t V4l2CtrlBase::subscribe(int32_t type) {
    v4l2_event_subscription subscription;
    memset(&subscription, 0, sizeof(subscription));
    subscription.type = static_cast<uint32_t>(type);
    return checkedIoctl(getV4l2DeviceFd(), VIDIOC_SUBSCRIBE_EVENT, &subscription,
                        "VIDIOC_SUBSCRIBE_EVENT");
}

// ENODEV: the node was unregistered (its gadget unbound); its owner lets it go.
int32_t V4l2CtrlBase::dqevent(v4l2_event* ev) {
    return checkedIoctl(getV4l2DeviceFd(), VIDIOC_DQEVENT, ev, "VIDIOC_DQEVENT", ENODEV);
}

int32_t V4l2CtrlBase::requestBuffer(uint32_t count, v4l2_memory memory) {
    v4l2_requestbuffers request;
    memset(&request, 0, sizeof(request));
    request.count = count;
    request.type = getV4l2BufferType();
    request.memory = memory;
    int32_t result = kernel::ioctl(getV4l2DeviceFd(), VIDIOC_REQBUFS, &request);
    if (result < 0) {
        int error = errno;
        // ENODEV: the node is gone (its buffers with it), which its owner handles.
        if (error == ENODEV) {
            ALOGD("VIDIOC_REQBUFS failed %d:  %s (%d)", result, strerror(error), error);
        } else {
            ALOGE("VIDIOC_REQBUFS failed %d:  %s (%d)", result, strerror(error), error);
        }
        errno = error;
    }
    return result;
}

int32_t V4l2CtrlBase::queryBuffer(v4l2_buffer* buf) {
    return checkedIoctl(getV4l2DeviceFd(), VIDIOC_QUERYBUF, buf, "VIDIOC_QUERYBUF");
}

int32_t V4l2CtrlBase::queueBuffer(v4l2_buffer* buf) {
    return checkedIoctl(getV4l2DeviceFd(), VIDIOC_QBUF, buf, "VIDIOC_QBUF");
}

int32_t V4l2CtrlBase::dequeBuffer(v4l2_buffer* buf) {
    return checkedIoctl(getV4l2DeviceFd(), VIDIOC_DQBUF, buf, "VIDIOC_DQBUF");
}

}  // namespace android
