// uvcbridged against local clients that mean harm or are broken, each written against the
// transport's wire format. After each attack the daemon lives, a well-behaved client is
// answered, and the daemon's descriptors and memory are back near where they started.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>

#include "InertProducer.h"
#include "ProcessCounts.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "WireClient.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::serviceSocketName;
using ::android::hardware::details::kCall;
using ::android::hardware::details::kLookupNode;
using ::android::hardware::details::kMaxFds;
using ::android::hardware::details::kMaxPayload;
using ::android::hardware::details::kRefusal;
using ::android::hardware::details::kRelease;
using ::android::hardware::details::kReply;
using ::android::hardware::details::MessageHeader;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
using servicetest::Subprocess;
using uvctest::callHeader;
using uvctest::WireClient;
using uvctest::wireObject;
using uvctest::wireString;
using uvctest::wireValue;
using ISurface = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
using Clock = std::chrono::steady_clock;

const std::string kDaemon = UVCBRIDGED_PATH;
const std::string kCtl = UVCBRIDGECTL_PATH;

// Method codes of ICameraDesktop@2.0 on the wire, and of the callback's onCommand.
constexpr int32_t kRegisterCallback = 4;
constexpr int32_t kSendCommand = 5;
constexpr int32_t kOnCommand = 0;
// The node id a wire client gives the one callback it offers.
constexpr uint64_t kCallbackNode = 1;

// The daemon's time-out for calls to clients, short so that tests wait little.
constexpr std::chrono::milliseconds kCallTimeout(500);
// What a well-behaved client may take while the machine is busy with other tests.
constexpr std::chrono::seconds kAnswerBound(5);
// What the daemon may hold after an attack beyond what it held before; under ThreadSanitizer also
// the two pipes to its symbolizer, started by the first report it matches to a suppression.
#if UVCBRIDGE_TSAN_BUILD
constexpr int kFdSlack = 2 + 4;
#else
constexpr int kFdSlack = 2;
#endif
constexpr long kRssSlackKb = 16 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || UVCBRIDGE_TSAN_BUILD
// The sanitizer's allocator keeps freed memory in quarantine (ASan), or its shadow grows with
// what was touched (TSan): the daemon's resident size then shows what an attack made it use, not
// what it still holds.
constexpr bool kFreedMemoryLeavesRss = false;
#else
constexpr bool kFreedMemoryLeavesRss = true;
#endif

long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Processor time the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Polls condition until it holds; the limit only ends a broken test.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        usleep(10 * 1000);
    }
    return true;
}

