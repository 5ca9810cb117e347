#pragma once

// Tells the controller when the UVC gadget's V4L2 node is created or removed and when the USB
// connection drops, from the kernel's uevents; at start-up it also reports the nodes that already
// exist. Everything here runs on the poll thread, and no lock is taken: the listener takes its own.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "PollableDev.h"
#include "UvcPaths.h"

namespace android {

class HotPlugCtrl : public PollableDev {
public:
    // Implemented by the controller. A non-zero result is a failure that ends the handling of the
    // message (or of the start-up scan) and is passed up.
    class EventListener {
    public:
        virtual ~EventListener() = default;
        virtual int32_t onUvcV4l2Added(const char* devPath) = 0;
        virtual int32_t onV4l2Removed(const char* devName) = 0;
        virtual int32_t onUsbDisconnected() = 0;
    };

    // The fields of one uevent: pointers into the receive buffer, valid while that message is
    // handled, or null when the key was absent.
    struct UEventObj {
        const char* action = nullptr;
        const char* subsystem = nullptr;
        const char* devName = nullptr;
        const char* usbState = nullptr;
    };

    static constexpr int kSocketBufferSize = 65536;
    static constexpr size_t kMaxMessageSize = 1024;
    static constexpr int kNodeChecks = 21;
    static constexpr useconds_t kNodeCheckIntervalUs = 20000;

    // `listener` is not owned and may be null (messages are then dropped).
    explicit HotPlugCtrl(EventListener* listener, const UvcPaths& paths = UvcPaths());
    ~HotPlugCtrl() override;

    HotPlugCtrl(const HotPlugCtrl&) = delete;
    HotPlugCtrl& operator=(const HotPlugCtrl&) = delete;

    // Opens the uevent socket, non-blocking; -5 when it cannot be opened.
    int32_t open();
    // The start-up scan of the existing video nodes: 0, or the first non-zero listener result.
    int32_t initCheck();
    // Reads and handles one message; the type is ignored.
    int32_t handlePendingData(PENDING_DATA_TYPE type) override;

    // Parses the event starting at `msg` into `obj`; returns where the next one starts, or null
    // at the end of the message. The message must end with an empty field (two NULs).
    const char* parseUEvent(const char* msg, UEventObj* obj);
    // The same within [msg, end): a field cut off by `end` ends the message. The byte at `end`
    // must be NUL, so that the last field's value is terminated.
    const char* parseUEvent(const char* msg, const char* end, UEventObj* obj);
    int32_t handleUEvent(UEventObj& obj);

    bool isBlacklistedDevice(const char* namePath);
    // 1 for the UVC gadget node (driver "g_uvc"), 0 for any other or an unusable node.
    int32_t getVideoDevType(const char* devPath);
    bool readTextFile(const char* path, std::string& out);

    EventListener* listener;

protected:
    // The socket receive; a test feeds its own messages here.
    virtual ssize_t receiveMessage(void* buffer, size_t length);
    // The pause between two checks for a new node file.
    virtual void pauseBeforeNodeCheck();

private:
    int32_t handleMessage(const char* buffer, size_t length);
    int32_t handleVideoAdded(const char* devName);
    bool waitForNodeFile(const char* nodePath);
    bool isExcluded(const char* namePath);

    // Paths are kept to what the fixed buffers hold with the default directories (32 bytes for a
    // node path, 64 for a sysfs name path); a longer configured directory enlarges the buffer by
    // its extra length rather than cutting into the name.
    static std::string fitPath(const std::string& path, const std::string& dir,
                               const char* defaultDir, size_t defaultSize);
    std::string nodePath(const char* devName) const;
    std::string namePath(const char* devName) const;
    std::string indexedNodePath(int n) const;
    std::string indexedNamePath(int n) const;

    const UvcPaths mPaths;
};

}  // namespace android
