// The hot-plug monitor's uevent handling on any received message: the parser must stay inside the
// message, and every path it hands the controller must be a terminated one under the configured
// directories. A device tree with a UVC gadget node, a node of another driver and an excluded
// node makes the "add" path reach the node checks.
//
// Input: the received message (longer than the monitor's buffer takes the overflow path).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <uvcemu/EmulatedKernel.h>

#include "FuzzCheck.h"
#include "HotPlugCtrl.h"
#include "TempDir.h"

namespace {

using android::HotPlugCtrl;
using android::PollableDev;

class Listener : public HotPlugCtrl::EventListener {
public:
    explicit Listener(const std::string& devDir) : mDevDir(devDir + "/") {}

    int32_t onUvcV4l2Added(const char* devPath) override {
        FUZZ_CHECK(devPath != nullptr);
        FUZZ_CHECK(strncmp(devPath, mDevDir.c_str(), mDevDir.size()) == 0);
        return 0;
    }
    int32_t onV4l2Removed(const char* devName) override {
        FUZZ_CHECK(devName != nullptr);
        FUZZ_CHECK(strlen(devName) <= HotPlugCtrl::kMaxMessageSize);
        return 0;
    }
    int32_t onUsbDisconnected() override { return 0; }

private:
    const std::string mDevDir;
};

// The monitor with its socket replaced by the fuzz input: one message, then nothing pending.
class InputHotPlugCtrl : public HotPlugCtrl {
public:
    using HotPlugCtrl::HotPlugCtrl;

    void setInput(const uint8_t* data, size_t size) {
        mData = data;
        mSize = size;
    }

protected:
    ssize_t receiveMessage(void* buffer, size_t length) override {
        if (mData == nullptr) {
            errno = EAGAIN;
            return -1;
        }
        memcpy(buffer, mData, std::min(length, mSize));
        mData = nullptr;
        return static_cast<ssize_t>(mSize);
    }
    void pauseBeforeNodeCheck() override {}

private:
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
};

struct Fixture {
    Fixture() {
        uvcfuzz::quietLogs();
        tree.makeDir("dev");
        tree.write("sys/video2/name", "msm_vidc_enc\n");
        paths.devDir = tree.file("dev");
        paths.sysfsVideo4linux = tree.file("sys");
        auto& kernel = uvcemu::EmulatedKernel::instance();
        kernel.addUvcGadgetNode(paths.devDir + "/video0");
        kernel.addOtherNode(paths.devDir + "/video1", "vivid");
        kernel.addUvcGadgetNode(paths.devDir + "/video2");
        tree.write("dev/video3", "");
    }

    uvctest::TempDir tree{"uvcbridge-fuzz-uevent."};
    android::UvcPaths paths;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    Listener listener(fixture.paths.devDir);
    InputHotPlugCtrl monitor(&listener, fixture.paths);

    monitor.setInput(data, size);
    monitor.handlePendingData(PollableDev::PENDING_READ);

    // The form for messages that end with an empty field walks the same fields.
    std::vector<char> message(data, data + size);
    message.insert(message.end(), 2, '\0');
    const char* end = message.data() + message.size();
    const char* position = message.data();
    while (position != nullptr && *position != '\0') {
        HotPlugCtrl::UEventObj obj;
        position = monitor.parseUEvent(position, &obj);
        FUZZ_CHECK(position == nullptr || (position > message.data() && position < end));
        for (const char* field : {obj.action, obj.subsystem, obj.devName, obj.usbState}) {
            FUZZ_CHECK(field == nullptr || (field >= message.data() && field < end));
        }
        if (monitor.handleUEvent(obj) != 0) break;
    }
    return 0;
}
