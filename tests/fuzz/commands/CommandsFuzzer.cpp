// Any text as a command to slot 4 of the real desktop camera service while an emulated USB host
// streams from the webcam: the controller parses it, answers get-stream-config and builds a frame
// source for create-surface with whatever parameters the text holds. Every command must be
// answered, and a source that was configured is published in slot 4.
//
// Input: the command text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/UsbHost.h>

#include "CameraDesktop.h"
#include "ConfigfsTree.h"
#include "FuzzCheck.h"
#include "TempDir.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;

constexpr auto kStartTimeout = std::chrono::seconds(30);
const ClientType kWebcam = static_cast<ClientType>(4);

// The service with its controller on an emulated gadget node, and a Linux host streaming YUYV.
struct StreamingService {
    StreamingService() {
        uvcfuzz::quietLogs();
        ::android::hardware::TransportOptions options;
        options.runtimeDir = dir.file("run");
        ::android::hardware::setTransportOptions(options);
        ::android::UvcPaths paths;
        paths.functionDir = tree.functionDir();
        paths.devDir = dir.file("dev");
        paths.sysfsVideo4linux = dir.file("sys");
        std::filesystem::create_directories(paths.devDir);
        std::filesystem::create_directories(paths.sysfsVideo4linux);
        link = uvcemu::EmulatedKernel::instance().addUvcGadgetNode(paths.devDir + "/video0");
        FUZZ_CHECK(link != nullptr);
        std::string error;
        FUZZ_CHECK(uvcemu::readFunctionDescription(tree.functionDir(), &function, &error));

        desktop = new ::quorvex::hardware::camera::desktop::implementation::CameraDesktop(paths);
        FUZZ_CHECK(desktop->registerAsService("default") == ::android::OK);
        // The controller registers after its start-up delay and then opens the node.
        waitUntil([&] {
            const std::string reply = command("{\"get-stream-config\":{}}");
            return !reply.empty() && reply != "no v4l2 control";
        });

        host = std::make_unique<uvcemu::LinuxHost>(link, function);
        FUZZ_CHECK(host->enumerate().ok());
        FUZZ_CHECK(host->negotiate(1, 1, 333333).ok());
        FUZZ_CHECK(host->start().ok());
        waitUntil([&] { return command("{\"create-surface\":{}}") != "not streaming"; });
    }

    std::string command(const std::string& text) {
        std::string reply = "<no reply>";
        desktop->sendCommand(kWebcam, text, [&](const hidl_string& r) { reply = r; });
        FUZZ_CHECK(reply != "<no reply>");
        return reply;
    }

    template <typename Done>
    static void waitUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (!done()) {
            FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    uvctest::TempDir dir{"uvcbridge-fuzz-commands."};
    uvctest::ConfigfsTree tree{uvctest::yuyvFunction()};
    std::shared_ptr<uvcemu::GadgetLink> link;
    uvcemu::FunctionDescription function;
    sp<ICameraDesktop> desktop;
    std::unique_ptr<uvcemu::LinuxHost> host;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static StreamingService service;
    const std::string reply =
            service.command(std::string(reinterpret_cast<const char*>(data), size));
    // The configured source's producer is what slot 4 offers from then on.
    if (reply.empty()) {
        const sp<::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer> surface =
                service.desktop->getSurface(kWebcam);
        FUZZ_CHECK(surface != nullptr);
    }
    return 0;
}
