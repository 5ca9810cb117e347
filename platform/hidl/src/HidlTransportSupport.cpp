/*
 * Passes thread pool setup and joining on to the shared Transport's pool, and keeps no state of
 * its own.
 */
#include <hidl/HidlTransportSupport.h>

#include "Transport.h"

namespace android {
namespace hardware {

void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    details::Transport::instance().threadPool().configure(maxThreads, callerWillJoin);
}

void joinRpcThreadpool() {
    details::Transport::instance().threadPool().join();
}

}  // namespace hardware
}  // namespace android
