#define LOG_TAG "HidlTransport"

#include "Connection.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include <log/log.h>

namespace android {
namespace hardware {
namespace details {

namespace {

pid_t peerPidOf(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
    return credentials.pid;
}

struct ReleasePayload {
    uint64_t node;
    uint64_t count;
};

}  // namespace

Connection::Connection(UniqueFd socket, uint64_t watchKey)
    : mWatchKey(watchKey), mFd(socket.release()) {
    mPeerPid = peerPidOf(mFd);
}

Connection::~Connection() {
    for (int fd : mReceivedFds) ::close(fd);
    if (mFd >= 0) ::close(mFd);
}

status_t Connection::send(const MessageHeader& header, const HwParcel& payload) {
    const std::vector<uint8_t>& data = payload.data();
    const std::vector<int>& fds = payload.fds();
    if (data.size() > kMaxPayload || fds.size() > kMaxFds) {
        ALOGE("Message of %zu bytes and %zu descriptors exceeds the limit of %u and %u",
              data.size(), fds.size(), kMaxPayload, kMaxFds);
        return -EMSGSIZE;
    }
    MessageHeader head = header;
    head.payloadSize = static_cast<uint32_t>(data.size());
    head.fdCount = static_cast<uint32_t>(fds.size());

    iovec parts[2] = {{&head, sizeof(head)}, {const_cast<uint8_t*>(data.data()), data.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = data.empty() ? 1 : 2;
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        memcpy(CMSG_DATA(rights), fds.data(), fds.size() * sizeof(int));
    }

    std::lock_guard<std::mutex> guard(mWriteLock);
    if (mDead) return DEAD_OBJECT;
    size_t left = sizeof(head) + data.size();
    while (left > 0) {
        ssize_t sent = sendmsg(mFd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return DEAD_OBJECT;
        left -= static_cast<size_t>(sent);
        // The descriptors went with the first bytes; skip over what was written.
        message.msg_control = nullptr;
        message.msg_controllen = 0;
        while (message.msg_iovlen > 0 && static_cast<size_t>(sent) >= message.msg_iov->iov_len) {
            sent -= static_cast<ssize_t>(message.msg_iov->iov_len);
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + sent;
            message.msg_iov->iov_len -= static_cast<size_t>(sent);
        }
    }
    return OK;
}

ssize_t Connection::receive(void* buffer, size_t size, const char** error) {
    iovec part = {buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    ssize_t received;
    do {
        received = recvmsg(mFd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return received;

    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, data + i * sizeof(int), sizeof(int));
            mReceivedFds.push_back(fd);
        }
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0 || mReceivedFds.size() > kMaxFds) {
        *error = "too many descriptors";
        errno = EPROTO;
        return -1;
    }
    return received;
}

const char* Connection::checkHeader(const MessageHeader& header) {
    if (header.type != kCall && header.type != kReply && header.type != kRelease) {
        return "unknown message type";
    }
    if (header.payloadSize > kMaxPayload) return "message too large";
    if (header.fdCount > kMaxFds) return "too many descriptors";
    return nullptr;
}

Connection::ReadStatus Connection::readMessage(Message& message, const char** error) {
    *error = nullptr;
    while (true) {
        uint8_t* buffer;
        size_t wanted;
        if (mHeaderRead < sizeof(mHeader)) {
            buffer = reinterpret_cast<uint8_t*>(&mHeader) + mHeaderRead;
            wanted = sizeof(mHeader) - mHeaderRead;
        } else {
            buffer = mPayload.data() + mPayloadRead;
            wanted = mPayload.size() - mPayloadRead;
        }
        if (wanted > 0) {
            ssize_t received = receive(buffer, wanted, error);
            if (received == 0) return ReadStatus::kClosed;
            if (received < 0) {
                if (*error != nullptr) return ReadStatus::kMalformed;
                return errno == EAGAIN || errno == EWOULDBLOCK ? ReadStatus::kWouldBlock
                                                               : ReadStatus::kClosed;
            }
            if (mHeaderRead < sizeof(mHeader)) {
                mHeaderRead += static_cast<size_t>(received);
                if (mHeaderRead < sizeof(mHeader)) continue;
                if ((*error = checkHeader(mHeader)) != nullptr) return ReadStatus::kMalformed;
                mPayload.assign(mHeader.payloadSize, 0);
                mPayloadRead = 0;
                continue;
            }
            mPayloadRead += static_cast<size_t>(received);
            if (mPayloadRead < mPayload.size()) continue;
        }

        // Descriptors come with the first byte of their message, so all of them are here.
        if (mReceivedFds.size() != mHeader.fdCount) {
            *error = mReceivedFds.size() < mHeader.fdCount ? "descriptor missing"
                                                            : "unexpected descriptor";
            return ReadStatus::kMalformed;
        }
        message.header = mHeader;
        message.payload = HwParcel(this, std::move(mPayload), std::move(mReceivedFds));
        mPayload.clear();
        mReceivedFds.clear();
        mHeaderRead = 0;
        mPayloadRead = 0;
        return ReadStatus::kMessage;
    }
}

uint64_t Connection::exportObject(const sp<IBase>& object, const InterfaceInfo& info) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mDead) return 0;
    auto key = std::make_pair(object.get(), &info);
    auto known = mExportNodes.find(key);
    if (known != mExportNodes.end()) {
        ++mExports[known->second].references;
        return known->second;
    }
    uint64_t node = mNextNode++;
    mExports[node] = Export{object, &info, 1};
    mExportNodes[key] = node;
    return node;
}

void Connection::withdraw(const std::vector<uint64_t>& nodes) {
    for (uint64_t node : nodes) release(node, 1);
}

bool Connection::release(uint64_t node, uint64_t count) {
    sp<IBase> dropped;  // released after the lock: its destructor may reach the transport
    std::lock_guard<std::mutex> guard(mLock);
    auto entry = mExports.find(node);
    if (entry == mExports.end() || count == 0 || count > entry->second.references) return false;
    entry->second.references -= count;
    if (entry->second.references == 0) {
        dropped = std::move(entry->second.object);
        mExportNodes.erase(std::make_pair(dropped.get(), entry->second.info));
        mExports.erase(entry);
    }
    return true;
}

bool Connection::findExport(uint64_t node, sp<IBase>& object, const InterfaceInfo*& info) const {
    std::lock_guard<std::mutex> guard(mLock);
    auto entry = mExports.find(node);
    if (entry == mExports.end()) return false;
    object = entry->second.object;
    info = entry->second.info;
    return true;
}

sp<IBase> Connection::importObject(uint64_t handle, const InterfaceInfo& info) {
    std::lock_guard<std::mutex> guard(mLock);
    auto key = std::make_pair(handle, &info);
    auto entry = mImports.find(key);
    if (entry != mImports.end()) {
        // A proxy on its way out (promotion fails) is replaced; it releases its own count.
        sp<IBase> existing = entry->second.reference.promote();
        if (existing != nullptr) {
            ++entry->second.proxy->mReceived;
            return existing;
        }
    }
    sp<IBase> proxy = info.makeProxy(sp<Connection>(this), handle);
    ProxyBase* base = dynamic_cast<ProxyBase*>(proxy.get());
    base->mInfo = &info;
    if (!mDead) mImports[key] = Import{base, proxy};
    return proxy;
}

void Connection::proxyGone(ProxyBase& proxy) {
    uint64_t count;
    {
        std::lock_guard<std::mutex> guard(mLock);
        auto entry = mImports.find(std::make_pair(proxy.mHandle, proxy.mInfo));
        if (entry != mImports.end() && entry->second.proxy == &proxy) mImports.erase(entry);
        count = proxy.mReceived;
    }
    if (!mDead) sendRelease(proxy.mHandle, count);
}

void Connection::sendRelease(uint64_t handle, uint64_t count) {
    HwParcel payload(this);
    payload.writeRaw(ReleasePayload{handle, count});
    MessageHeader header{};
    header.type = kRelease;
    send(header, payload);
}

bool Connection::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                             const wp<IBase>& who, uint64_t handle) {
    if (recipient == nullptr) return false;
    std::lock_guard<std::mutex> guard(mLock);
    if (mDead) return false;
    mLinks.push_back(DeathLink{recipient, cookie, who, handle});
    return true;
}

bool Connection::unlinkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t handle) {
    std::lock_guard<std::mutex> guard(mLock);
    size_t before = mLinks.size();
    for (auto link = mLinks.begin(); link != mLinks.end();) {
        bool same = link->handle == handle && link->recipient.unsafe_get() == recipient.get();
        link = same ? mLinks.erase(link) : link + 1;
    }
    return mLinks.size() != before;
}

void Connection::shutdownSocket() {
    std::lock_guard<std::mutex> guard(mFdLock);
    if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
}

void Connection::drop(const char* reason) {
    if (!mDropped.exchange(true)) ALOGE("Dropping peer %d: %s", mPeerPid, reason);
    mDead = true;
    shutdownSocket();
}

Connection::Remains Connection::end() {
    Remains remains;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mDead = true;
        for (auto& entry : mExports) remains.exports.push_back(std::move(entry.second.object));
        mExports.clear();
        mExportNodes.clear();
        mImports.clear();
        remains.links = std::move(mLinks);
        mLinks.clear();
    }
    for (int fd : mReceivedFds) ::close(fd);
    mReceivedFds.clear();
    shutdownSocket();  // wakes a sender blocked on a full socket
    std::lock_guard<std::mutex> writeGuard(mWriteLock);
    std::lock_guard<std::mutex> fdGuard(mFdLock);
    ::close(mFd);
    mFd = -1;
    return remains;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
