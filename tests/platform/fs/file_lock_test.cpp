#include "platform/fs/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/fs/test_env.h"

namespace tolm::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(FileLock, ExcludesASecondOpenInTheSameProcess) {
    TempDir tmp;
    const auto path = tmp.path() / "x.lock";
    ExclusiveFileLock first(path, 0ms, 1ms);
    ASSERT_TRUE(first.locked());
    ExclusiveFileLock second(path, 20ms, 1ms);
    EXPECT_FALSE(second.locked());
    first.release();
    ExclusiveFileLock third(path, 0ms, 1ms);
    EXPECT_TRUE(third.locked());
}

TEST(FileLock, UpdateLockUsesTheTargetNameWithLockAppendedAndKeepsTheFile) {
    TempDir tmp;
    const auto target = tmp.path() / "settings.conf";
    EXPECT_EQ(ScopedFileUpdateLock::lock_path_for(target), tmp.path() / "settings.conf.lock");
    {
        ScopedFileUpdateLock lock(target);
        ASSERT_TRUE(lock.locked);
        struct stat info {};
        ASSERT_EQ(::stat((tmp.path() / "settings.conf.lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Another opener in this process waits its 2 s and gives up.
        ScopedFileUpdateLock again(target);
        EXPECT_FALSE(again.locked);
    }
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "settings.conf.lock"));
    ScopedFileUpdateLock after(target);
    EXPECT_TRUE(after.locked);
}

TEST(FileLock, WaiterGetsTheLockOnceTheHolderLetsGo) {
    TempDir tmp;
    const auto target = tmp.path() / "state.txt";
    auto holder = std::make_unique<ScopedFileUpdateLock>(target);
    ASSERT_TRUE(holder->locked);
    bool waiter_locked = false;
    std::thread waiter([&] { waiter_locked = ScopedFileUpdateLock(target).locked; });
    std::this_thread::sleep_for(30ms);
    holder.reset();
    waiter.join();
    EXPECT_TRUE(waiter_locked);
}

TEST(FileLock, ExcludesAnotherProcess) {
    TempDir tmp;
    const auto target = tmp.path() / "settings.conf";
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ExclusiveFileLock lock(ScopedFileUpdateLock::lock_path_for(target), 0ms, 1ms);
        char byte = lock.locked() ? 'L' : 'F';
        (void)!::write(to_parent[1], &byte, 1);
        (void)!::read(to_child[0], &byte, 1);  // hold until told to let go
        lock.release();
        byte = 'R';
        (void)!::write(to_parent[1], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'L');
    {
        ExclusiveFileLock blocked(ScopedFileUpdateLock::lock_path_for(target), 20ms, 1ms);
        EXPECT_FALSE(blocked.locked());
    }
    ASSERT_EQ(::write(to_child[1], "go", 1), 1);
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'R');
    ScopedFileUpdateLock free_again(target);
    EXPECT_TRUE(free_again.locked);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(FileLock, UnopenableLockFileIsReportedNotLocked) {
    TempDir tmp;
    ScopedFileUpdateLock lock(tmp.path() / "missing-folder" / "settings.conf");
    EXPECT_FALSE(lock.locked);
}

}  // namespace
}  // namespace tolm::platform
