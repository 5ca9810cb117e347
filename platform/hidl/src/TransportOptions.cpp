#include <hidl/TransportOptions.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <base/Mutex.h>

namespace android {
namespace hardware {

namespace {

uvcbridge::Mutex gOptionsLock;
bool gOptionsSet GUARDED_BY(gOptionsLock) = false;
TransportOptions gOptions GUARDED_BY(gOptionsLock);

uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

TransportOptions defaultTransportOptions() {
    TransportOptions options;
    const char* dir = getenv(TransportOptions::kRuntimeDirEnv);
    if (dir != nullptr && dir[0] != '\0') options.runtimeDir = dir;
    return options;
}

void setTransportOptions(const TransportOptions& options) {
    uvcbridge::MutexLocker guard(gOptionsLock);
    gOptions = options;
    gOptionsSet = true;
}

TransportOptions getTransportOptions() {
    uvcbridge::MutexLocker guard(gOptionsLock);
    return gOptionsSet ? gOptions : defaultTransportOptions();
}

namespace details {

std::chrono::milliseconds callTimeout() {
    uvcbridge::MutexLocker guard(gOptionsLock);
    return gOptionsSet ? gOptions.callTimeout : TransportOptions().callTimeout;
}

}  // namespace details

std::string serviceSocketName(const std::string& interfaceName, const std::string& instance) {
    char name[32];
    snprintf(name, sizeof(name), "hidl-%016" PRIx64, fnv1a(interfaceName + '/' + instance));
    return name;
}

}  // namespace hardware
}  // namespace android
