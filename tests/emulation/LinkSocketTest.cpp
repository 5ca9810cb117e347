// A host speaking to the gadget through the socket carriage of the link, as the simulation build
// does between the host's and the daemon's processes.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/LinkSocket.h>
#include <uvcemu/UsbHost.h>

#include "ConfigfsTree.h"
#include "GadgetProgram.h"
#include "TempDir.h"

namespace uvcemu {
namespace test {
namespace {

// Gives each test its own node in a temporary directory and a server that offers the node's link
// on a socket beside it. No program is attached; a test that needs one starts a ScriptedGadget
// itself.
class LinkSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mDir.path().empty());
        std::string error;
        ASSERT_TRUE(readFunctionDescription(mTree.functionDir(), &mFunction, &error)) << error;
        mNodeLink = EmulatedKernel::instance().addUvcGadgetNode(mDir.file("video0"));
        ASSERT_TRUE(mNodeLink);
        mServer = LinkServer::start(mNodeLink, socketPath(), &error);
        ASSERT_TRUE(mServer) << error;
    }

    // The server goes first because it was started on the link of the node removed next. Resetting
    // it again is harmless for the test that has already done so.
    void TearDown() override {
        mServer.reset();
        EmulatedKernel::instance().removeNode(mDir.file("video0"));
    }

    std::string socketPath() const { return mDir.file("link"); }

    uvctest::ConfigfsTree mTree{uvctest::yuyvUvc15Function()};
    FunctionDescription mFunction;
    uvctest::TempDir mDir{"uvcemu-sock-"};
    std::shared_ptr<GadgetLink> mNodeLink;
    std::unique_ptr<LinkServer> mServer;
};

// Each step runs only if the one before succeeded, so result keeps the first failure and its text.
// The description read from the link must match the node's own, which shows that it crossed the
// socket.
TEST_F(LinkSocketTest, HostRunsAWholeSessionThroughTheSocket) {
    ScriptedGadget gadget(mDir.file("video0"), mFunction);
    ASSERT_TRUE(gadget.start());
    std::string error;
    auto link = connectLink(socketPath(), &error);
    ASSERT_TRUE(link) << error;
    EXPECT_EQ(mNodeLink->describe().streamingInterface, link->describe().streamingInterface);

    LinuxHost host(link, mFunction);
    HostResult result = host.enumerate();
    if (result.ok()) result = host.negotiate(1, 2, 333333);
    if (result.ok()) result = host.start();
    std::vector<ReceivedFrame> frames;
    if (result.ok()) result = host.receiveFrames(2, &frames);
    ASSERT_TRUE(result.ok()) << result.failure;
    ASSERT_EQ(2u, frames.size());
    // Frame 2 is 1280x720 in YUYV at two bytes per pixel, 1843200 bytes. Sequence numbers start at
    // 0, so the second frame has 1.
    EXPECT_EQ(1280u * 720 * 2, frames[1].bytesused);
    EXPECT_EQ(1u, frames[1].sequence);
    // Selector 9 is neither probe nor commit, so the program's default answer, a stall, must come
    // back through the socket.
    EXPECT_TRUE(host.expectStall(host.streamingRequest(kGetCur, 9, 48)).ok());

    EXPECT_TRUE(host.stop().ok());
    host.disconnect();
    EXPECT_EQ(HostStatus::NoDevice, host.negotiate(1, 1, 333333).status);
}

TEST_F(LinkSocketTest, MalformedClientIsDroppedAndTheNextOneServed) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socketPath().c_str(), sizeof(address.sun_path) - 1);
    const int rogue = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, connect(rogue, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    // Three words, 12 bytes in all, of which the last is 2147483647. Nothing follows them, so a
    // server that waited for that much data would never reach the next client.
    const uint32_t hugeRequest[] = {4, 0, 0x7fffffff};
    ASSERT_EQ(ssize_t(sizeof(hugeRequest)),
              send(rogue, hugeRequest, sizeof(hugeRequest), MSG_NOSIGNAL));
    // recv blocks until the peer acts, and 0 means that it closed the connection.
    char byte;
    EXPECT_EQ(0, recv(rogue, &byte, 1, 0));  // the server closed it
    ::close(rogue);

    std::string error;
    auto link = connectLink(socketPath(), &error);
    ASSERT_TRUE(link) << error;
    EXPECT_EQ(LinkStatus::NoDevice, link->connect(kShortTimeout));  // no program yet
}

// Whoever measures the daemon tells the emulator's threads from its own by name alone.
TEST_F(LinkSocketTest, ServerThreadIsNamedAsTheEmulators) {
    // Linux lists each thread of the process as a directory here, with its name in comm. Names are
    // limited to 15 characters, and the 12 of this one fit.
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (dirent* entry = readdir(tasks)) {
        // Skips the "." and ".." entries, which are not threads.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(tasks);
    EXPECT_NE(std::find(names.begin(), names.end(), "emu-usb-link"), names.end());
}

// The link is made while the server lives and used after it is gone. Both calls must then answer
// instead of hanging, and a new connection must give no link.
TEST_F(LinkSocketTest, LinkWithoutServerAnswersNoDevice) {
    std::string error;
    auto link = connectLink(socketPath(), &error);
    ASSERT_TRUE(link) << error;
    mServer.reset();
    EXPECT_EQ(LinkStatus::NoDevice, link->connect(kShortTimeout));
    EXPECT_EQ(LinkStatus::NoDevice, link->takeFrame(kShortTimeout).status);
    EXPECT_FALSE(connectLink(socketPath(), &error));
}

}  // namespace
}  // namespace test
}  // namespace uvcemu
