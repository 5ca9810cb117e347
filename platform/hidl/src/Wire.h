#pragma once

// The transport's messages on a Unix-domain stream socket. Each message is a fixed header and a
// payload (<hidl/HwParcel.h>); its descriptors travel as SCM_RIGHTS with the header's first byte.
// Both ends run on one host, so everything is in native byte order.

#include <cstdint>

#include <hidl/HwParcel.h>

namespace android {
namespace hardware {
namespace details {

enum MessageType : uint32_t {
    kCall = 1,     // payload: the arguments
    kReply = 2,    // payload: the results when code is OK, else empty
    kRelease = 3,  // payload: uint64 node, uint32 count: the peer dropped references it held
    kOneway = 4,   // payload: the arguments; nothing answers
    kRefusal = 5,  // payload: text saying which limit; the sender closes the connection after it
};

struct MessageHeader {
    uint32_t type;
    uint32_t payloadSize;
    uint32_t fdCount;
    int32_t code;          // call: method index; reply: the call's status; release: 0
    uint64_t transaction;  // call and reply: the caller's transaction id
    uint64_t target;       // call: node id of the object called; kLookupNode: service lookup
    uint64_t parent;       // call: the receiver's own transaction this call serves, or 0
};
static_assert(sizeof(MessageHeader) == 40, "the header has no padding");

// The node that answers service lookups on every connection. Its one method takes the
// interface name and the instance (two strings) and returns the service (an interface).
constexpr uint64_t kLookupNode = 0;

constexpr uint32_t kMaxPayload = 1u << 20;  // 1 MiB; a bigger message ends the connection
constexpr uint32_t kMaxFds = 32;            // descriptors per message

// What one peer may hold of this process's resources; a peer past a bound is dropped.
constexpr size_t kMaxOutputBytes = 4u << 20;       // sent to it and not yet read
constexpr size_t kMaxOutputFds = 2 * kMaxFds;      // descriptors among those
constexpr size_t kMaxQueuedCalls = 16;             // its calls waiting to be served
constexpr size_t kMaxQueuedCallBytes = 2u << 20;   // their payloads
constexpr size_t kMaxQueuedCallFds = 2 * kMaxFds;  // their descriptors
constexpr size_t kMaxNestingDepth = 32;            // its calls nested into one thread's calls

struct Message {
    MessageHeader header{};
    HwParcel payload;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
