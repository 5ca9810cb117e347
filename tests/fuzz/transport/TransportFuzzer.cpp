// Hostile peers on the transport: messages of any type, size, target, method and payload, with
// descriptors (memfds, pipes, eventfds) in any number against what the header says, sent to the
// real desktop camera service and to a frame source's producer that it publishes. The process
// must neither crash nor stop answering: after every input a lookup on the same connection, or
// on a new one when the peer was dropped, is answered; calls the service makes back into the
// peer are refused by it; and descriptors do not pile up in the process.
//
// Input: messages, each a header (type, method, target, transaction, parent, declared size and
// descriptor count), the descriptors to attach and the payload bytes.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>

#include "CameraDesktop.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "QvxBufferSource.h"
#include "TempDir.h"
#include "Wire.h"

namespace {

using namespace ::android::hardware::details;
using ::android::sp;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
using uvcfuzz::FuzzInput;

constexpr int kAnswerTimeoutMs = 10000;  // a peer waiting this long for a lookup is a finding
constexpr uint8_t kProducerSlot = 5;
constexpr int32_t kGetSurface = 7;  // ICameraDesktop's method list: the 1.0 methods, then 2.0

int openFdCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

std::string encoded(const std::string& text) {
    const uint32_t size = static_cast<uint32_t>(text.size());
    return std::string(reinterpret_cast<const char*>(&size), sizeof(size)) + text;
}

// Hands every frame back at once from a thread of its own, as the webcam controller does when
// the host takes the buffer, so that a producer's dequeue waits only for that.
class ReturningComponent : public ::android::ComponentWrapper {
public:
    ~ReturningComponent() override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mQuit = true;
        }
        mChanged.notify_all();
        if (mThread.joinable()) mThread.join();
    }
    void attach(const sp<::android::QvxBufferSource>& source) {
        mSource = source;
        mThread = std::thread(&ReturningComponent::returnLoop, this);
    }

    int32_t submitBuffer(int32_t bufferId, const sp<::android::GraphicBuffer>&, int64_t,
                         int fenceFd) override {
        std::lock_guard<std::mutex> lock(mLock);
        mReturns.push_back({bufferId, fenceFd});
        mChanged.notify_all();
        return ::android::OK;
    }
    int32_t submitEos(int32_t) override { return ::android::OK; }
    void dispatchDataSpaceChanged(int32_t, int32_t, int32_t) override {}

private:
    void returnLoop() {
        std::unique_lock<std::mutex> lock(mLock);
        for (;;) {
            mChanged.wait(lock, [this] { return mQuit || !mReturns.empty(); });
            if (mQuit) return;
            const auto [bufferId, fenceFd] = mReturns.front();
            mReturns.pop_front();
            lock.unlock();
            mSource->onInputBufferEmptied(bufferId, fenceFd);
            lock.lock();
        }
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<std::pair<int32_t, int>> mReturns;
    bool mQuit = false;
    sp<::android::QvxBufferSource> mSource;
    std::thread mThread;
};

// The service in this process, served by a joined pool thread as in the daemon, and a frame
// source's producer in one of its slots.
struct Service {
    Service() {
        uvcfuzz::quietLogs();
        ::android::hardware::TransportOptions options;
        options.runtimeDir = dir.file("run");
        ::android::hardware::setTransportOptions(options);
        ::android::UvcPaths paths;
        paths.functionDir = dir.file("none");
        paths.devDir = dir.file("dev");
        paths.sysfsVideo4linux = dir.file("sys");
        desktop = new ::quorvex::hardware::camera::desktop::implementation::CameraDesktop(paths);
        FUZZ_CHECK(desktop->registerAsService("default") == ::android::OK);
        ::android::hardware::configureRpcThreadpool(1, true);
        std::thread([] { ::android::hardware::joinRpcThreadpool(); }).detach();

        source = new ::android::QvxBufferSource();
        component = new ReturningComponent();
        FUZZ_CHECK(source->configure(component, 4, 64, 48, V4L2_PIX_FMT_NV12,
                                     ::android::GraphicBuffer::USAGE_SW_READ_OFTEN) ==
                   ::android::OK);
        for (int32_t id = 0; id < 4; ++id) source->onInputBufferAdded(id);
        component->attach(source);
        FUZZ_CHECK(source->start() == ::android::OK);
        producer = source->getHGraphicBufferProducer_V1_0();
        socketPath = "/proc/self/fd/" + std::to_string(runDirFd()) + "/" +
                     ::android::hardware::serviceSocketName(ICameraDesktop::descriptor, "default");
    }

