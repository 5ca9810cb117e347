// Fences: descriptor ownership, duplicates and merging.

#include <ui/Fence.h>

#include <fcntl.h>
#include <linux/sync_file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "WatchedFd.h"

namespace android {
namespace {

using uvctest::inodeOf;
using uvctest::WatchedFd;

// Follows descriptors through Fence by means of WatchedFd pipes: a test gives the write end to a
// fence, learns from the read end whether every copy has been closed, and compares inodes to see
// which file a duplicate refers to. Pipes are not sync_files, so with them merge can only fall
// back to one of its inputs. The last test makes real sync_files from the kernel's software
// timeline and is skipped where that cannot be opened.
TEST(FenceTest, NoFenceHasNoDescriptor) {
    EXPECT_FALSE(Fence::NO_FENCE->isValid());
    EXPECT_EQ(-1, Fence::NO_FENCE->get());
    EXPECT_EQ(-1, Fence::NO_FENCE->getFd());
    EXPECT_EQ(-1, Fence::NO_FENCE->dup());
}

TEST(FenceTest, OwnsAndClosesItsDescriptor) {
    WatchedFd watched;
    // After release() the watcher holds only the read end, so closed() depends on the fence alone.
    const int fd = watched.release();
    {
        sp<Fence> fence = new Fence(fd);
        EXPECT_TRUE(fence->isValid());
        EXPECT_EQ(fd, fence->get());
        EXPECT_FALSE(watched.closed());
    }
    EXPECT_TRUE(watched.closed());
}

TEST(FenceTest, DupIsANewDescriptorOfTheSameFileOwnedByTheCaller) {
    WatchedFd watched;
    sp<Fence> fence = new Fence(watched.release());
    const int copy = fence->dup();
    ASSERT_GE(copy, 0);
    EXPECT_NE(fence->get(), copy);
    EXPECT_EQ(watched.inode(), inodeOf(copy));
    // This closes the fence's own descriptor, but the copy still holds the write end open, so the
    // pipe reports no end-of-file until the copy is closed too.
    fence.clear();
    EXPECT_FALSE(watched.closed());
    close(copy);
    EXPECT_TRUE(watched.closed());
}

TEST(FenceTest, MergeOfDescriptorsThatAreNotSyncFiles) {
    enum Which { kNone, kFirst, kSecond };
    const struct {
        bool firstValid, secondValid;
        Which result;
    } cases[] = {
            {false, false, kNone},
            {true, false, kFirst},
            {false, true, kSecond},
            {true, true, kFirst},  // cannot be merged: the first one is kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstValid) + std::to_string(c.secondValid));
        WatchedFd first, second;
        sp<Fence> f1 = c.firstValid ? new Fence(first.release()) : Fence::NO_FENCE;
        // A missing second fence is passed as a null pointer, a missing first one as NO_FENCE, so
        // the rows cover both ways of having no fence.
        sp<Fence> f2 = c.secondValid ? sp<Fence>(new Fence(second.release())) : nullptr;
        sp<Fence> merged = Fence::merge("test", f1, f2);
        ASSERT_NE(nullptr, merged);
        switch (c.result) {
            case kNone:
                EXPECT_FALSE(merged->isValid());
                break;
            case kFirst:
                // The merged fence has a descriptor number of its own, so only the inode can tell
                // which input it came from.
                EXPECT_EQ(first.inode(), inodeOf(merged->get()));
                break;
            case kSecond:
                EXPECT_EQ(second.inode(), inodeOf(merged->get()));
                break;
        }
        // The result owns its own descriptor: the inputs keep theirs.
        if (c.firstValid) {
            EXPECT_NE(f1->get(), merged->get());
        }
        // All three must go before closed() is asked: one remaining copy of a write end would hold
        // back the end-of-file.
        f1.clear();
        f2.clear();
        merged.clear();
        EXPECT_TRUE(!c.firstValid || first.closed());
        EXPECT_TRUE(!c.secondValid || second.closed());
    }
}

// The software sync timeline of debugfs; usually not present.
struct SwSyncCreateFenceData {
    uint32_t value;
    char name[32];
    int32_t fence;
};
// The request number encodes the size of the struct, so a change to its fields that alters the
// size also changes the request sent to the driver.
#define SW_SYNC_IOC_CREATE_FENCE _IOWR('W', 0, SwSyncCreateFenceData)

// Returns a new descriptor that the caller owns, or -1 if the ioctl fails.
int makeSyncFile(int timeline, uint32_t value) {
    SwSyncCreateFenceData data = {};
    data.value = value;
    // One byte less than the array is copied into zeroed memory, so the name stays terminated.
    strncpy(data.name, "test", sizeof(data.name) - 1);
    return ioctl(timeline, SW_SYNC_IOC_CREATE_FENCE, &data) == 0 ? data.fence : -1;
}

TEST(FenceTest, MergeOfTwoSyncFilesHoldsBoth) {
    const int timeline = open("/sys/kernel/debug/sync/sw_sync", O_RDWR | O_CLOEXEC);
    if (timeline < 0) GTEST_SKIP() << "no sw_sync timeline to make sync_files with";
    sp<Fence> f1 = new Fence(makeSyncFile(timeline, 1));
    sp<Fence> f2 = new Fence(makeSyncFile(timeline, 2));
    // A failed makeSyncFile() shows up here as an invalid fence, before the merge is tried.
    ASSERT_TRUE(f1->isValid() && f2->isValid());
    sp<Fence> merged = Fence::merge("merged", f1, f2);
    ASSERT_TRUE(merged->isValid());
    EXPECT_NE(f1->get(), merged->get());
    EXPECT_NE(f2->get(), merged->get());
    // Passed in zeroed: with num_fences at 0 the kernel reports the count without filling an array
    // of fence details.
    sync_file_info info = {};
    ASSERT_EQ(0, ioctl(merged->get(), SYNC_IOC_FILE_INFO, &info));
    EXPECT_EQ(2u, info.num_fences);
    close(timeline);
}

}  // namespace
}  // namespace android
