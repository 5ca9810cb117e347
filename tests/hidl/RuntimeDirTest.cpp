// The runtime directory: modes, refusals, stale sockets.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <hidl/HidlInterface.h>
#include <hidl/TransportOptions.h>

#include "LogCapture.h"
#include "TestServices.h"
#include "TestSupport.h"

namespace uvctest {
namespace {

using ::android::hardware::serviceSocketName;
using ::android::hardware::TransportOptions;
using ::android::hardware::details::getService;
using ::android::hardware::details::registerService;

// Given as group only when the tests run as root, since another user can't hand a file to a group
// it is not in.
constexpr gid_t kNobody = 65534;

sp<TestPeerService> newPeerService() {
    return new TestPeerService([] { return hidl_vec<hidl_string>(); });
}

// Gives the messages without their tags. 6 is ANDROID_LOG_ERROR, so warnings and lower are left
// out and fatal lines are counted too.
std::vector<std::string> errorLines(const LogCapture& log) {
    std::vector<std::string> errors;
    for (const LogLine& line : log.lines()) {
        if (line.priority >= 6) errors.push_back(line.message);
    }
    return errors;
}

class RuntimeDirTest : public TransportTest {};

TEST_F(RuntimeDirTest, CreatesTheDirectoryAndSocketsWithTheirModes) {
    TransportOptions options;
    options.runtimeDir = mRuntimeDir;
    options.directoryMode = 0710;
    options.socketMode = 0620;
    options.group = getuid() == 0 ? kNobody : getegid();
    ::android::hardware::setTransportOptions(options);
    const std::string instance = uniqueInstance();

    // With this mask a plain create would leave 0700 and 0600 instead of 0710 and 0620, so the
    // checks below fail unless the modes are set explicitly.
    mode_t previousMask = umask(0077);  // the modes are set, whatever the umask
    sp<TestPeerService> service = newPeerService();
    ::android::status_t status = registerService<ITestPeer>(service.get(), instance);
    // The mask belongs to the whole process, so it is put back before the first ASSERT, which
    // would leave the test early.
    umask(previousMask);
    ASSERT_EQ(status, 0);

    struct stat dir;
    ASSERT_EQ(stat(mRuntimeDir.c_str(), &dir), 0);
    // 07777 keeps the setuid, setgid and sticky bits as well, so a stray one fails the comparison.
    EXPECT_EQ(dir.st_mode & 07777, 0710u);
    EXPECT_EQ(dir.st_gid, options.group);
    struct stat socket;
    std::string path = mRuntimeDir + "/" + serviceSocketName(ITestPeer::descriptor, instance);
    ASSERT_EQ(stat(path.c_str(), &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0620u);
    EXPECT_EQ(socket.st_gid, options.group);
}

struct UnsafeDir {
    const char* name;
    mode_t mode;
    // 0 leaves the directory with the user who runs the test; any other value is passed to chown.
    uid_t owner;
    const char* reason;
    bool lookupRefused;  // lookups only mind writability
};

class UnsafeRuntimeDirTest : public TransportTest,
                             public ::testing::WithParamInterface<UnsafeDir> {};

TEST_P(UnsafeRuntimeDirTest, IsRefusedWithOneErrorLine) {
    const UnsafeDir& unsafe = GetParam();
    if (unsafe.owner != 0 && getuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory away";
    }
    ASSERT_EQ(mkdir(mRuntimeDir.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), chmod's is not.
    ASSERT_EQ(chmod(mRuntimeDir.c_str(), unsafe.mode), 0);
    if (unsafe.owner != 0) {
        ASSERT_EQ(chown(mRuntimeDir.c_str(), unsafe.owner, kNobody), 0);
    }
    const std::string instance = uniqueInstance();

    LogCapture log;
    sp<TestPeerService> service = newPeerService();
    EXPECT_NE(registerService<ITestPeer>(service.get(), instance), 0);
    std::vector<std::string> errors = errorLines(log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Refusing runtime directory " + mRuntimeDir + ": " + unsafe.reason);
    // A refusal must come before the socket is made: nothing may be left at its path.
    std::string path = mRuntimeDir + "/" + serviceSocketName(ITestPeer::descriptor, instance);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // Drops the line of the refused registration, so that the count below is the lookup's alone.
    log.clear();
    EXPECT_EQ(getService<ITestPeer>(instance), nullptr);
    EXPECT_EQ(errorLines(log).size(), unsafe.lookupRefused ? 1u : 0u);
}

// 0777 is writable by the group as well, yet one line is expected and it names every user: the
// wider reason wins. 0750 gives no write access to others, which leaves the owner as the only
// reason.
INSTANTIATE_TEST_SUITE_P(
        Dirs, UnsafeRuntimeDirTest,
        ::testing::Values(UnsafeDir{"WorldWritable", 0777, 0, "writable by every user", true},
                          UnsafeDir{"GroupWritable", 0770, 0, "writable by its group", true},
                          UnsafeDir{"OwnedByAnotherUser", 0750, 65534, "owned by another user",
                                    false}),
        [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeDirTest, SocketOfADeadServiceIsTakenOverAndALiveOneIsNot) {
    const std::string instance = uniqueInstance();
    startServer(instance)->kill();  // leaves its sockets behind
    auto server = startServer(instance);
    sp<ITestPeer> peer = getService<ITestPeer>(instance);
    ASSERT_NE(peer, nullptr);
    // whoServes gives a thread id. It equals the process id because the server's only pool thread
    // is its main thread, so a match shows that the new process answers.
    EXPECT_EQ(peer->whoServes().withDefault(0), server->pid());

    LogCapture log;
    // The rival registers from the test's own process while the server still runs, so the socket
    // it finds is a live one.
    sp<TestPeerService> rival = newPeerService();
    EXPECT_EQ(registerService<ITestPeer>(rival.get(), instance), ::android::ALREADY_EXISTS);
    EXPECT_EQ(errorLines(log).size(), 1u);
}

}  // namespace
}  // namespace uvctest
