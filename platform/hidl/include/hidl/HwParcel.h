#pragma once

// The payload of one transport message and the codecs that put values into it.
//
// Encoding, in order of the values, native byte order, no padding or alignment:
//   integers, enums, float, double    their bytes (sizeof(T))
//   bool                              one byte, 0 or 1
//   hidl_string                       uint32 length, then the bytes (NULs included)
//   hidl_vec<T>                       uint32 count, then the elements (one block for plain data)
//   trivially copyable struct         its bytes, unless its fields are declared (below)
//   struct with declared fields       the fields in declared order
//   hidl_handle                       uint32 fd count, uint32 int count, the ints; each
//                                     descriptor travels in the message's SCM_RIGHTS list
//   sp<Interface>                     uint8 kind (0 null, 1 object of the sender, 2 object of
//                                     the receiver), then uint64 node id unless null
//
// A struct that holds strings, vectors, handles or interfaces declares its fields once, in its
// own namespace:
//     struct Frame { int32_t slot; hidl_handle fence; hidl_vec<uint8_t> data; };
//     HIDL_STRUCT_FIELDS(Frame, &Frame::slot, &Frame::fence, &Frame::data)

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hardware {
namespace details {

class Connection;
struct InterfaceInfo;

class HwParcel {
public:
    // A parcel to write or read values on behalf of connection (needed for interfaces).
    explicit HwParcel(Connection* connection = nullptr) : mConnection(connection) {}
    // Received data; takes ownership of the descriptors.
    HwParcel(Connection* connection, std::vector<uint8_t> data, std::vector<int> fds);
    ~HwParcel();

    // Empties the parcel for new use on behalf of connection; its memory stays for reuse.
    void reset(Connection* connection);
    // reset(), then holds a copy of size bytes at data to read (no descriptors).
    void resetForReading(Connection* connection, const uint8_t* data, size_t size);

    HwParcel(HwParcel&& other) noexcept;
    HwParcel& operator=(HwParcel&& other) noexcept;
    HwParcel(const HwParcel&) = delete;
    HwParcel& operator=(const HwParcel&) = delete;

    // Writing. The parcel keeps duplicates of written descriptors until it goes.
    void writeBytes(const void* data, size_t size);
    template <typename T>
    void writeRaw(const T& value) {
        writeBytes(&value, sizeof(T));
    }
    bool writeFd(int fd);
    bool writeInterface(const sp<::android::hidl::base::V1_0::IBase>& object,
                        const InterfaceInfo& info);

    // Reading. A read fails, and changes nothing, when the data or descriptors run short.
    bool readBytes(void* data, size_t size);
    const uint8_t* readInPlace(size_t size);
    template <typename T>
    bool readRaw(T& value) {
        return readBytes(&value, sizeof(T));
    }
    int takeFd();  // the caller owns the descriptor; -1 when none is left
    bool readInterface(const InterfaceInfo& info, sp<::android::hidl::base::V1_0::IBase>& object);

    size_t remaining() const { return mData.size() - mReadPos; }
    size_t remainingFds() const { return mFds.size() - mNextFd; }
    // True when every byte and every descriptor has been read.
    bool fullyRead() const { return remaining() == 0 && remainingFds() == 0; }

    Connection* connection() const { return mConnection; }
    const std::vector<uint8_t>& data() const { return mData; }
    const std::vector<int>& fds() const { return mFds; }
    // Nodes exported while writing, to be withdrawn when the message is not sent.
    const std::vector<uint64_t>& exportedNodes() const { return mExported; }

private:
    void closeFds();

    Connection* mConnection;
    std::vector<uint8_t> mData;
    size_t mReadPos = 0;
    std::vector<int> mFds;  // owned
    size_t mNextFd = 0;
    std::vector<uint64_t> mExported;
};

template <typename T, typename Enable = void>
struct Codec {
    static_assert(sizeof(T) == 0, "the transport has no codec for this type");
};

template <typename T>
bool writeValue(HwParcel& parcel, const T& value) {
    return Codec<T>::write(parcel, value);
}

template <typename T>
bool readValue(HwParcel& parcel, T& value) {
    return Codec<T>::read(parcel, value);
}

// Field list of a struct, declared with HIDL_STRUCT_FIELDS.
template <auto... Fields>
struct FieldList {};

template <typename T, typename = void>
struct HasDeclaredFields : std::false_type {};
template <typename T>
struct HasDeclaredFields<T, std::void_t<decltype(hidlStructFields(static_cast<const T*>(nullptr)))>>
    : std::true_type {};

// Values that cross as their bytes.
template <typename T>
constexpr bool kIsPlainData = ((std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) ||
                               std::is_enum_v<T> ||
                               (std::is_class_v<T> && std::is_trivially_copyable_v<T>)) &&
                              !HasDeclaredFields<T>::value;

template <typename T>
struct Codec<T, std::enable_if_t<kIsPlainData<T>>> {
    static bool write(HwParcel& parcel, const T& value) {
        parcel.writeRaw(value);
        return true;
    }
    static bool read(HwParcel& parcel, T& value) { return parcel.readRaw(value); }
};

template <>
struct Codec<bool> {
    static bool write(HwParcel& parcel, bool value) {
        parcel.writeRaw<uint8_t>(value ? 1 : 0);
        return true;
    }
    static bool read(HwParcel& parcel, bool& value) {
        uint8_t byte;
        if (!parcel.readRaw(byte) || byte > 1) return false;
        value = byte == 1;
        return true;
    }
};

template <>
struct Codec<hidl_string> {
    static bool write(HwParcel& parcel, const hidl_string& value);
    static bool read(HwParcel& parcel, hidl_string& value);
};

template <>
struct Codec<hidl_handle> {
    static bool write(HwParcel& parcel, const hidl_handle& value);
    static bool read(HwParcel& parcel, hidl_handle& value);
};

template <typename T>
struct Codec<hidl_vec<T>> {
    static bool write(HwParcel& parcel, const hidl_vec<T>& value) {
        if (value.size() > UINT32_MAX) return false;
        parcel.writeRaw(static_cast<uint32_t>(value.size()));
        if constexpr (kIsPlainData<T>) {
            parcel.writeBytes(value.data(), value.size() * sizeof(T));
            return true;
        } else {
            for (const auto& element : value) {
                if (!writeValue<T>(parcel, element)) return false;
            }
            return true;
        }
    }
    static bool read(HwParcel& parcel, hidl_vec<T>& value) {
        uint32_t count;
        // Every element takes at least one byte, so a count beyond the data is a lie.
        if (!parcel.readRaw(count) || count > parcel.remaining()) return false;
        value.clear();
        if constexpr (kIsPlainData<T>) {
            if (count > parcel.remaining() / sizeof(T)) return false;
            value.resize(count);
            return parcel.readBytes(value.data(), count * sizeof(T));
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                T element{};
                if (!readValue(parcel, element)) return false;
                value.push_back(std::move(element));
            }
            return true;
        }
    }
};

template <typename T>
struct Codec<T, std::enable_if_t<HasDeclaredFields<T>::value>> {
    using Fields = decltype(hidlStructFields(static_cast<const T*>(nullptr)));

    static bool write(HwParcel& parcel, const T& value) {
        return writeFields(parcel, value, Fields{});
    }
    static bool read(HwParcel& parcel, T& value) { return readFields(parcel, value, Fields{}); }

private:
    template <auto... F>
    static bool writeFields(HwParcel& parcel, const T& value, FieldList<F...>) {
        return (writeValue(parcel, value.*F) && ...);
    }
    template <auto... F>
    static bool readFields(HwParcel& parcel, T& value, FieldList<F...>) {
        return (readValue(parcel, value.*F) && ...);
    }
};

template <typename I>
const InterfaceInfo& interfaceInfoOf() {
    return hidlInterfaceInfo(static_cast<const I*>(nullptr));
}

template <typename I>
struct Codec<sp<I>, std::enable_if_t<std::is_base_of_v<::android::hidl::base::V1_0::IBase, I>>> {
    static bool write(HwParcel& parcel, const sp<I>& value) {
        return parcel.writeInterface(value, interfaceInfoOf<I>());
    }
    static bool read(HwParcel& parcel, sp<I>& value) {
        sp<::android::hidl::base::V1_0::IBase> object;
        if (!parcel.readInterface(interfaceInfoOf<I>(), object)) return false;
        I* typed = dynamic_cast<I*>(object.get());
        if (object != nullptr && typed == nullptr) return false;
        value = typed;
        return true;
    }
};

}  // namespace details
}  // namespace hardware
}  // namespace android

// Declares the fields of Type, in wire order; use in Type's namespace.
#define HIDL_STRUCT_FIELDS(Type, ...)                                                           \
    inline ::android::hardware::details::FieldList<__VA_ARGS__> hidlStructFields(const Type*) { \
        return {};                                                                              \
    }