    int runDirFd() {
        if (mRunDir < 0) mRunDir = open(dir.file("run").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return mRunDir;
    }

    uvctest::TempDir dir{"uvcbridge-fuzz-transport."};
    sp<ICameraDesktop> desktop;
    sp<::android::QvxBufferSource> source;
    sp<ReturningComponent> component;
    sp<::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer> producer;
    std::string socketPath;

private:
    int mRunDir = -1;
};

// One connection speaking the wire format by hand.
class Peer {
public:
    explicit Peer(const std::string& socketPath) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
        mSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct stat st = {};
        FUZZ_CHECK(fstat(mSocket, &st) == 0);
        mInode = st.st_ino;
        FUZZ_CHECK(connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
        const std::string reply =
                call(kLookupNode, 0, encoded(ICameraDesktop::descriptor) + encoded("default"));
        FUZZ_CHECK(reply.size() == 9 && reply[0] == 1);
        memcpy(&mService, reply.data() + 1, sizeof(mService));
        // Any peer may have emptied the slot since; then there is no producer node to aim at.
        const std::string surface = call(mService, kGetSurface, std::string(1, kProducerSlot));
        if (surface.size() == 9 && surface[0] == 1)
            memcpy(&mProducer, surface.data() + 1, sizeof(mProducer));
    }
    ~Peer() { close(mSocket); }

    uint64_t service() const { return mService; }
    uint64_t producer() const { return mProducer; }
    bool dropped() const { return mDropped; }

