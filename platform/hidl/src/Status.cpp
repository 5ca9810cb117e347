/*
 * Puts a call's transaction error into words, taking it as a negative errno value.
 */
#include <hidl/Status.h>

#include <cstring>

namespace android {
namespace hardware {

std::string Status::description() const {
    if (isOk()) return "No error";
    return std::string("Transaction failed: ") + strerror(-mTransactionError);
}

}  // namespace hardware
}  // namespace android