size_t countOf(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

class HostileClientTest : public ::testing::Test {
protected:
    void SetUp() override { startDaemon({}); }

    // Starts the daemon, prefixed by wrapper (a command that runs its arguments), and waits until
    // its controller answers in slot 4; then records what it holds.
    void startDaemon(const std::vector<std::string>& wrapper,
                     const std::vector<std::string>& extra = {}) {
        runtimeDir = dir.file("run");
        std::vector<std::string> argv = wrapper;
        for (const std::string& arg :
             {kDaemon, std::string("--runtime-dir"), runtimeDir, std::string("--property-file"),
              dir.write("system.prop", ""), std::string("--uvc-function"), dir.file("uvc.0"),
              std::string("--dev-dir"), dir.file("dev"), std::string("--sysfs-video4linux"),
              dir.file("video4linux"), std::string("--call-timeout"),
              std::to_string(kCallTimeout.count())}) {
            argv.push_back(arg);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon = std::make_unique<Subprocess>(argv);
        ASSERT_TRUE(daemon->waitForErr("Registering client 4 with callback")) << daemon->err();
        ASSERT_TRUE(wellBehavedClientAnswered());
        fdsBefore = uvctest::countOpenFds(daemon->pid());
        rssBefore = rssKb(daemon->pid());
    }

    std::string socketName() const {
        return serviceSocketName(ICameraDesktop::descriptor, "default");
    }

    std::unique_ptr<WireClient> connectClient() {
        auto client = std::make_unique<WireClient>(runtimeDir, socketName());
        EXPECT_TRUE(client->connected());
        return client;
    }

    // A wire client with the service's node looked up.
    std::unique_ptr<WireClient> lookedUpClient(uint64_t* node) {
        auto client = connectClient();
        *node = client->lookUp(ICameraDesktop::descriptor, "default");
        EXPECT_NE(*node, 0u);
        return client;
    }

    // uvcbridgectl in a process of its own, as a well-behaved client would ask.
    std::unique_ptr<Subprocess> ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kCtl, "--runtime-dir", runtimeDir};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Subprocess>(argv);
    }

    // A client asking slot 4 for the stream configuration gets the controller's answer.
    bool wellBehavedClientAnswered() {
        const auto start = Clock::now();
        auto sent = ctl({"send", "4", "{\"get-stream-config\":1}"});
        bool answered = sent->waitForOut("no v4l2 control\n");
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_TRUE(answered) << "out: " << sent->out() << " err: " << sent->err();
        EXPECT_LT(took, kAnswerBound);
        return answered && took < kAnswerBound;
    }

    void expectDaemonRecovered() {
        ASSERT_EQ(kill(daemon->pid(), 0), 0) << "the daemon is gone:\n" << daemon->err();
        EXPECT_TRUE(wellBehavedClientAnswered());
        EXPECT_TRUE(eventually([&] {
            return uvctest::countOpenFds(daemon->pid()) <= fdsBefore + kFdSlack;
        })) << uvctest::countOpenFds(daemon->pid())
            << " descriptors, " << fdsBefore << " before";
        if (!kFreedMemoryLeavesRss) return;
        EXPECT_TRUE(eventually([&] { return rssKb(daemon->pid()) <= rssBefore + kRssSlackKb; }))
                << rssKb(daemon->pid()) << " kB, " << rssBefore << " kB before";
    }

    // Registers the client's callback node in slot and reads the (empty) reply.
    void registerCallback(WireClient& client, uint64_t service, uint8_t slot,
                          uint64_t node = kCallbackNode) {
        client.send(callHeader(service, kRegisterCallback, 2), wireValue(slot) + wireObject(node));
        MessageHeader reply{};
        std::string payload;
        do {  // releases of callbacks the daemon no longer holds may come first
            ASSERT_TRUE(client.receive(&reply, &payload));
        } while (reply.type == kRelease);
        ASSERT_EQ(reply.type, kReply);
        ASSERT_EQ(reply.code, 0);
    }

    // Waits until the daemon calls the client's callback; the call's transaction.
    uint64_t awaitOnCommand(WireClient& client) {
        MessageHeader message{};
        std::string payload;
        while (client.receive(&message, &payload)) {
            if (message.type == kCall && message.target == kCallbackNode &&
                message.code == kOnCommand) {
                return message.transaction;
            }
        }
        return 0;
    }

    // A client whose callback in slot never answers, once the daemon has called it on behalf
    // of caller (uvcbridgectl sending to that slot); null if that never happens.
    std::unique_ptr<WireClient> silentCallbackCalled(uint8_t slot,
                                                     std::unique_ptr<Subprocess>* caller) {
        uint64_t service;
        auto silent = lookedUpClient(&service);
        registerCallback(*silent, service, slot);
        *caller = ctl({"send", std::to_string(slot), "are you there"});
        return awaitOnCommand(*silent) != 0 ? std::move(silent) : nullptr;
    }

    uvctest::TempDir dir;
    std::string runtimeDir;
    std::unique_ptr<Subprocess> daemon;
    int fdsBefore = 0;
    long rssBefore = 0;
};

TEST_F(HostileClientTest, DeeplyNestedCommandIsAnsweredWithoutRecursion) {
    ::android::hardware::TransportOptions options = ::android::hardware::defaultTransportOptions();
    options.runtimeDir = runtimeDir;
    ::android::hardware::setTransportOptions(options);
    sp<ICameraDesktop> service = ICameraDesktop::tryGetService("default", false);
    ASSERT_NE(service, nullptr);

    const std::string open(300000, '[');
    const std::pair<std::string, std::string> cases[] = {
            {open, "PARSE_ERR"},
            {open + std::string(open.size(), ']'), "OK_WEBCAM_HAL"},
    };
    for (const auto& [command, expected] : cases) {
        std::string reply = "unset";
        EXPECT_TRUE(service->sendCommand(ClientType::CLIENT_4, command,
                                         [&reply](const hidl_string& text) { reply = text; })
                            .isOk());
        EXPECT_EQ(reply, expected);
    }
    service.clear();
    expectDaemonRecovered();
}

