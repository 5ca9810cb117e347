#pragma once

// The HIDL value types and the death-recipient interface of the HIDL runtime.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
struct IBase;
}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

// A string that crosses the transport byte for byte (embedded NULs included).
class hidl_string {
public:
    hidl_string() = default;
    hidl_string(const char* s) : mData(s ? s : "") {}
    hidl_string(const char* s, size_t length) : mData(s, length) {}
    hidl_string(const std::string& s) : mData(s) {}
    hidl_string(std::string&& s) : mData(std::move(s)) {}

    const char* c_str() const { return mData.c_str(); }
    size_t size() const { return mData.size(); }
    bool empty() const { return mData.empty(); }
    operator std::string() const { return mData; }
    const std::string& str() const { return mData; }

    bool operator==(const hidl_string& other) const { return mData == other.mData; }
    bool operator!=(const hidl_string& other) const { return mData != other.mData; }

private:
    std::string mData;
};

template <typename T>
class hidl_vec : public std::vector<T> {
public:
    using std::vector<T>::vector;
    hidl_vec() = default;
    hidl_vec(const std::vector<T>& v) : std::vector<T>(v) {}
    hidl_vec(std::vector<T>&& v) : std::vector<T>(std::move(v)) {}
    void setToExternal(T* data, size_t size) { this->assign(data, data + size); }
};

// Told when the process that serves a remote object has gone away.
struct hidl_death_recipient : public virtual RefBase {
    virtual void serviceDied(uint64_t cookie,
                             const wp<::android::hidl::base::V1_0::IBase>& who) = 0;
};

}  // namespace hardware
}  // namespace android
