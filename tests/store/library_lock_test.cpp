#include "store/library_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace kesa::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A process of its own that takes the lock, says so on the pipe and waits to be killed.
pid_t hold_in_child(const fs::path& data) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto lock = lock_library(data);
        char held = lock ? '1' : '0';
        (void)::write(fds[1], &held, 1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    char held = '0';
    if (pid < 0 || ::read(fds[0], &held, 1) != 1 || held != '1') {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ::close(fds[0]);
    return pid;
}

TEST(LibraryLock, OneHolderAtATimeWithoutWaiting) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    auto first = lock_library(data);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(first->held());
    struct stat st{};
    ASSERT_EQ(::stat((data / "kesa.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second holder, in this process or in another, is refused at once.
    auto second = lock_library(data);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().in_use);
    EXPECT_EQ(second.error().text,
              "The library in " + data.string() + " is in use by another Kesa");
    EXPECT_EXIT(
        {
            auto other = lock_library(data);
            std::_Exit(other ? 0 : other.error().in_use ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");

    // Released with its holder.
    *first = LibraryLock();
    EXPECT_TRUE(lock_library(data));
}

TEST(LibraryLock, AKilledHolderLeavesTheLibraryFree) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    pid_t holder = hold_in_child(data);
    ASSERT_GT(holder, 0);
    auto refused = lock_library(data);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(!refused && refused.error().in_use);
    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    auto taken = lock_library(data);
    EXPECT_TRUE(taken) << taken.error().text;
}

TEST(LibraryLock, NoLockFileIsNotInUse) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "kesa.lock");
    auto lock = lock_library(data);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().in_use);
    EXPECT_EQ(lock.error().text, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace kesa::store
