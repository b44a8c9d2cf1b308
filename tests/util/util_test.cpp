#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/fifo_guard.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/time.hpp"
#include "util/user_dirs.hpp"
#include "util/uuid.hpp"
#include "util/wake_signal.hpp"

using namespace kesa;
using namespace std::chrono_literals;

TEST(Time, UnixMillisRule) {
    EXPECT_EQ(unix_millis_from_nanos(-5), 0);
    EXPECT_EQ(unix_millis_from_nanos(1'000'500'000), 1000);  // 1970-01-01T00:00:01.0005Z
    EXPECT_GT(now_unix_millis(), 1'700'000'000'000);
}

TEST(Uuid, V7Layout) {
    std::array<uint8_t, 10> rnd{};
    rnd.fill(0xff);
    auto text = uuid_to_string(uuid_v7_bytes(0x0123456789ab, rnd));
    EXPECT_EQ(text, "01234567-89ab-7fff-bfff-ffffffffffff");
    static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    auto a = new_uuid_v7(), b = new_uuid_v7();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

TEST(Uuid, V7IncreasesWithinOneMillisecond) {
    UuidV7State state;
    std::array<uint8_t, 10> high{};
    high.fill(0xff);
    std::array<uint8_t, 10> low{};
    auto first = uuid_to_string(next_uuid_v7(state, 1000, high));
    auto second = uuid_to_string(next_uuid_v7(state, 1000, low));  // same ms, smaller random
    auto stepped_back = uuid_to_string(next_uuid_v7(state, 999, low));
    auto later = uuid_to_string(next_uuid_v7(state, 1001, low));
    EXPECT_LT(first, second);
    EXPECT_LT(second, stepped_back);
    EXPECT_LT(stepped_back, later);

    // Counting past every bit of one millisecond borrows the next one.
    UuidV7State full{true, 5, {}};
    full.random.fill(0xff);
    auto next = next_uuid_v7(full, 5, low);
    EXPECT_EQ(full.millis, 6);
    EXPECT_EQ(uuid_to_string(next), "00000000-0006-7000-8000-000000000000");

    std::string previous;
    for (int i = 0; i < 10000; ++i) {
        auto id = new_uuid_v7();
        ASSERT_LT(previous, id);
        previous = id;
    }
}

TEST(Uuid, NameBasedV3) {
    // MD5("app.kesa/folders/BIRTHDAYS") with the version and variant bits set.
    const auto& id = birthdays_folder_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '3');
    EXPECT_TRUE(std::string("89ab").find(id[19]) != std::string::npos);
    // MD5("") = d41d8cd98f00b204e9800998ecf8427e
    EXPECT_EQ(name_based_uuid_v3(""), "d41d8cd9-8f00-3204-a980-0998ecf8427e");
}

TEST(WakeSignal, RemembersOnePermit) {
    WakeSignal s;
    EXPECT_FALSE(s.wait_for(1ms));
    s.notify();
    s.notify();
    EXPECT_TRUE(s.wait_for(0ms));
    EXPECT_FALSE(s.wait_for(1ms));  // two notifies leave one permit
    std::jthread t([&] {
        std::this_thread::sleep_for(20ms);
        s.notify();
    });
    EXPECT_TRUE(s.wait_for(5s));
}

TEST(WakeSignal, ArmedNotifyCallsInsteadOfStoring) {
    WakeSignal s;
    int calls = 0;
    EXPECT_FALSE(s.arm([&] { ++calls; }));
    s.notify();
    s.notify();  // once fired the signal is disarmed: the second notify is a permit again
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(s.disarm());
    EXPECT_TRUE(s.wait_for(0ms));

    s.notify();
    EXPECT_TRUE(s.arm([&] { ++calls; })) << "a remembered permit is taken by arm";
    EXPECT_FALSE(s.disarm());
    EXPECT_FALSE(s.wait_for(0ms));
    EXPECT_FALSE(s.arm([&] { ++calls; }));
    EXPECT_FALSE(s.disarm()) << "disarmed without a notify";
    s.notify();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(s.wait_for(0ms));
}

TEST(Files, ReplaceAndOsErrors) {
    test::TempDir dir;
    auto target = dir / "a.txt";
    ASSERT_TRUE(replace_file(target, "one"));
    ASSERT_TRUE(replace_file(target, "two", 0600));
    EXPECT_EQ(*read_file(target), "two");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
    auto bad = replace_file(dir / "no" / "x", "z");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "No such file or directory (os error 2)");

    ASSERT_TRUE(create_dirs(dir / "x" / "y", 0700));
    ASSERT_EQ(::stat((dir / "x" / "y").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Private folders narrow base and what lies below it, never the folders above it, and a file
// reached through a link is never opened.
TEST(Files, PrivateFoldersAndFiles) {
    test::TempDir dir;
    auto mode = [](const std::filesystem::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
    };
    std::filesystem::create_directories(dir / "shared" / "base" / "a");
    for (auto p : {dir / "shared", dir / "shared" / "base", dir / "shared" / "base" / "a"})
        ::chmod(p.c_str(), 0755);
    ASSERT_TRUE(create_private_dirs(dir / "shared" / "base", "a/b"));
    EXPECT_EQ(mode(dir / "shared"), 0755u);
    EXPECT_EQ(mode(dir / "shared" / "base"), 0700u);
    EXPECT_EQ(mode(dir / "shared" / "base" / "a"), 0700u);
    EXPECT_EQ(mode(dir / "shared" / "base" / "a" / "b"), 0700u);

    auto file = dir / "shared" / "f";
    ASSERT_TRUE(replace_file(file, "old", 0666));
    auto fd = open_private_file(file, O_TRUNC);
    ASSERT_TRUE(fd);
    ::close(*fd);
    EXPECT_EQ(mode(file), 0600u);
    std::filesystem::create_symlink(file, dir / "link");
    auto through_link = open_private_file(dir / "link", O_TRUNC);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().text, "Too many levels of symbolic links (os error 40)");
}

// The guard of the tests above reports a writer that came through its FIFO, never the mere
// passing of its bound: on a slow machine the bound passes while the refusing code runs.
TEST(FifoGuard, TellsAWriterThatCameFromTimeThatPassed) {
    test::TempDir dir;
    const struct {
        const char* what;
        std::optional<std::string_view> written;  // none: no writer at all
    } cases[] = {
        {"no writer", std::nullopt},
        {"a writer that wrote", "bytes"},
        {"a writer that wrote nothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / (std::string(c.what) + ".fifo");
        test::FifoGuard fifo(path, std::chrono::seconds(0));
        if (c.written) {
            // Blocks in open() until the guard lets it through.
            std::thread writer([&] {
                int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(::write(fd, c.written->data(), c.written->size()),
                          static_cast<ssize_t>(c.written->size()));
                ::close(fd);
            });
            writer.join();
        }
        fifo.wait_until_open();
        EXPECT_EQ(fifo.rescued(), c.written.has_value());
    }
}

// Where a file for writing belongs, anything else is refused at once: a FIFO would otherwise hold
// the writer in open() until a reader comes, for good. The device is a null device made in the
// test's folder, never the machine's own: a writer that narrowed what it opened would otherwise
// leave /dev/null 0600 for every later program.
TEST(Files, APrivateFileIsNeverAFifoADeviceOrASocket) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::filesystem::path path;
        int flags;
    };
    std::vector<Case> cases = {
        {"FIFO without a reader", dir / "alone.fifo", O_TRUNC},
        {"FIFO with a reader", dir / "read.fifo", O_TRUNC},
        {"socket", dir / "socket", 0},
    };
    // Making a device node takes CAP_MKNOD, and a folder on a nodev mount lets none be opened.
    std::string no_device;
    const auto device = dir / "null.dev";
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        no_device = "cannot make a device node here: " + os_error_text(errno);
    } else if (int probe = ::open(device.c_str(), O_RDONLY | O_CLOEXEC); probe < 0) {
        no_device = "cannot open a device node here: " + os_error_text(errno);
    } else {
        ::close(probe);
        cases.push_back({"device", device, O_TRUNC});
    }
    std::vector<std::unique_ptr<test::FifoGuard>> fifos;
    for (const char* name : {"alone.fifo", "read.fifo"})
        fifos.push_back(std::make_unique<test::FifoGuard>(dir / name));
    int reader = ::open((dir / "read.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (dir / "socket").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    sock_path.copy(addr.sun_path, sock_path.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    auto mode = [](const std::filesystem::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0u;
    };
    for (const Case& c : cases) {
        const auto before = mode(c.path);
        auto opened = open_private_file(c.path, c.flags);
        if (opened)
            ::close(*opened);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().text, c.path.string() + " is not a regular file") << c.what;
        EXPECT_EQ(mode(c.path), before) << c.what << " was changed";
    }
    for (const auto& fifo : fifos) EXPECT_FALSE(fifo->rescued()) << "a writer waited on a FIFO";
    ::close(reader);
    ::close(sock);

    // A regular file is still written through blocking writes.
    auto fd = open_private_file(dir / "file", O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().text;
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(*fd);

    if (!no_device.empty())
        GTEST_SKIP() << "the device case was left out: " << no_device;
}

TEST(XdgBaseDir, UsesAbsoluteVariablesOnly) {
    const char* saved_home = std::getenv("HOME");
    std::string home = saved_home ? saved_home : "";
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("KESA_TEST_XDG", "/data/here", 1);
    EXPECT_EQ(xdg_base_dir("KESA_TEST_XDG", ".local/share"), std::filesystem::path("/data/here"));
    ::setenv("KESA_TEST_XDG", "relative/path", 1);
    EXPECT_EQ(xdg_base_dir("KESA_TEST_XDG", ".local/share"),
              std::filesystem::path("/home/someone/.local/share"));
    ::unsetenv("KESA_TEST_XDG");
    EXPECT_EQ(xdg_base_dir("KESA_TEST_XDG", ".config"),
              std::filesystem::path("/home/someone/.config"));
    if (saved_home)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
}
