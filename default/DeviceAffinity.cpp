#define LOG_TAG "uvcbridged"

#include "DeviceAffinity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <cutils/properties.h>
#include <log/log.h>

namespace uvcbridged {

namespace {

const char* const kUpperCpuDevices[] = {"farrow", "gelpa", "gelpac", "gelpad", "farrna", "tovik"};

}  // namespace

bool checkProductName(const char* name) {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get("ro.vendor.product.device", value, "");
    return strcmp(value, name) == 0;
}

bool isUpperCpuDevice() {
    for (const char* name : kUpperCpuDevices) {
        if (checkProductName(name)) return true;
    }
    return false;
}

void setUpperCpuAffinity() {
    ALOGD("Setting thread affinity to 0xF0");
    int32_t mask = 0xF0;
    if (syscall(SYS_sched_setaffinity, gettid(), sizeof(mask), &mask) != 0) {
        int error = errno;
        ALOGE("Error in the syscall setaffinity: mask=%d=0x%x err=%d=0x%x", mask, mask, error,
              error);
    }
}

}  // namespace uvcbridged
