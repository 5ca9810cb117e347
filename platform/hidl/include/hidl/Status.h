/*
 * Carries the outcome of a call as an exception code and a status_t, alone or together with the
 * returned value. fromStatusT() turns a transport error into a Status, the implicit constructors
 * of Return turn that Status or a plain value into a method's result, and isOk() tells the caller
 * whether the value came from the call.
 */
#pragma once

// Transport status of a remote call, and the Return<> wrapper every interface method gives.

#include <cstdint>
#include <string>
#include <utility>

#include <utils/Errors.h>

namespace android {
namespace hardware {

class Status {
public:
    enum Exception : int32_t {
        EX_NONE = 0,
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok() { return Status(); }
    // OK yields the same as ok(), so a status_t can be passed on unchecked. DEAD_OBJECT gives
    // exception code -129 with DEAD_OBJECT as the transaction error, the pair isDeadObject() looks
    // for.
    static Status fromStatusT(status_t status) {
        Status s;
        if (status != OK) {
            s.mException = EX_TRANSACTION_FAILED;
            s.mTransactionError = status;
        }
        return s;
    }

    bool isOk() const { return mException == EX_NONE; }
    int32_t exceptionCode() const { return mException; }
    status_t transactionError() const { return mTransactionError; }
    std::string description() const;

private:
    int32_t mException = EX_NONE;
    status_t mTransactionError = OK;
};

namespace details {
class return_status {
public:
    return_status() = default;
    return_status(const Status& s) : mStatus(s) {}

    bool isOk() const { return mStatus.isOk(); }
    // True when the call failed because the peer process is gone.
    bool isDeadObject() const {
        return !mStatus.isOk() && mStatus.transactionError() == DEAD_OBJECT;
    }
    const Status& status() const { return mStatus; }
    std::string description() const { return mStatus.description(); }

private:
    Status mStatus;
};
}  // namespace details

template <typename T>
class Return : public details::return_status {
public:
    Return(T value) : mValue(std::move(value)) {}
    Return(const Status& s) : details::return_status(s), mValue() {}

    T withDefault(T defaultValue) const { return isOk() ? mValue : defaultValue; }
    // After a failure this yields the value-initialised T, 0 for an int32_t, without any sign of
    // the error.
    operator T() const { return mValue; }

private:
    T mValue;
};

template <>
class Return<void> : public details::return_status {
public:
    Return() = default;
    Return(const Status& s) : details::return_status(s) {}
};

inline Return<void> Void() {
    return Return<void>();
}

}  // namespace hardware
}  // namespace android