// The client answers every call of its callback with a call nested in it, never with a reply.
TEST_F(HostileClientTest, EndlesslyNestedCallsDropThePeer) {
    uint64_t service;
    auto client = lookedUpClient(&service);
    registerCallback(*client, service, 2);
    client->send(callHeader(service, kSendCommand, 3), wireValue<uint8_t>(2) + wireString("x"));

    int depth = 0;
    for (uint64_t transaction; (transaction = awaitOnCommand(*client)) != 0; ++depth) {
        MessageHeader nested = callHeader(service, kSendCommand, 100 + depth);
        nested.parent = transaction;
        if (!client->trySend(nested, wireValue<uint8_t>(2) + wireString("x"))) break;
        ASSERT_LT(depth, 1000) << "the daemon follows the nesting without bound";
    }
    EXPECT_GT(depth, 0);
    EXPECT_TRUE(daemon->waitForErr("calls nested too deeply")) << daemon->err();
    client.reset();
    expectDaemonRecovered();
}

TEST_F(HostileClientTest, RepeatedRegistrationsMakeOneDeathLink) {
    constexpr int kRegistrations = 2000;
    const auto start = Clock::now();
    {
        uint64_t service;
        auto client = lookedUpClient(&service);
        // The same callback again and again, and as many others.
        for (int i = 0; i < kRegistrations; ++i) {
            registerCallback(*client, service, 2, i % 2 == 0 ? kCallbackNode : 2 + i);
            if (HasFatalFailure()) return;
        }
    }
    ASSERT_TRUE(daemon->waitForErr("Service died for 2")) << daemon->err();
    // The notices of one peer are delivered together, before the next call is served.
    EXPECT_TRUE(wellBehavedClientAnswered());
    EXPECT_EQ(countOf(daemon->err(), "Service died for 2"), 1u);
    // Nor a line each: five a second and a count, however fast the client registers.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t lines = countOf(daemon->err(), "Registering client 2 ");
    printf("%d registrations in %.2f s gave %zu lines\n", kRegistrations, seconds, lines);
    EXPECT_LE(lines, 6 * (static_cast<size_t>(seconds) + 2));
    expectDaemonRecovered();
}

// Service lookups, many, and not one reply read.
TEST_F(HostileClientTest, PeerThatNeverReadsIsDroppedAndHoldsUpNobody) {
    auto client = connectClient();
    const std::string lookup = wireString(ICameraDesktop::descriptor) + wireString("default");
    for (int sent = 0; sent < 1000000; ++sent) {
        if (client->trySend(callHeader(kLookupNode, 0, 1 + sent), lookup)) continue;
        if (errno != EAGAIN) break;  // dropped
        // The daemon reads on unless its I/O thread is stuck writing to this very client.
        pollfd writable = {client->fd(), POLLOUT, 0};
        if (poll(&writable, 1, 10000) != 1) break;
    }
    EXPECT_TRUE(daemon->waitForErr("not reading its messages")) << daemon->err();
    EXPECT_TRUE(wellBehavedClientAnswered());
    client.reset();
    expectDaemonRecovered();
}

