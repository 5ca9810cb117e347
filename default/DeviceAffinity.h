#pragma once

// The daemon's choice of CPUs: on six known devices its main thread, which serves every remote
// call, runs on the upper four CPUs.

namespace uvcbridged {

// True when the system property "ro.vendor.product.device" equals name, whole and byte for byte.
// An unset property reads as "" and matches no name.
bool checkProductName(const char* name);

// True when the property names one of the known devices; reads the property afresh per name.
bool isUpperCpuDevice();

// Pins the calling thread to CPUs 4 to 7. A failure is logged and the thread keeps its affinity.
void setUpperCpuAffinity();

}  // namespace uvcbridged
