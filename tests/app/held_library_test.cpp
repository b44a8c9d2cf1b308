// A second start on a data folder whose library another program holds ends at once with its
// line and leaves every file of the folder as it was; the first program goes on writing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "app_fixture.hpp"
#include "support/seam_steps.hpp"
#include "util/files.hpp"

namespace kesa::test {
namespace {

namespace fs = std::filesystem;

// Every file below the folder with its bytes and mode.
std::map<std::string, std::pair<std::string, unsigned>> contents(const fs::path& dir) {
    std::map<std::string, std::pair<std::string, unsigned>> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st{};
        ::lstat(entry.path().c_str(), &st);
        std::string bytes = entry.is_regular_file() ? read_file(entry.path()).value_or("?") : "";
        out[fs::relative(entry.path(), dir).string()] = {bytes, st.st_mode};
    }
    return out;
}

class HeldLibrary : public AppFixture {};

TEST_F(HeldLibrary, ASecondStartEndsAndLeavesTheLibraryAlone) {
    const fs::path data = dir.path() / "data";
    ASSERT_TRUE(call("create_note", Json{{"title", "kept"}}).ok);
    const auto before = contents(data);
    auto start = [&] {
        app::SetupOptions options;
        options.data_dir = data;
        options.audio_host = std::make_shared<NoAudioHost>();
        options.start_loops = false;
        return app::build_app_state(std::move(options));
    };

    ::testing::internal::CaptureStderr();
    auto second = start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().library_in_use);
    const std::string text = "The library in " + data.string() + " is in use by another Kesa";
    EXPECT_EQ(second.error().text, text);
    EXPECT_EQ(err, "Kesa startup failed: " + text + "\n");
    EXPECT_EQ(contents(data), before);

    // The holder is not disturbed, and once it ends the library can be started again.
    EXPECT_TRUE(call("create_note", Json{{"title", "after"}}).ok);
    state.reset();
    auto third = start();
    ASSERT_TRUE(third) << third.error().text;
}

// A lock name taken by something that is no regular file (here a folder) ends the start with its
// line, as a held library does, and leaves the folder as it was.
TEST(HeldLibraryLock, LockNameThatIsNotAFileEndsTheStart) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "kesa.lock");
    const auto before = contents(data);
    app::SetupOptions options;
    options.data_dir = data;
    options.audio_host = std::make_shared<NoAudioHost>();
    options.start_loops = false;
    ::testing::internal::CaptureStderr();
    auto started = app::build_app_state(std::move(options));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().lock_not_a_file);
    EXPECT_FALSE(started.error().library_in_use);
    const std::string text = "The lock file " + (data / "kesa.lock").string() +
                             " of the library is not a regular file; remove it, then start Kesa "
                             "again";
    EXPECT_EQ(started.error().text, text);
    EXPECT_EQ(err, "Kesa startup failed: " + text + "\n");
    EXPECT_EQ(contents(data), before);
}

// Where no lock can be made at all (a file system without locks), the program starts as it did
// before there was one, and says so: on standard error and to the shell, which shows it.
TEST(HeldLibraryLock, NoLockMadeStillStartsAndSaysSo) {
    TempDir dir;
    app::SetupOptions options;
    options.data_dir = dir.path() / "data";
    options.audio_host = std::make_shared<NoAudioHost>();
    options.start_loops = false;
    fail_at({{"library lock: flock"}}, ENOLCK);
    ::testing::internal::CaptureStderr();
    auto started = app::build_app_state(std::move(options));
    const std::string err = ::testing::internal::GetCapturedStderr();
    clear_seam();
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_EQ(started->lock_unavailable, "No locks available (os error 37)");
    EXPECT_EQ(err, "Kesa warning: library lock unavailable: No locks available (os error 37)\n");
}

}  // namespace
}  // namespace kesa::test
