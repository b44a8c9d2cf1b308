/*
 * Checks which folder a start picks for the library and with what rights. resolve_data_dir is
 * given the executable's path and the base folders in a DataFolderEnv, so all of it happens below
 * a temporary folder. A portable start uses a folder beside the executable; otherwise the per-user
 * folder is used, filled from the roaming one while it has no kesa.db. When a needed base folder
 * is unknown, a private folder under the temp folder takes over, and the last tests check when an
 * existing one may be reused.
 */
#include "app/data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "audio/wav_file.hpp"
#include "store/schema.hpp"
#include "support/temp_dir.hpp"

namespace kesa::app {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The word portable counts anywhere in the file name and in either case, and so does anything
// named portable.flag beside the executable. A name that is not valid Unicode does not match, even
// though it contains the word.
TEST(PortableMode, ByNameOrFlagBesideTheExecutable) {
    test::TempDir tmp;
    struct Case {
        std::string name;
        std::string beside;  // "", "file", "dir" or "link": what is named portable.flag
        bool portable;
    };
    const std::vector<Case> cases = {
        {"kesa", "", false},
        {"kesa-portable", "", true},
        {"Kesa-PORTABLE.AppImage", "", true},
        {"KesaPortable", "", true},
        {"kesa-port", "", false},
        {"kesa", "file", true},
        {"kesa", "dir", true},
        {"kesa", "link", true},             // a dangling link still is something under that name
        {"kesa-\xff-portable", "", false},  // not valid Unicode
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own folder, so a flag made for one cannot turn the next one portable.
        fs::path dir = tmp.path() / std::to_string(n++);
        fs::create_directories(dir);
        if (c.beside == "file")
            touch(dir / "portable.flag");
        if (c.beside == "dir")
            fs::create_directories(dir / "portable.flag");
        // The target does not exist, so a check that follows links would find nothing here and
        // miss the flag.
        if (c.beside == "link")
            fs::create_symlink(dir / "missing", dir / "portable.flag");
        EXPECT_EQ(is_portable_mode(dir / c.name), c.portable) << c.name << " " << c.beside;
    }
    EXPECT_FALSE(is_portable_mode(std::nullopt));
}

class DataDir : public ::testing::Test {
  protected:
    // Only names the folders and creates none, so a test can tell what the start itself made. Each
    // call returns a new value, in which a test can reset one member.
    DataFolderEnv env() const {
        return DataFolderEnv{tmp.path() / "app" / "kesa", tmp.path() / "local",
                             tmp.path() / "roaming", tmp.path() / "tmp"};
    }
    test::TempDir tmp;
    std::ostringstream err;
};

TEST_F(DataDir, PortableUsesKesaDataBesideTheExecutableAndNeverMigrates) {
    // A roaming library that a per-user start would copy; the portable one has to leave it alone
    // and not even create the local folder.
    touch(tmp.path() / "roaming" / "Kesa" / "Kesa" / "data" / "kesa.db");
    fs::path dir = resolve_data_dir(true, env(), err);
    EXPECT_EQ(dir, tmp.path() / "app" / "KesaData");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(fs::exists(tmp.path() / "local"));
    EXPECT_EQ(err.str(), "");
}

TEST_F(DataDir, PerUserFolderIsCreated) {
    fs::path dir = resolve_data_dir(false, env(), err);
    EXPECT_EQ(dir, tmp.path() / "local" / "Kesa" / "Kesa" / "data");
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(DataDir, PortableWithoutExecutableFallsBackToThePerUserFolder) {
    DataFolderEnv e = env();
    e.executable.reset();
    EXPECT_EQ(resolve_data_dir(true, e, err), tmp.path() / "local" / "Kesa" / "Kesa" / "data");
}

TEST_F(DataDir, UnresolvableKnownFoldersUseThePrivateTempFolder) {
    // Either folder missing is enough: with only the roaming one unknown, the known local folder
    // is not used either. The second round finds the kesa-desktop folder of the first and has to
    // accept it again.
    for (int missing = 0; missing < 2; ++missing) {
        DataFolderEnv e = env();
        (missing == 0 ? e.local_app_data : e.roaming_app_data).reset();
        touch(tmp.path() / "roaming" / "Kesa" / "Kesa" / "data" / "kesa.db");
        fs::path dir = resolve_data_dir(false, e, err);
        EXPECT_EQ(dir, tmp.path() / "tmp" / "kesa-desktop");
        struct stat st {};
        // lstat does not follow links, so a link to a folder would fail the check below.
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(fs::exists(tmp.path() / "local" / "Kesa")) << "no migration";
    }
}

TEST_F(DataDir, MigratesOnlyWhileTheLocalDatabaseIsMissing) {
    fs::path roaming = tmp.path() / "roaming" / "Kesa" / "Kesa" / "data";
    fs::path local = tmp.path() / "local" / "Kesa" / "Kesa" / "data";
    touch(roaming / "kesa.db", "old");
    EXPECT_EQ(resolve_data_dir(false, env(), err), local);
    EXPECT_TRUE(fs::exists(local / "kesa.db"));

    // With a local kesa.db the roaming folder is ignored entirely.
    touch(roaming / "device-p256.key", "key");
    resolve_data_dir(false, env(), err);
    EXPECT_FALSE(fs::exists(local / "device-p256.key"));
    EXPECT_EQ(err.str(), "");
}

// Looks at the name itself and not at a link's target. The value for a missing file lies outside
// 0777, so it can never equal a mode that a test expects.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return 01000;  // missing
    return st.st_mode & 0777;
}

// The library is the user's alone from the first start, whatever the umask: the folders 0700,
// the database with its -wal and -shm files and every file written there 0600; rights that an
// older start left wider are narrowed.
TEST_F(DataDir, TheLibraryIsPrivateWhateverTheUmask) {
    struct Case {
        const char* name;
        bool portable;
        bool older_wide_library;  // folders 0777 and a database 0666 from an earlier start
        bool migrated;            // copied from a roaming folder whose files are 0644
    };
    const Case cases[] = {
        {"first start", false, false, false},
        {"first portable start", true, false, false},
        {"older wide library", false, true, false},
        {"migrated library", false, false, true},
    };
    // With umask 0, a folder created with default rights would be 0777, and with 022 it would be
    // 0755. Only rights that are set explicitly come out as 0700 under both.
    for (mode_t mask : {mode_t(0), mode_t(022)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " umask " + std::to_string(mask));
            test::TempDir root;
            DataFolderEnv e{root.path() / "app" / "kesa", root.path() / "local",
                            root.path() / "roaming", root.path() / "tmp"};
            fs::path expected = c.portable ? root.path() / "app" / "KesaData"
                                           : root.path() / "local" / "Kesa" / "Kesa" / "data";
            if (c.older_wide_library) {
                fs::create_directories(expected / "files" / "audio");
                // create_directories is subject to the umask of the test run, so chmod sets the
                // wide mode exactly.
                for (auto p : {expected, expected / "files", expected / "files" / "audio"})
                    ::chmod(p.c_str(), 0777);
                ASSERT_TRUE(store::open_library_database(expected));
                for (auto name : {"kesa.db", "kesa.db-wal", "kesa.db-shm"}) {
                    // touch truncates, so the database just made is emptied as well. SQLite takes
                    // an empty file for an empty database, and the start below fills it again.
                    touch(expected / name, "");
                    ::chmod((expected / name).c_str(), 0666);
                }
            }
            if (c.migrated) {
                fs::path roaming = root.path() / "roaming" / "Kesa" / "Kesa" / "data";
                touch(roaming / "kesa.db", "");
                touch(roaming / "files" / "audio" / "a.wav");
                for (auto p : {roaming / "kesa.db", roaming / "files" / "audio" / "a.wav"})
                    ::chmod(p.c_str(), 0644);
            }

            // The umask belongs to the whole process. It is changed only around the start and put
            // back before the assertions, which may leave the test early.
            mode_t saved = ::umask(mask);
            fs::path dir = resolve_data_dir(c.portable, e, err);
            // db stays open until the modes have been read: SQLite removes the -wal and -shm files
            // when the last connection closes.
            auto db = store::open_library_database(dir);
            bool wrote = db && audio::write_wav_file(dir / "files" / "audio" / "b.wav", {});
            ::umask(saved);

            ASSERT_EQ(dir, expected);
            ASSERT_TRUE(db) << db.error().text;
            EXPECT_TRUE(wrote);
            for (auto p : {dir, dir / "files", dir / "files" / "audio"})
                EXPECT_EQ(mode_of(p), 0700u) << p;
            for (auto name : {"kesa.db", "kesa.db-wal", "kesa.db-shm", "files/audio/b.wav"})
                EXPECT_EQ(mode_of(dir / name), 0600u) << name;
            if (c.migrated) {
                EXPECT_EQ(mode_of(dir / "files" / "audio" / "a.wav"), 0600u);
            }
        }
    }
    EXPECT_EQ(err.str(), "");
}

