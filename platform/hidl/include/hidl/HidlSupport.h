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

// Owned file descriptors with a few integers: the transport's form of a native handle (a fence
// is one descriptor; a graphic buffer its descriptors and layout integers). Descriptors travel
// to the peer as duplicates; the receiver owns what it gets. Each descriptor is closed when the
// handle that owns it goes; a copy owns duplicates of its own.
class hidl_handle {
public:
    hidl_handle() = default;
    // Takes ownership of fd; a negative fd gives an empty handle.
    explicit hidl_handle(int fd);
    // Takes ownership of every descriptor in fds; negative entries are dropped.
    hidl_handle(std::vector<int> fds, std::vector<int32_t> ints);
    hidl_handle(const hidl_handle& other);
    hidl_handle(hidl_handle&& other) noexcept;
    hidl_handle& operator=(const hidl_handle& other);
    hidl_handle& operator=(hidl_handle&& other) noexcept;
    ~hidl_handle();

    bool empty() const { return mFds.empty() && mInts.empty(); }
    size_t fdCount() const { return mFds.size(); }
    // The index-th descriptor, still owned by the handle; -1 when there is none.
    int fd(size_t index = 0) const { return index < mFds.size() ? mFds[index] : -1; }
    const std::vector<int>& fds() const { return mFds; }
    const std::vector<int32_t>& ints() const { return mInts; }

    // Gives up ownership: the caller closes the returned descriptors.
    std::vector<int> releaseFds();

private:
    void closeAll();

    std::vector<int> mFds;
    std::vector<int32_t> mInts;
};

// Told when the process that serves a remote object has gone away.
struct hidl_death_recipient : public virtual RefBase {
    virtual void serviceDied(uint64_t cookie,
                             const wp<::android::hidl::base::V1_0::IBase>& who) = 0;
};

}  // namespace hardware
}  // namespace android