// A callback that never answers holds the daemon's one serving thread until the time-out;
// meanwhile another client queues calls full of descriptors and bytes.
TEST_F(HostileClientTest, SilentCallbackTimesOutAndQueuedCallsAreBounded) {
    // Long enough for both floods to meet their bounds before the serving thread is free.
    daemon.reset();
    startDaemon({}, {"--call-timeout", "4000"});
    std::unique_ptr<Subprocess> caller;
    auto silent = silentCallbackCalled(2, &caller);
    ASSERT_NE(silent, nullptr);

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const std::vector<int> fds(kMaxFds, pipeFds[0]);
    uint64_t floodNode;
    auto fdFlood = lookedUpClient(&floodNode);
    auto byteFlood = lookedUpClient(&floodNode);
    const std::string command = wireValue<uint8_t>(5) + wireString("x");
    const std::string big = wireValue<uint8_t>(5) + wireString(std::string(1000000, 'b'));
    for (int i = 0; i < 200; ++i) {
        MessageHeader header = callHeader(floodNode, kSendCommand, 10 + i);
        header.fdCount = kMaxFds;
        if (!fdFlood->sendUntilGone(header, command, fds)) break;
    }
    int bigCalls = 0;
    while (bigCalls < 200 &&
           byteFlood->sendUntilGone(callHeader(floodNode, kSendCommand, 10 + bigCalls), big)) {
        ++bigCalls;
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_LT(bigCalls, 200);
    ASSERT_TRUE(eventually([&] { return countOf(daemon->err(), "too many calls waiting") == 2; }))
            << daemon->err();
    // Both floods are held to their peer's bounds while the serving thread is still stuck.
    EXPECT_LE(uvctest::countOpenFds(daemon->pid()), fdsBefore + 2 * kMaxFds + 8);
    EXPECT_LE(rssKb(daemon->pid()), rssBefore + 64 * 1024);

    // The time-out frees the thread; the sender gets an empty reply, the slot is emptied.
    EXPECT_TRUE(daemon->waitForErr("call timed out")) << daemon->err();
    EXPECT_TRUE(caller->waitForOut("\n"));
    EXPECT_EQ(caller->out(), "\n");
    EXPECT_TRUE(daemon->waitForErr("Service died for 2")) << daemon->err();
    EXPECT_TRUE(silent->closedByPeer());
    silent.reset();
    fdFlood.reset();
    byteFlood.reset();
    expectDaemonRecovered();
}

TEST_F(HostileClientTest, SilentPeerDelaysAnotherClientByAtMostTheTimeOut) {
    std::unique_ptr<Subprocess> caller;
    auto silent = silentCallbackCalled(6, &caller);
    ASSERT_NE(silent, nullptr);

    // Asked while the serving thread waits for the silent client.
    const auto start = Clock::now();
    auto other = ctl({"send", "4", "{\"get-stream-config\":1}"});
    ASSERT_TRUE(other->waitForOut("no v4l2 control\n")) << other->err();
    EXPECT_LT(Clock::now() - start, kCallTimeout + kAnswerBound);
    EXPECT_TRUE(caller->waitForOut("\n"));
    expectDaemonRecovered();
}

TEST_F(HostileClientTest, HeadersAnnouncingLargePayloadsCostNothingUntilTheBytesCome) {
    // The 200 peers of one process: more than one process may open by default.
    daemon.reset();
    startDaemon({}, {"--max-connections-per-process", "256"});
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < 200; ++i) {
        uint64_t node;
        clients.push_back(lookedUpClient(&node));
        MessageHeader header = callHeader(kLookupNode, 0, 2);
        header.payloadSize = kMaxPayload;
        clients.back()->sendRawBytes(wireValue(header));
    }
    // Served after the headers that came before it.
    EXPECT_TRUE(wellBehavedClientAnswered());
    EXPECT_TRUE(wellBehavedClientAnswered());
    EXPECT_LE(rssKb(daemon->pid()), rssBefore + 32 * 1024);
    clients.clear();
    expectDaemonRecovered();
}

// Slot 4 is the in-process webcam controller's; no other process takes it or its surface.
TEST_F(HostileClientTest, Slot4StaysTheControllers) {
    {
        uint64_t service;
        auto client = lookedUpClient(&service);
        registerCallback(*client, service, 4);
        EXPECT_TRUE(daemon->waitForErr("registerCallback: slot 4 belongs to the webcam controller"))
                << daemon->err();
    }
    EXPECT_TRUE(wellBehavedClientAnswered());

    ::android::hardware::TransportOptions options = ::android::hardware::defaultTransportOptions();
    options.runtimeDir = runtimeDir;
    ::android::hardware::setTransportOptions(options);
    sp<ICameraDesktop> service = ICameraDesktop::tryGetService("default", false);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->setSurface(ClientType::CLIENT_4, new uvctest::InertProducer()).isOk());
    EXPECT_TRUE(daemon->waitForErr("setSurface: slot 4 belongs to the webcam controller"))
            << daemon->err();
    EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(ClientType::CLIENT_4)), nullptr);
    // Other slots keep taking what any client gives.
    EXPECT_TRUE(service->setSurface(ClientType::CLIENT_5, new uvctest::InertProducer()).isOk());
    EXPECT_NE(static_cast<sp<ISurface>>(service->getSurface(ClientType::CLIENT_5)), nullptr);
    service.clear();
    expectDaemonRecovered();
}

