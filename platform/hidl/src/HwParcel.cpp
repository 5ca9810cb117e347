/*
 * Builds and reads the payload of one message: a byte buffer read front to back, beside a list of
 * descriptors taken in order. Codecs move values through it, and an interface crosses as a kind
 * byte and a node id, which the parcel's connection exports, imports or looks up. Reads must
 * follow the order of the writes, since the bytes do not describe themselves. Descriptors still
 * held are closed when the parcel is reset, assigned over or destroyed.
 */
#include <hidl/HwParcel.h>

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <hidl/HidlInterface.h>

#include "Connection.h"

namespace android {
namespace hardware {
namespace details {

namespace {

enum InterfaceKind : uint8_t {
    kNull = 0,
    kSenderObject = 1,    // an object of the sender: the receiver gets a proxy
    kReceiverObject = 2,  // an object of the receiver, coming back: the receiver gets it again
};

}  // namespace

HwParcel::HwParcel(Connection* connection, std::vector<uint8_t> data, std::vector<int> fds)
    : mConnection(connection), mData(std::move(data)), mFds(std::move(fds)) {}

HwParcel::~HwParcel() {
    closeFds();
}

HwParcel::HwParcel(HwParcel&& other) noexcept
    : mConnection(other.mConnection),
      mData(std::move(other.mData)),
      mReadPos(other.mReadPos),
      mFds(std::move(other.mFds)),
      mNextFd(other.mNextFd),
      mExported(std::move(other.mExported)) {
    // Cleared so that the source's destructor closes none of the descriptors now held here.
    other.mFds.clear();
}

HwParcel& HwParcel::operator=(HwParcel&& other) noexcept {
    if (this != &other) {
        closeFds();
        mConnection = other.mConnection;
        mData = std::move(other.mData);
        mReadPos = other.mReadPos;
        mFds = std::move(other.mFds);
        mNextFd = other.mNextFd;
        mExported = std::move(other.mExported);
        other.mFds.clear();
    }
    return *this;
}

void HwParcel::reset(Connection* connection) {
    closeFds();
    mConnection = connection;
    mData.clear();
    mReadPos = 0;
    // Forgets the ids only: the exports stay counted in the connection until they are withdrawn or
    // released.
    mExported.clear();
}

void HwParcel::resetForReading(Connection* connection, const uint8_t* data, size_t size) {
    reset(connection);
    // The bytes are copied, so the parcel stays readable after the connection reuses its input.
    mData.assign(data, data + size);
}

void HwParcel::closeFds() {
    // Descriptors taken by a reader belong to it now; a written parcel owns all of its own.
    for (size_t i = mNextFd; i < mFds.size(); ++i) ::close(mFds[i]);
    mFds.clear();
    mNextFd = 0;
}

void HwParcel::writeBytes(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    mData.insert(mData.end(), bytes, bytes + size);
}

bool HwParcel::writeFd(int fd) {
    // The parcel owns a duplicate, so the caller keeps its own descriptor and may close it at
    // once.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    mFds.push_back(copy);
    return true;
}

bool HwParcel::writeInterface(const sp<IBase>& object, const InterfaceInfo& info) {
    if (object == nullptr) {
        writeRaw<uint8_t>(kNull);
        return true;
    }
    if (mConnection == nullptr) return false;
    const ProxyBase* proxy = dynamic_cast<const ProxyBase*>(object.get());
    // The handle is the peer's own node id, so the peer gets its object back instead of a proxy
    // that leads through this process.
    if (proxy != nullptr && proxy->connection() == mConnection) {
        writeRaw<uint8_t>(kReceiverObject);
        writeRaw<uint64_t>(proxy->handle());
        return true;
    }
    // A proxy of another peer is served like any local object: its methods forward the calls.
    uint64_t node = mConnection->exportObject(object, info);
    if (node == 0) return false;
    // Remembered so that the reference can be withdrawn if the message is never sent.
    mExported.push_back(node);
    writeRaw<uint8_t>(kSenderObject);
    writeRaw<uint64_t>(node);
    return true;
}

bool HwParcel::readBytes(void* data, size_t size) {
    const uint8_t* bytes = readInPlace(size);
    if (bytes == nullptr) return false;
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (size > 0) memcpy(data, bytes, size);
    return true;
}

const uint8_t* HwParcel::readInPlace(size_t size) {
    // Comparing with what remains cannot overflow, as adding size to mReadPos could. With 10 bytes
    // left, a request for 12 fails and leaves the position alone.
    if (size > remaining()) return nullptr;
    const uint8_t* bytes = mData.data() + mReadPos;
    mReadPos += size;
    return bytes;
}

int HwParcel::takeFd() {
    if (mNextFd >= mFds.size()) return -1;
    // The caller now owns it: closeFds() starts at mNextFd and passes over descriptors already
    // taken.
    return mFds[mNextFd++];
}

bool HwParcel::readInterface(const InterfaceInfo& info, sp<IBase>& object) {
    uint8_t kind;
    if (!readRaw(kind)) return false;
    if (kind == kNull) {
        object.clear();
        return true;
    }
    uint64_t node;
    // Node ids start at 1, and 0 is how exportObject() reports failure, so 0 never names an
    // object.
    if ((kind != kSenderObject && kind != kReceiverObject) || !readRaw(node) || node == 0 ||
        mConnection == nullptr) {
        return false;
    }
    if (kind == kSenderObject) {
        object = mConnection->importObject(node, info);
        return object != nullptr;
    }
    const InterfaceInfo* exportedAs;
    return mConnection->findExport(node, object, exportedAs);
}

bool Codec<hidl_string>::write(HwParcel& parcel, const hidl_string& value) {
    // The length travels in 32 bits, so a longer string is refused rather than cut.
    if (value.size() > UINT32_MAX) return false;
    parcel.writeRaw(static_cast<uint32_t>(value.size()));
    parcel.writeBytes(value.c_str(), value.size());
    return true;
}

bool Codec<hidl_string>::read(HwParcel& parcel, hidl_string& value) {
    uint32_t size;
    if (!parcel.readRaw(size)) return false;
    // The announced length is checked against the bytes present before anything is allocated for
    // it.
    const uint8_t* bytes = parcel.readInPlace(size);
    if (bytes == nullptr) return false;
    value = hidl_string(reinterpret_cast<const char*>(bytes), size);
    return true;
}

bool Codec<hidl_handle>::write(HwParcel& parcel, const hidl_handle& value) {
    parcel.writeRaw(static_cast<uint32_t>(value.fdCount()));
    parcel.writeRaw(static_cast<uint32_t>(value.ints().size()));
    parcel.writeBytes(value.ints().data(), value.ints().size() * sizeof(int32_t));
    for (int fd : value.fds()) {
        // The counts are already written by now, so after a failure the parcel no longer matches
        // them and must not be sent.
        if (!parcel.writeFd(fd)) return false;
    }
    return true;
}

bool Codec<hidl_handle>::read(HwParcel& parcel, hidl_handle& value) {
    uint32_t fdCount;
    uint32_t intCount;
    // Dividing avoids the overflow that intCount * 4 could have where size_t is 32 bits. With 10
    // bytes left, 10 / 4 allows 2 ints, and a count of 3 is refused before the vector is
    // allocated.
    if (!parcel.readRaw(fdCount) || !parcel.readRaw(intCount) || fdCount > parcel.remainingFds() ||
        intCount > parcel.remaining() / sizeof(int32_t)) {
        return false;
    }
    std::vector<int32_t> ints(intCount);
    if (!parcel.readBytes(ints.data(), intCount * sizeof(int32_t))) return false;
    std::vector<int> fds;
    // The count was checked above, so takeFd() does not run out here.
    for (uint32_t i = 0; i < fdCount; ++i) fds.push_back(parcel.takeFd());
    value = hidl_handle(std::move(fds), std::move(ints));
    return true;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
