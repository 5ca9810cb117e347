#pragma once

#include <string>

namespace android {

// Where the daemon finds the gadget's configfs function, device nodes and video4linux class.
// The defaults are the fixed paths of the phone; Linux boards and tests point elsewhere.
struct UvcPaths {
    std::string functionDir = "/config/usb_gadget/g1/functions/uvc.0";
    std::string devDir = "/dev";
    std::string sysfsVideo4linux = "/sys/class/video4linux";
};

}  // namespace android
