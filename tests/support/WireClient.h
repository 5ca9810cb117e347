#pragma once

// A client that speaks the transport's wire format by hand, as a hostile or broken program
// would: it sends what it likes, answers what it likes and reads when it likes.

#include <cstdint>
#include <string>
#include <vector>

#include "Wire.h"

namespace uvctest {

using ::android::hardware::details::MessageHeader;

// Payload encodings of the wire format.
std::string wireBytes(const void* data, size_t size);
template <typename T>
std::string wireValue(const T& value) {
    return wireBytes(&value, sizeof(value));
}
std::string wireString(const std::string& text);
// An interface argument: an object of the sender (kind 1) with its node id, or null.
std::string wireObject(uint64_t node);

MessageHeader callHeader(uint64_t node, int32_t code, uint64_t transaction = 7);

class WireClient {
public:
    // Connects to socketName in runtimeDir, reached through the opened directory.
    WireClient(const std::string& runtimeDir, const std::string& socketName);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool connected() const { return mConnected; }
    int fd() const { return mSocket; }

    // Sends header and payload; payloadSize is filled in unless set, fds go along.
    void send(MessageHeader header, const std::string& payload, const std::vector<int>& fds = {});
    // As send, without waiting: false when the socket does not take all of it now.
    bool trySend(MessageHeader header, const std::string& payload);
    // As send, waiting while the socket is full: false once the other end has gone.
    bool sendUntilGone(MessageHeader header, const std::string& payload,
                       const std::vector<int>& fds = {});
    void sendRawBytes(const std::string& bytes);

    // The node id of the service, through a lookup as a proxy would make it; 0 on failure.
    uint64_t lookUp(const std::string& descriptor, const std::string& instance);
    // The next message (its header and payload); false when the connection ends first.
    bool receive(MessageHeader* header, std::string* payload);
    // True when the other end closes the connection (reading and discarding until then).
    bool closedByPeer();

private:
    bool readAll(void* data, size_t size);

    int mSocket = -1;
    bool mConnected = false;
};

}  // namespace uvctest
