/*
 * Ties a proxy to one object of a peer, named by a handle on a connection. Calls go out through
 * the Transport, while death links are kept by the connection, which the proxy holds a reference
 * to.
 */
#include <hidl/HidlInterface.h>

#include "Connection.h"
#include "Transport.h"

namespace android {
namespace hardware {
namespace details {

ProxyBase::ProxyBase(const sp<Connection>& connection, uint64_t handle)
    : mConnection(connection), mHandle(handle) {}

ProxyBase::~ProxyBase() {
    // The connection's import table holds a plain pointer to this proxy, so it must be told before
    // the memory goes.
    mConnection->proxyGone(*this);
}

HwParcel ProxyBase::newParcel() const {
    return HwParcel(mConnection.get());
}

bool ProxyBase::isOneway(uint32_t code) const {
    return mInfo != nullptr && mInfo->isOneway(code);
}

status_t ProxyBase::transact(uint32_t code, HwParcel& request, HwParcel& reply) const {
    return Transport::instance().transact(mConnection, mHandle, code, request, reply);
}

status_t ProxyBase::send(uint32_t code, HwParcel& request) const {
    return Transport::instance().sendOneway(mConnection, mHandle, code, request);
}

status_t ProxyBase::rejectReply() const {
    // This ends the whole connection, so the other proxies on it fail too, not just this call.
    mConnection->drop("malformed reply");
    return BAD_VALUE;
}

Return<bool> ProxyBase::linkDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                  IBase* self) {
    // The link holds the proxy weakly, so it does not keep it alive.
    return mConnection->linkToDeath(recipient, cookie, wp<IBase>(self), mHandle);
}

Return<bool> ProxyBase::unlinkDeath(const sp<hidl_death_recipient>& recipient) {
    return mConnection->unlinkToDeath(recipient, mHandle);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
