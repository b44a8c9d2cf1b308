/*
 * Checks how the login startup entry is quoted, written, found and removed. The tests of the
 * writer pass it a path of their own, while those of the on/off switch go through XDG_CONFIG_HOME,
 * from which the entry's path is derived. They point that variable at a temporary folder, so the
 * real entry of whoever runs them is left alone.
 */
#include "platform/autostart_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kesa::platform {
namespace {

namespace fs = std::filesystem;

// Two layers are applied in turn. Quoting puts a backslash before a quote, dollar sign, backtick
// or backslash; string escaping then doubles each of those, so a single backslash in the path ends
// up as four. A newline meets only the second layer and becomes one backslash and an n. A percent
// sign is doubled, and an invalid byte becomes U+FFFD.
TEST(DesktopExecQuote, AppliesQuotingThenStringEscapes) {
    struct Case {
        std::string path;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/kesa", R"("/usr/bin/kesa")"},
        {"/opt/My Apps/kesa", R"("/opt/My Apps/kesa")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a$HOME", R"("/a\\$HOME")"},
        {"/a`cmd`", R"("/a\\`cmd\\`")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%/kesa", R"("/100%%/kesa")"},
        {"/a\nb\tc", R"("/a\nb\tc")"},
        {"/it's;&|<>*?#()~", R"("/it's;&|<>*?#()~")"},
        {"/\xff/kesa", "\"/\xEF\xBF\xBD/kesa\""},
        {"/дом/kesa", "\"/дом/kesa\""},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop_exec_quote(c.path), c.quoted) << c.path;
}

TEST(AutostartEntry, WritesTheEntryAndRemovesIt) {
    test::TempDir tmp;
    fs::path entry = tmp.path() / "config" / "autostart" / "kesa.desktop";
    ASSERT_TRUE(write_autostart_entry(entry, "/opt/Kesa App/kesa").has_value());
    ASSERT_TRUE(write_autostart_entry(entry, "/opt/Kesa App/kesa").has_value()) << "twice is fine";
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), autostart_entry_text("/opt/Kesa App/kesa"));
    // The comparison above uses the writer's own text function, so these literals are what pin the
    // content.
    EXPECT_NE(text.str().find("\nExec=\"/opt/Kesa App/kesa\"\n"), std::string::npos);
    EXPECT_TRUE(text.str().starts_with("[Desktop Entry]\nType=Application\n"));

    remove_autostart_entry(entry);
    EXPECT_FALSE(fs::exists(entry));
    remove_autostart_entry(entry);  // a missing entry is no failure
}

TEST(AutostartEntry, ReportsAFolderThatCannotBeMade) {
    test::TempDir tmp;
    // A regular file where a parent folder is needed makes the creation fail even for root, which
    // missing permissions would not.
    std::ofstream(tmp.path() / "config") << "a file";
    auto written =
        write_autostart_entry(tmp.path() / "config" / "autostart" / "kesa.desktop", "/k");
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().text.starts_with("Failed to update login startup setting: "))
        << written.error().text;
}

TEST(AutostartEntry, FollowsXdgConfigHome) {
    test::TempDir tmp;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    std::string keep = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
    EXPECT_EQ(autostart_entry_path(), tmp.path() / "autostart" / "kesa.desktop");
    EXPECT_FALSE(autostart_present());
    ASSERT_TRUE(set_launch_on_startup(true).has_value());
    EXPECT_TRUE(autostart_present());
    ASSERT_TRUE(set_launch_on_startup(false).has_value());
    EXPECT_FALSE(autostart_present());
    if (saved)
        ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// As for the data folder and the key's folder, a relative value counts as unset.
TEST(AutostartEntry, IgnoresARelativeXdgConfigHome) {
    test::TempDir tmp;
    test::ScopedEnv env;
    env.set("HOME", tmp.path().string()).set("XDG_CONFIG_HOME", "relcfg");
    EXPECT_EQ(autostart_entry_path(), tmp.path() / ".config" / "autostart" / "kesa.desktop");
}

}  // namespace
}  // namespace kesa::platform
