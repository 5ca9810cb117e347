// Calls between processes: values, results, descriptors, interface references, nesting.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <hidl/HidlInterface.h>

#include "TestServices.h"
#include "TestSupport.h"

namespace uvctest {
namespace {

using ::android::wp;
using ::android::hardware::details::getService;

class CallTest : public ServedPeerTest {};

TEST_F(CallTest, LookupGivesAProxyOrNullAtOnce) {
    EXPECT_TRUE(mPeer->isRemote());
    EXPECT_EQ(getService<ITestPeer>("unregistered"), nullptr);
    mServer->kill();  // its socket file stays behind, with nobody listening
    mPeer.clear();
    EXPECT_EQ(getService<ITestPeer>(mInstance), nullptr);
}

TEST_F(CallTest, EchoCarriesEveryKindOfValue) {
    const Record record{-7, 2.5e300, 0xA5};
    Labelled labelled;
    labelled.label = hidl_string("label\0with nul", 14);
    labelled.values = {INT32_MIN, 0, INT32_MAX};
    labelled.mode = Mode::Odd;
    labelled.enabled = true;
    const hidl_vec<hidl_string> words = {"", "one", "two words"};
    int calls = 0;
    Record r{};
    Labelled l;
    hidl_vec<hidl_string> w;
    float ratio = 0;
    int64_t big = 0;

    auto result = mPeer->echo(record, labelled, words, -0.125f, INT64_MIN + 1,
                              [&](const Record& r1, const Labelled& l1,
                                  const hidl_vec<hidl_string>& w1, float ratio1, int64_t big1) {
                                  ++calls;
                                  r = r1, l = l1, w = w1, ratio = ratio1, big = big1;
                              });
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.id, record.id);
    EXPECT_EQ(r.weight, record.weight);
    EXPECT_EQ(r.flags, record.flags);
    EXPECT_EQ(l.label, labelled.label);
    EXPECT_EQ(l.values, labelled.values);
    EXPECT_EQ(l.mode, Mode::Odd);
    EXPECT_TRUE(l.enabled);
    EXPECT_EQ(w, words);
    EXPECT_EQ(ratio, -0.125f);
    EXPECT_EQ(big, INT64_MIN + 1);
}

TEST_F(CallTest, LargeTextCrossesByteForByte) {
    std::string text;
    const std::string pieces[] = {
            std::string("\0", 1), "\"quoted\"",       "\n\r\t", "\xC3\xA9\xE2\x82\xAC",
            "\xF0\x9F\x93\xB7",   "{\"json\":[1,2]}", "\\"};
    for (size_t i = 0; text.size() < 60000; ++i) {
        text += pieces[i % 7];
        text += static_cast<char>(i % 256);
    }
    text.resize(60000);

    Return<hidl_string> echoed = mPeer->echoText(hidl_string(text));
    ASSERT_TRUE(echoed.isOk());
    EXPECT_EQ(static_cast<hidl_string>(echoed).str(), text);
}

TEST_F(CallTest, OversizeCallFailsAndTheConnectionLivesOn) {
    Return<hidl_string> tooBig = mPeer->echoText(std::string((1u << 20) + 1, 'x'));
    EXPECT_FALSE(tooBig.isOk());
    EXPECT_FALSE(tooBig.isDeadObject());
    EXPECT_EQ(static_cast<hidl_string>(mPeer->echoText("still here")).str(), "still here");
}

TEST_F(CallTest, HandlesCrossWithoutLeakingDescriptors) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    struct stat st;
    ASSERT_EQ(fstat(pipeFds[0], &st), 0);
    hidl_handle handle(pipeFds[0]);
    ASSERT_TRUE(mPeer->passHandle(handle, [](const hidl_handle&, uint64_t) {}).isOk());  // warm up

    const int ownBefore = countOpenFds();
    const uint32_t peerBefore = mPeer->openFdCount();
    for (int i = 0; i < 1000; ++i) {
        uint64_t seenInode = 0;
        int returnedFd = -1;
        ASSERT_TRUE(mPeer->passHandle(handle, [&](const hidl_handle& back, uint64_t inode) {
                             seenInode = inode;
                             struct stat backSt;
                             if (fstat(back.fd(), &backSt) == 0 && backSt.st_ino == st.st_ino) {
                                 returnedFd = back.fd();
                             }
                         }).isOk());
        ASSERT_EQ(seenInode, st.st_ino);
        ASSERT_GE(returnedFd, 0);
        ASSERT_NE(returnedFd, pipeFds[0]);  // a descriptor of its own
    }
    EXPECT_EQ(countOpenFds(), ownBefore);
    EXPECT_EQ(static_cast<uint32_t>(mPeer->openFdCount()), peerBefore);
    close(pipeFds[1]);
}