TEST_F(HostileClientTest, ConnectionsBeyondTheCapWaitUntilOneEnds) {
    daemon.reset();
    startDaemon({}, {"--max-connections", "8"});
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < 8; ++i) {
        uint64_t node;
        clients.push_back(lookedUpClient(&node));
    }
    auto waiting = connectClient();
    waiting->send(callHeader(kLookupNode, 0, 1),
                  wireString(ICameraDesktop::descriptor) + wireString("default"));
    ASSERT_TRUE(daemon->waitForErr("Not accepting connections for now (8 open)")) << daemon->err();

    clients.pop_back();
    MessageHeader reply{};
    std::string payload;
    EXPECT_TRUE(waiting->receive(&reply, &payload));
    EXPECT_EQ(reply.type, kReply);
    clients.clear();
    waiting.reset();
    expectDaemonRecovered();
}

// One process may hold at most 32 connections; another is accepted, told so, and closed, while
// every other client goes on being served.
TEST_F(HostileClientTest, OneProcessCannotTakeEveryConnection) {
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < 32; ++i) {
        uint64_t node;
        clients.push_back(lookedUpClient(&node));
        if (HasFailure()) return;
    }
    const auto start = Clock::now();
    auto refused = connectClient();
    // The daemon may have refused and closed the connection before the lookup goes out; the
    // refusal waits to be read all the same.
    refused->sendUntilGone(callHeader(kLookupNode, 0, 1),
                           wireString(ICameraDesktop::descriptor) + wireString("default"));
    MessageHeader message{};
    std::string payload;
    ASSERT_TRUE(refused->receive(&message, &payload));
    EXPECT_EQ(message.type, static_cast<uint32_t>(kRefusal));
    EXPECT_THAT(payload, testing::HasSubstr("32 connections open"));
    EXPECT_TRUE(refused->closedByPeer());
    printf("refused after %lld ms\n",
           static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                           .count()));
    EXPECT_TRUE(daemon->waitForErr("Refusing a connection of process")) << daemon->err();
    // Another process is not held to this one's count.
    EXPECT_TRUE(wellBehavedClientAnswered());
    clients.clear();
    refused.reset();
    expectDaemonRecovered();
}

// A client that takes its time is waited for when the daemon runs without a call time-out.
TEST_F(HostileClientTest, NoCallTimeoutWaitsForASlowClient) {
    daemon.reset();
    startDaemon({}, {"--call-timeout", "0"});
    uint64_t service;
    auto slow = lookedUpClient(&service);
    registerCallback(*slow, service, 2);
    auto caller = ctl({"send", "2", "take your time"});
    const uint64_t transaction = awaitOnCommand(*slow);
    ASSERT_NE(transaction, 0u);
    // Longer than the default time-out of 3 s: the slowness is what this test is about.
    usleep(3500 * 1000);
    MessageHeader reply{};
    reply.type = kReply;
    reply.transaction = transaction;
    slow->send(reply, wireValue<uint8_t>(1) + wireString("done at last"));
    EXPECT_TRUE(caller->waitForOut("done at last\n")) << caller->err();
    EXPECT_EQ(countOf(daemon->err(), "call timed out"), 0u) << daemon->err();
    slow.reset();
    expectDaemonRecovered();
}