TEST(FallbackDir, RefusesALinkOrAFolderOthersCanWrite) {
    test::TempDir tmp;
    // The link leads to a real folder, so it is refused for being a link and not for a missing
    // target. The start then makes a folder whose name begins with kesa-desktop- in the same
    // place.
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "kesa-desktop");
    fs::path dir = fallback_data_dir(tmp.path());
    EXPECT_NE(dir, tmp.path() / "kesa-desktop");
    EXPECT_EQ(dir.parent_path(), tmp.path());
    EXPECT_TRUE(dir.filename().string().starts_with("kesa-desktop-"));
    EXPECT_FALSE(fs::is_symlink(dir));

    test::TempDir open;
    fs::create_directories(open.path() / "kesa-desktop");
    ::chmod((open.path() / "kesa-desktop").c_str(), 0777);
    EXPECT_NE(fallback_data_dir(open.path()), open.path() / "kesa-desktop");

    test::TempDir mine;
    fs::create_directories(mine.path() / "kesa-desktop");
    ::chmod((mine.path() / "kesa-desktop").c_str(), 0700);
    EXPECT_EQ(fallback_data_dir(mine.path()), mine.path() / "kesa-desktop") << "reused";
}

TEST(FallbackDir, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    test::TempDir tmp;
    fs::path theirs = tmp.path() / "kesa-desktop";
    // With mode 0700 this folder differs from the one reused in the test above only by its owner.
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_NE(fallback_data_dir(tmp.path()), theirs);
}

}  // namespace
}  // namespace kesa::app