    // Sends without checking what the header claims. False when the service has hung up.
    bool send(const MessageHeader& header, const std::string& payload,
              const std::vector<int>& fds) {
        std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
        bytes += payload;
        iovec part = {bytes.data(), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (!fds.empty()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* rights = CMSG_FIRSTHDR(&message);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
        }
        if (sendmsg(mSocket, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            mDropped = true;
        }
        return !mDropped;
    }

    // A call and its reply's payload; empty when the call failed or the peer was dropped.
    std::string call(uint64_t target, int32_t code, const std::string& payload) {
        MessageHeader header{};
        header.type = kCall;
        header.code = code;
        header.transaction = ++mTransaction;
        header.target = target;
        header.payloadSize = static_cast<uint32_t>(payload.size());
        if (!send(header, payload, {})) return {};
        return awaitReply(header.transaction);
    }

private:
    // Reads until the reply to `transaction`, answering the service's own calls with a failure
    // and closing every descriptor that came along.
    std::string awaitReply(uint64_t transaction) {
        for (;;) {
            MessageHeader header{};
            if (!receive(&header, sizeof(header))) return {};
            std::string payload;
            if (header.payloadSize > kMaxPayload) FUZZ_CHECK(false);
            payload.resize(header.payloadSize);
            if (!receive(payload.data(), payload.size())) return {};
            if (header.type == kCall) {
                MessageHeader reply{};
                reply.type = kReply;
                reply.code = -1;
                reply.transaction = header.transaction;
                send(reply, {}, {});
            } else if (header.type == kReply && header.transaction == transaction) {
                return header.code == 0 ? payload : std::string();
            }
        }
    }

    bool receive(void* data, size_t size) {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            waitReadable();
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
            iovec part = {bytes, size};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const ssize_t got = recvmsg(mSocket, &message, MSG_CMSG_CLOEXEC);
            // A failed receive leaves the control buffer as it was: nothing in it came now.
            if (got < 0) message.msg_controllen = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    close(fd);
                }
            }
            if (got <= 0) {
                mDropped = true;
                return false;
            }
            bytes += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    // Waits for the service's next bytes in short slices, through signals (libFuzzer's alarm
    // interrupts a poll): a close of this socket by someone else would not wake a poll either,
    // and the socket must stay ours throughout.
    void waitReadable() {
        constexpr int kSliceMs = 100;
        for (int waited = 0; waited < kAnswerTimeoutMs; waited += kSliceMs) {
            struct stat st = {};
            FUZZ_CHECK(fstat(mSocket, &st) == 0 && st.st_ino == mInode);
            pollfd ready = {mSocket, POLLIN, 0};
            if (poll(&ready, 1, kSliceMs) == 1) return;
        }
        FUZZ_CHECK(!"the service stopped answering");
    }

    int mSocket = -1;
    ino_t mInode = 0;
    uint64_t mService = 0;
    uint64_t mProducer = 0;
    uint64_t mTransaction = 0;
    bool mDropped = false;
};

// Descriptors of the kinds that travel: a sealed memfd as a buffer's, a pipe's ends as a fence's,
// an eventfd, /dev/null. The process closes only its own copies: these stay what they are.
struct Descriptors {
    Descriptors() {
        const int memfd = memfd_create("fuzz-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        FUZZ_CHECK(ftruncate(memfd, 64 * 48 * 2) == 0);
        fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        int pipeEnds[2];
        FUZZ_CHECK(pipe2(pipeEnds, O_CLOEXEC) == 0);
        for (int fd : {memfd, pipeEnds[0], pipeEnds[1], eventfd(0, EFD_CLOEXEC),
                       open("/dev/null", O_RDWR | O_CLOEXEC)}) {
            struct stat st = {};
            FUZZ_CHECK(fstat(fd, &st) == 0);
            fds.push_back(fd);
            inodes.push_back(st.st_ino);
        }
    }
    int pick(FuzzInput& in) const { return fds[in.below(fds.size() - 1)]; }
    void checkUntouched() const {
        for (size_t i = 0; i < fds.size(); ++i) {
            struct stat st = {};
            FUZZ_CHECK(fstat(fds[i], &st) == 0 && st.st_ino == inodes[i]);
        }
    }
    std::vector<int> fds;
    std::vector<ino_t> inodes;
};

void sendMessage(FuzzInput& in, Peer& peer, const Descriptors& descriptors) {
    MessageHeader header{};
    const uint8_t type = in.byte();
    header.type = type < 200   ? uint32_t{kCall}
                  : type < 220 ? uint32_t{kReply}
                  : type < 240 ? uint32_t{kRelease}
                               : in.byte();
    header.code = in.byte() < 240 ? in.below(12) : in.integer<int32_t>();
    const uint8_t target = in.byte() % 4;
    header.target = target == 0   ? kLookupNode
                    : target == 1 ? peer.service()
                    : target == 2 ? peer.producer()
                                  : in.integer<uint64_t>();
    header.transaction = in.byte() < 240 ? 1000 + in.byte() : in.integer<uint64_t>();
    header.parent = in.byte() < 240 ? 0 : in.integer<uint64_t>();

    std::vector<int> fds(in.below(4));
    for (int& fd : fds) fd = descriptors.pick(in);
    header.fdCount = in.byte() < 224 ? static_cast<uint32_t>(fds.size()) : in.byte();
    const std::string payload = in.text(256);
    header.payloadSize = in.byte() < 232 ? static_cast<uint32_t>(payload.size())
                                         : in.integer<uint32_t>() % (kMaxPayload + 16);
    // A claimed size beyond what is sent leaves the service waiting for the rest: that is a
    // plain slow peer, so the rest is padding.
    std::string bytes = payload;
    if (header.payloadSize > bytes.size() && header.payloadSize <= kMaxPayload) {
        bytes.resize(header.payloadSize, '\0');
    }
    peer.send(header, bytes, fds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service service;
    static const Descriptors descriptors;
    static std::unique_ptr<Peer> peer;
    static const int baseFds = openFdCount();
    static unsigned runs = 0;

    // Peers may empty or replace the producer's slot; each input finds it published.
    service.desktop->setSurface(static_cast<ClientType>(kProducerSlot), service.producer);
    if (!peer || peer->dropped()) {
        peer.reset();
        peer = std::make_unique<Peer>(service.socketPath);
    }
    FuzzInput in(data, size);
    for (int message = 0; message < 8 && !in.empty() && !peer->dropped(); ++message) {
        sendMessage(in, *peer, descriptors);
    }
    // Still answering: this connection, or a new one once the service dropped this peer.
    if (!peer->dropped())
        peer->call(kLookupNode, 0, encoded(ICameraDesktop::descriptor) + encoded("default"));
    if (peer->dropped()) {
        peer.reset();
        peer = std::make_unique<Peer>(service.socketPath);
    }

    // Received descriptors are closed, or kept only as long as what holds them (a few slots of
    // the producer, proxies): they must not grow with the number of inputs.
    if (++runs % 512 == 0) FUZZ_CHECK(openFdCount() < baseFds + 256);
    descriptors.checkUntouched();
    return 0;
}