// Messages larger than the socket takes at once wait in the connection's output; descriptors of
// messages queued behind them still go with their own message, in order.
TEST_F(CallTest, DescriptorsQueuedBehindLargeMessagesArriveWithTheirMessage) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    struct stat st;
    ASSERT_EQ(fstat(pipeFds[0], &st), 0);
    const int ownBefore = countOpenFds();

    const std::string big(900 * 1024, 'q');
    std::thread large([&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(static_cast<hidl_string>(mPeer->echoText(big)).size(), big.size());
        }
    });
    hidl_handle handle(pipeFds[0]);
    for (int i = 0; i < 300; ++i) {
        uint64_t seenInode = 0;
        ASSERT_TRUE(mPeer->passHandle(handle, [&](const hidl_handle&, uint64_t inode) {
                             seenInode = inode;
                         }).isOk());
        ASSERT_EQ(seenInode, st.st_ino) << i;
    }
    large.join();
    EXPECT_EQ(countOpenFds(), ownBefore);
    close(pipeFds[1]);
}

TEST_F(CallTest, CallbackPassedBackIsTheLocalObjectAgain) {
    sp<Callback> callback = new Callback([](const std::string& c) { return "got " + c; });
    ASSERT_TRUE(mPeer->keepCallback(callback).isOk());

    sp<ICameraDesktopCallback> back = mPeer->takeCallback();
    EXPECT_EQ(back.get(), callback.get());
    EXPECT_FALSE(back->isRemote());

    std::string reply;
    mPeer->callCallback("hello", [&](const hidl_string& r, int32_t) { reply = r; });
    EXPECT_EQ(reply, "got hello");
}

TEST_F(CallTest, PeerKeepsCallbackAliveUntilItDropsIt) {
    sp<Callback> callback = new Callback([](const std::string&) { return "alive"; });
    wp<Callback> weak = callback;
    ASSERT_TRUE(mPeer->keepCallback(callback).isOk());
    ASSERT_TRUE(mPeer->keepCallback(callback).isOk());  // two references sent, one proxy there
    callback.clear();
    ASSERT_NE(weak.promote(), nullptr);

    std::string reply;
    mPeer->callCallback("x", [&](const hidl_string& r, int32_t) { reply = r; });
    EXPECT_EQ(reply, "alive");

    ASSERT_TRUE(mPeer->dropCallback().isOk());
    // The release travels ahead of the reply, so the object is gone now.
    EXPECT_EQ(weak.promote(), nullptr);
}

TEST_F(CallTest, NestedCallsAreServedByTheWaitingThreads) {
    // The peer serves on its main thread only; each callback calls back into the peer, which
    // calls back again: every level must be served by a thread already waiting in the chain.
    sp<ITestPeer> peer = mPeer;
    sp<Callback> callback = new Callback([peer](const std::string& command) {
        int depth = std::stoi(command);
        std::string inner;
        if (depth > 0) {
            peer->callCallback(std::to_string(depth - 1),
                               [&](const hidl_string& r, int32_t) { inner = r; });
        }
        return std::to_string(static_cast<int32_t>(peer->whoServes())) + " " + inner;
    });
    ASSERT_TRUE(mPeer->keepCallback(callback).isOk());

    std::string reply;
    int32_t servingTid = 0;
    ASSERT_TRUE(mPeer->callCallback("2", [&](const hidl_string& r, int32_t tid) {
                         reply = r;
                         servingTid = tid;
                     }).isOk());
    const std::string main = std::to_string(mServer->pid());
    EXPECT_EQ(servingTid, mServer->pid());
    EXPECT_EQ(reply, main + " " + main + " " + main + " ");
    std::lock_guard<std::mutex> guard(callback->mLock);
    EXPECT_EQ(callback->threads, std::vector<pid_t>(3, gettid()));
}

TEST_F(CallTest, RepliesReachEachCallingThread) {
    sp<Callback> callback = new Callback([](const std::string& c) { return "re:" + c; });
    ASSERT_TRUE(mPeer->keepCallback(callback).isOk());

    // The peer's pool thread and a thread of its own call at once.
    std::string fromSide, fromMain;
    ASSERT_TRUE(mPeer->callCallbackTwice("both", [&](const hidl_string& s, const hidl_string& m) {
                         fromSide = s;
                         fromMain = m;
                     }).isOk());
    EXPECT_EQ(fromSide, "re:both/side");
    EXPECT_EQ(fromMain, "re:both/main");

    // A thread of the peer calls while its pool thread is idle.
    ASSERT_TRUE(mPeer->callCallbackLater("ping").isOk());
    EXPECT_TRUE(callback->events.waitFor("reported:re:ping"));
}

TEST_F(CallTest, ProxyPassedToAThirdProcessReachesItsObject) {
    sp<Callback> callback = new Callback([](const std::string& c) { return "owner saw " + c; });
    ASSERT_TRUE(mPeer->keepCallback(callback).isOk());

    PeerProcess relay({"relay", mInstance, "via relay"}, mRuntimeDir);
    EXPECT_EQ(relay.readLine(), "reply:owner saw via relay");
    EXPECT_EQ(relay.wait(), 0);
}

}  // namespace
}  // namespace uvctest
