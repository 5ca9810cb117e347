#pragma once

// Thread pool of the HIDL transport.

#include <cstddef>

namespace android {
namespace hardware {

// maxThreads threads serve incoming calls; when callerWillJoin is true the caller will be one
// of them (configureRpcThreadpool(1, true): exactly one thread, the joining one).
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);

// Serves incoming calls on the calling thread; returns only if serving ends.
void joinRpcThreadpool();

}  // namespace hardware
}  // namespace android
