#include "store/library_lock.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/seam_steps.hpp"
#include "support/temp_dir.hpp"

namespace kesa::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string test_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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

// A name that is no regular file is refused, so that the user removes it, rather than passed
// over: the program would then run beside another on the same library. Nothing it names changes.
TEST(LibraryLock, LockNameThatIsNotARegularFileIsRefused) {
    enum class Plant { Folder, LinkToAFile, DanglingLink, Fifo, Socket };
    const struct {
        const char* name;
        Plant plant;
    } cases[] = {
        {"a folder", Plant::Folder},
        {"a link to a file outside", Plant::LinkToAFile},
        {"a link to nothing", Plant::DanglingLink},
        {"a FIFO", Plant::Fifo},
        {"a socket", Plant::Socket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path data = dir.path() / "data";
        const fs::path lock_path = data / "kesa.lock";
        const fs::path outside = dir.path() / "outside";
        fs::create_directories(data);
        { std::ofstream(outside) << "kept"; }
        fs::permissions(outside, fs::perms(0644));
        int socket_fd = -1;
        switch (c.plant) {
        case Plant::Folder:
            fs::create_directories(lock_path);
            break;
        case Plant::LinkToAFile:
            fs::create_symlink(outside, lock_path);
            break;
        case Plant::DanglingLink:
            fs::create_symlink(dir.path() / "none", lock_path);
            break;
        case Plant::Fifo:
            ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0);
            break;
        case Plant::Socket: {
            socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            ASSERT_LT(lock_path.native().size(), sizeof addr.sun_path);
            std::strcpy(addr.sun_path, lock_path.c_str());
            ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            break;
        }
        }
        struct stat before{};
        ASSERT_EQ(::lstat(lock_path.c_str(), &before), 0);

        auto lock = lock_library(data);
        ASSERT_FALSE(lock);
        EXPECT_FALSE(lock.error().in_use);
        EXPECT_TRUE(lock.error().not_a_file);
        EXPECT_EQ(lock.error().text, "The lock file " + lock_path.string() +
                                         " of the library is not a regular file; remove it, "
                                         "then start Kesa again");
        struct stat after{};
        ASSERT_EQ(::lstat(lock_path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_FALSE(fs::exists(dir.path() / "none"));
        struct stat target{};
        ASSERT_EQ(::stat(outside.c_str(), &target), 0);
        EXPECT_EQ(target.st_mode & 07777, 0644u);
        if (socket_fd >= 0)
            ::close(socket_fd);
    }
}

// A regular file is locked whoever owns it and however many names it has; only a file that is
// wholly ours is narrowed to 0600. A hard link's other name may be anywhere, and another owner's
// file is theirs to set.
TEST(LibraryLock, LockFileNotWhollyOursIsLockedAndKeepsItsMode) {
    const struct {
        const char* name;
        bool other_owner;
        bool hard_link;
        unsigned mode_after;
    } cases[] = {
        {"our own, left wider", false, false, 0600},
        {"a hard link to a file outside", false, true, 0644},
        {"another owner's", true, false, 0644},  // giving a file away needs root
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && ::geteuid() != 0)
            continue;
        TempDir dir;
        const fs::path data = dir.path() / "data";
        const fs::path lock_path = data / "kesa.lock";
        fs::create_directories(data);
        const fs::path file = c.hard_link ? dir.path() / "outside" : lock_path;
        { std::ofstream(file) << "kept"; }
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        if (c.other_owner) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        if (c.hard_link)
            fs::create_hard_link(file, lock_path);

        auto lock = lock_library(data);
        ASSERT_TRUE(lock) << lock.error().text;
        EXPECT_TRUE(lock->held());
        // A second program is refused.
        EXPECT_EXIT(
            {
                auto other = lock_library(data);
                std::_Exit(other ? 0 : other.error().in_use ? 3 : 4);
            },
            ::testing::ExitedWithCode(3), "");

        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
        EXPECT_EQ(st.st_uid, c.other_owner ? 65534u : ::geteuid());
        EXPECT_EQ(test_read(file), "kept");
    }
}

// A lock file this user may not read is no reason to start unlocked: the file system can lock
// it. One that is wholly ours gets its owner's rights back and is locked (a second program is then
// refused); one we may not give back (another user's, or one with another name elsewhere) is
// refused with a sentence. Root reads any file, so the start runs as nobody in a child of its own,
// in a folder given to nobody.
TEST(LibraryLock, UnreadableLockFileIsLockedOrRefusedNeverPassedOver) {
    constexpr uid_t kNobody = 65534;
    constexpr uid_t kSomeoneElse = 65533;
    const struct {
        const char* name;
        unsigned mode;
        bool other_owner;
        bool hard_link;
        bool locked;  // else refused
        unsigned mode_after;
    } cases[] = {
        {"ours, 0000", 0000, false, false, true, 0600},
        {"ours, 0200", 0200, false, false, true, 0600},
        {"another owner's 0600", 0600, true, false, false, 0600},
        {"ours, 0000, with another name outside", 0000, false, true, false, 0000},
    };
    const bool root = ::geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && !root) {
            std::cout << "skipped (giving a file away needs root): " << c.name << "\n";
            continue;
        }
        TempDir dir;
        const fs::path data = dir.path() / "data";
        const fs::path lock_path = data / "kesa.lock";
        fs::create_directories(data);
        const fs::path file = c.hard_link ? dir.path() / "outside" : lock_path;
        { std::ofstream(file) << "kept"; }
        if (c.hard_link)
            fs::create_hard_link(file, lock_path);
        const uid_t user = root ? kNobody : ::geteuid();
        if (root) {
            for (const fs::path& p : {dir.path(), data, file})
                ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
        }
        if (c.other_owner) {
            ASSERT_EQ(::chown(file.c_str(), kSomeoneElse, kSomeoneElse), 0);
        }
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);

        const std::string refusal = "The lock file " + lock_path.string() +
                                    " of the library cannot be opened (Permission denied (os "
                                    "error 13)); remove it, then start Kesa again";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (root &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                std::_Exit(77);
            auto lock = lock_library(data);
            if (!lock)
                std::_Exit(lock.error().not_opened && !lock.error().in_use &&
                                   !lock.error().not_a_file && lock.error().text == refusal
                               ? 10
                           : lock.error().in_use ? 11
                                                 : 12);
            auto second = lock_library(data);
            std::_Exit(second ? 20 : second.error().in_use ? 0 : 21);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "cannot run as nobody here";
        }
        // 0: locked, a second holder refused; 10: refused with the sentence; 12: started unlocked.
        EXPECT_EQ(WEXITSTATUS(status), c.locked ? 0 : 10);

        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
        EXPECT_EQ(st.st_uid, c.other_owner ? kSomeoneElse : user);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        EXPECT_EQ(test_read(file), "kept") << "the lock file is never written";
    }
}

// Only where the file system cannot lock at all does the start go on without the lock.
TEST(LibraryLock, FileSystemWithoutLocksIsNotInUse) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    test::fail_at({{"library lock: flock"}}, ENOLCK);
    auto lock = lock_library(data);
    test::clear_seam();
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().in_use);
    EXPECT_FALSE(lock.error().not_a_file);
    EXPECT_EQ(lock.error().text, "No locks available (os error 37)");
}

}  // namespace
}  // namespace kesa::store
