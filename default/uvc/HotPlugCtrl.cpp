#define LOG_TAG "UVC-HotPlugCtrl"

#include "HotPlugCtrl.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <cutils/uevent.h>
#include <log/log.h>

#include "KernelCalls.h"

namespace android {

namespace {

constexpr size_t kNodePathSize = 32;
constexpr size_t kNamePathSize = 64;
constexpr const char* kDefaultDevDir = "/dev";
constexpr const char* kDefaultSysfsDir = "/sys/class/video4linux";

bool beginsWith(const char* text, const char* literal) {
    return strncmp(text, literal, strlen(literal)) == 0;
}

bool fileExists(const char* path) {
    struct stat st;
    return kernel::stat(path, &st) == 0;
}

}  // namespace

HotPlugCtrl::HotPlugCtrl(EventListener* listener, const UvcPaths& paths)
    : listener(listener), mPaths(paths) {
    fd = -1;
}

HotPlugCtrl::~HotPlugCtrl() {
    if (fd >= 0) ::close(fd);
}

int32_t HotPlugCtrl::open() {
    fd = uevent_open_socket(kSocketBufferSize, true);
    if (fd < 0) return -EIO;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

// ---- Receiving ----

ssize_t HotPlugCtrl::receiveMessage(void* buffer, size_t length) {
    return uevent_kernel_multicast_recv(fd, buffer, length);
}

int32_t HotPlugCtrl::handlePendingData(PENDING_DATA_TYPE /*type*/) {
    // Two bytes beyond the largest message stay NUL, so the last field is always terminated.
    char buffer[kMaxMessageSize + 2] = {};
    ssize_t received = receiveMessage(buffer, kMaxMessageSize);
    if (received <= 0) {
        ALOGE("no msg received %d", errno);
        return -EINVAL;
    }
    if (static_cast<size_t>(received) > kMaxMessageSize) {
        ALOGE("overflow message, discard.");
        while (receiveMessage(buffer, kMaxMessageSize) > 0) {
        }
        return 0;
    }
    if (listener == nullptr) {
        ALOGD("no listener");
        return 0;
    }
    return handleMessage(buffer, static_cast<size_t>(received));
}

int32_t HotPlugCtrl::handleMessage(const char* buffer, size_t length) {
    const char* end = buffer + length;
    const char* position = buffer;
    while (position != nullptr && position < end && *position != '\0') {
        UEventObj obj;
        position = parseUEvent(position, end, &obj);
        int32_t result = handleUEvent(obj);
        if (result != 0) return result;
    }
    return 0;
}

// ---- Parsing ----

const char* HotPlugCtrl::parseUEvent(const char* msg, UEventObj* obj) {
    // The message ends at its first empty field.
    const char* end = msg;
    while (*end != '\0') end += strlen(end) + 1;
    return parseUEvent(msg, end, obj);
}

const char* HotPlugCtrl::parseUEvent(const char* msg, const char* end, UEventObj* obj) {
    struct Key {
        const char* text;
        const char** field;
    };
    const Key keys[] = {
            {"ACTION=", &obj->action},
            {"SUBSYSTEM=", &obj->subsystem},
            {"DEVNAME=", &obj->devName},
            {"USB_STATE=", &obj->usbState},
    };

    const char* field = msg;
    while (field < end && *field != '\0') {
        const char* terminator = static_cast<const char*>(memchr(field, '\0', end - field));
        const char* next = terminator != nullptr ? terminator + 1 : end;
        if (beginsWith(field, "SEQNUM=")) return next;
        for (const Key& key : keys) {
            if (beginsWith(field, key.text)) *key.field = field + strlen(key.text);
        }
        field = next;
    }
    return nullptr;
}

// ---- Acting ----

int32_t HotPlugCtrl::handleUEvent(UEventObj& obj) {
    if (obj.subsystem == nullptr || obj.action == nullptr) return 0;

    if (beginsWith(obj.subsystem, "video4linux") && beginsWith(obj.action, "add")) {
        return handleVideoAdded(obj.devName);
    }
    if (beginsWith(obj.subsystem, "video4linux") && beginsWith(obj.action, "remove")) {
        ALOGD("v4l2 device remove /dev/%s", obj.devName ? obj.devName : "");
        return listener != nullptr ? listener->onV4l2Removed(obj.devName ? obj.devName : "") : 0;
    }
    if (beginsWith(obj.subsystem, "android_usb") && obj.usbState != nullptr &&
        beginsWith(obj.usbState, "DISCONNECTED")) {
        return listener != nullptr ? listener->onUsbDisconnected() : 0;
    }
    return 0;
}

int32_t HotPlugCtrl::handleVideoAdded(const char* devName) {
    if (devName == nullptr || strstr(devName, "video") == nullptr) return 0;
    ALOGD("v4l2 device added /dev/%s", devName);
    if (listener == nullptr) return 0;

    const std::string node = nodePath(devName);
    if (!waitForNodeFile(node.c_str())) {
        ALOGE("timedout: dev file not appear");
        return -EIO;
    }
    if (isExcluded(namePath(devName).c_str())) return 0;
    if (getVideoDevType(node.c_str()) != 1) return 0;
    return listener->onUvcV4l2Added(node.c_str());
}

// udev may create the node file a little after the kernel announces it.
bool HotPlugCtrl::waitForNodeFile(const char* nodePath) {
    for (int check = 0; check < kNodeChecks; ++check) {
        if (fileExists(nodePath)) return true;
        pauseBeforeNodeCheck();
    }
    return false;
}

void HotPlugCtrl::pauseBeforeNodeCheck() {
    usleep(kNodeCheckIntervalUs);
}

// ---- Start-up scan ----

int32_t HotPlugCtrl::initCheck() {
    if (listener == nullptr) return 0;
    for (int n = 0;; ++n) {
        if (isExcluded(indexedNamePath(n).c_str())) continue;
        const std::string node = indexedNodePath(n);
        if (!fileExists(node.c_str())) return 0;
        if (getVideoDevType(node.c_str()) == 1) {
            int32_t result = listener->onUvcV4l2Added(node.c_str());
            if (result != 0) return result;
        }
    }
}

// ---- Device tests ----

bool HotPlugCtrl::isExcluded(const char* namePath) {
    return fileExists(namePath) && isBlacklistedDevice(namePath);
}

bool HotPlugCtrl::isBlacklistedDevice(const char* namePath) {
    std::string name;
    if (!readTextFile(namePath, name)) return false;
    return name.find("msm") != std::string::npos;
}

int32_t HotPlugCtrl::getVideoDevType(const char* devPath) {
    int nodeFd = kernel::open(devPath, O_RDWR);
    if (nodeFd < 0) {
        ALOGE("failed to open %s, errno %d", devPath, errno);
        return 0;
    }
    v4l2_capability capability;
    memset(&capability, 0, sizeof(capability));
    int32_t type = 0;
    if (kernel::ioctl(nodeFd, VIDIOC_QUERYCAP, &capability) != 0) {
        ALOGE("falied VIDIOC_QUERYCAP errno %d", errno);
    } else {
        type = memcmp(capability.driver, "g_uvc", sizeof("g_uvc")) == 0 ? 1 : 0;
    }
    kernel::close(nodeFd);
    return type;
}

bool HotPlugCtrl::readTextFile(const char* path, std::string& out) {
    out.clear();
    FILE* file = fopen(path, "r");
    if (file == nullptr) return false;
    char text[512] = {};
    size_t length = fread(text, 1, sizeof(text) - 1, file);
    if (length > 0) {
        if (text[length - 1] == '\n') text[--length] = '\0';
        out.assign(text, length);
    }
    fclose(file);
    return !out.empty();
}

// ---- Paths ----

std::string HotPlugCtrl::fitPath(const std::string& path, const std::string& dir,
                                 const char* defaultDir, size_t defaultSize) {
    size_t defaultDirLength = strlen(defaultDir);
    size_t size = defaultSize + (dir.size() > defaultDirLength ? dir.size() - defaultDirLength : 0);
    return path.size() < size ? path : path.substr(0, size - 1);
}

std::string HotPlugCtrl::nodePath(const char* devName) const {
    return fitPath(mPaths.devDir + "/" + devName, mPaths.devDir, kDefaultDevDir, kNodePathSize);
}

std::string HotPlugCtrl::namePath(const char* devName) const {
    return fitPath(mPaths.sysfsVideo4linux + "/" + devName + "/name", mPaths.sysfsVideo4linux,
                   kDefaultSysfsDir, kNamePathSize);
}

std::string HotPlugCtrl::indexedNodePath(int n) const {
    return nodePath(("video" + std::to_string(n)).c_str());
}

std::string HotPlugCtrl::indexedNamePath(int n) const {
    return namePath(("video" + std::to_string(n)).c_str());
}

}  // namespace android