// Answers every call of its callback (slot 2) with a reply of replyBytes, on a thread of its
// own, until the daemon closes the connection.
class Responder {
public:
    Responder(std::unique_ptr<WireClient> client, size_t replyBytes)
        : mClient(std::move(client)),
          mReply(wireValue<uint8_t>(1) + wireString(std::string(replyBytes, 'r'))) {
        mThread = std::thread([this] {
            MessageHeader message{};
            std::string payload;
            while (mClient->receive(&message, &payload)) {
                if (message.type != kCall || message.target != kCallbackNode) continue;
                MessageHeader reply{};
                reply.type = kReply;
                reply.transaction = message.transaction;
                if (!mClient->sendUntilGone(reply, mReply)) break;
            }
        });
    }
    ~Responder() {
        shutdown(mClient->fd(), SHUT_RDWR);
        mThread.join();
    }

private:
    std::unique_ptr<WireClient> mClient;
    const std::string mReply;
    std::thread mThread;
};

long peakRssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// 250 peers, each with 4 replies of 1 MB it does not read and a message of nearly 1 MiB it
// does not finish: one budget for all of them keeps the daemon small, and a well-behaved client
// is answered while they all stay.
TEST_F(HostileClientTest, AllPeersTogetherHaveOneMemoryBudget) {
    constexpr int kPeers = 250;
    constexpr size_t kReplyBytes = 1000000;
    constexpr long kPeakBoundKb = 128 * 1024;
    daemon.reset();
    startDaemon({}, {"--max-connections-per-process", "300", "--call-timeout", "20000"});
    uint64_t service;
    auto answering = lookedUpClient(&service);
    registerCallback(*answering, service, 2);
    Responder responder(std::move(answering), kReplyBytes);

    const auto start = Clock::now();
    std::vector<std::unique_ptr<WireClient>> peers;
    const std::string command = wireValue<uint8_t>(2) + wireString("big");
    MessageHeader partial = callHeader(service, kSendCommand, 99);
    partial.payloadSize = kMaxPayload;
    const std::string nearlyAll(kMaxPayload - 1, 'p');
    for (int i = 0; i < kPeers; ++i) {
        uint64_t node;
        peers.push_back(lookedUpClient(&node));
        for (int call = 0; call < 4; ++call) {
            if (!peers.back()->sendUntilGone(callHeader(node, kSendCommand, 10 + call), command)) {
                break;
            }
        }
    }
    for (auto& peer : peers) peer->sendUntilGone(partial, nearlyAll);

    // Served after the calls of the 250, however long they take.
    const auto asked = Clock::now();
    auto sent = ctl({"send", "4", "{\"get-stream-config\":1}"});
    EXPECT_TRUE(sent->waitForOut("no v4l2 control\n")) << sent->err();
    printf("a well-behaved client answered in %lld ms\n",
           static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked)
                           .count()));
    const long peak = peakRssKb(daemon->pid());
    printf("%d peers in %lld ms; the daemon's peak resident size %ld kB\n", kPeers,
           static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                           .count()),
           peak);
    if (kFreedMemoryLeavesRss) {
        EXPECT_LT(peak, kPeakBoundKb);
    }
    EXPECT_TRUE(daemon->waitForErr("passed the budget")) << daemon->err();
    peers.clear();
    expectDaemonRecovered();
}

constexpr int kFdLimit = 256;

class DescriptorLimitTest : public HostileClientTest {
protected:
    void SetUp() override {
        // Its 300 peers are of one process: more than one process may open by default.
        startDaemon({"/bin/sh", "-c", "ulimit -n " + std::to_string(kFdLimit) + " && exec \"$@\"",
                     "sh"},
                    {"--max-connections-per-process", "1000"});
    }
};

TEST_F(DescriptorLimitTest, RunningOutOfDescriptorsBacksOffAndResumes) {
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < 300; ++i) clients.push_back(connectClient());
    ASSERT_TRUE(eventually([&] { return uvctest::countOpenFds(daemon->pid()) >= kFdLimit - 4; }))
            << uvctest::countOpenFds(daemon->pid());

    // Waiting for descriptors, the daemon does not spin.
    const long ticks = cpuTicks(daemon->pid());
    const auto start = Clock::now();
    usleep(1000 * 1000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double used = static_cast<double>(cpuTicks(daemon->pid()) - ticks) /
                        static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_LT(used, seconds / 4) << used << " s of processor time in " << seconds << " s";
    EXPECT_EQ(countOf(daemon->err(), "Too many open files"), 1u) << daemon->err();

    clients.clear();
    expectDaemonRecovered();
}

}  // namespace
