#include "app/migration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace kesa::app {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Migration : public ::testing::Test {
  protected:
    fs::path roaming() const { return tmp.path() / "roaming"; }
    fs::path local() const { return tmp.path() / "local" / "data"; }
    test::TempDir tmp;
    std::ostringstream err;
};

TEST_F(Migration, CopiesTheFourFilesAndTheFilesTree) {
    for (const char* name : {"kesa.db", "kesa.db-wal", "kesa.db-shm", "device-p256.key"})
        write(roaming() / name, std::string("content of ") + name);
    write(roaming() / "files" / "audio" / "a.wav", "RIFF a");
    fs::create_directories(roaming() / "files" / "empty");
    write(tmp.path() / "outside.txt", "secret");
    fs::create_symlink(tmp.path() / "outside.txt", roaming() / "files" / "audio" / "link.wav");
    write(roaming() / "unrelated.txt", "not copied");

    migrate_roaming_data(roaming(), local(), err);
    EXPECT_EQ(err.str(), "");
    for (const char* name : {"kesa.db", "kesa.db-wal", "kesa.db-shm", "device-p256.key"})
        EXPECT_EQ(read(local() / name), std::string("content of ") + name);
    EXPECT_EQ(read(local() / "files" / "audio" / "a.wav"), "RIFF a");
    EXPECT_TRUE(fs::is_directory(local() / "files" / "empty"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(local() / "files" / "audio" / "link.wav")));
    EXPECT_FALSE(fs::exists(local() / "unrelated.txt"));
    EXPECT_TRUE(fs::exists(roaming() / "kesa.db")) << "the source stays";
}

TEST_F(Migration, NeverOverwritesWhatIsThere) {
    write(roaming() / "kesa.db", "roaming db");
    write(roaming() / "device-p256.key", "roaming key");
    write(roaming() / "files" / "audio" / "a.wav", "roaming a");
    write(roaming() / "files" / "audio" / "b.wav", "roaming b");
    write(local() / "device-p256.key", "local key");
    write(local() / "files" / "audio" / "a.wav", "local a");

    migrate_roaming_data(roaming(), local(), err);
    EXPECT_EQ(read(local() / "kesa.db"), "roaming db");
    EXPECT_EQ(read(local() / "device-p256.key"), "local key");
    EXPECT_EQ(read(local() / "files" / "audio" / "a.wav"), "local a");
    EXPECT_EQ(read(local() / "files" / "audio" / "b.wav"), "roaming b");
}

TEST_F(Migration, PassesOverSourcesThatAreNotRegularFiles) {
    fs::create_directories(roaming() / "kesa.db-wal");  // a folder, not a file
    write(roaming() / "kesa.db", "db");
    migrate_roaming_data(roaming(), local(), err);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(read(local() / "kesa.db"), "db");
    EXPECT_FALSE(fs::exists(local() / "kesa.db-wal"));
}

TEST_F(Migration, ReportsALocalFolderThatCannotBeCreated) {
    write(tmp.path() / "local", "a file where the folder should be");
    write(roaming() / "kesa.db", "db");
    migrate_roaming_data(roaming(), local(), err);
    EXPECT_EQ(err.str(),
              "Kesa data migration: failed to create local dir: " + os_error_text(ENOTDIR) + "\n");
}

TEST_F(Migration, ReportsAFilesTreeThatCannotBeCopied) {
    write(roaming() / "kesa.db", "db");
    write(roaming() / "files" / "audio" / "a.wav", "a");
    write(local() / "files", "a file where the folder should be");
    migrate_roaming_data(roaming(), local(), err);
    EXPECT_TRUE(err.str().starts_with("Kesa data migration: failed copying files/: ")) << err.str();
    EXPECT_TRUE(err.str().ends_with("(os error 17)\n") || err.str().ends_with("(os error 20)\n"))
        << err.str();
    EXPECT_EQ(read(local() / "kesa.db"), "db") << "what was copied before stays";
}

TEST(CopyDirRecursive, MissingSourceIsTheSystemsError) {
    test::TempDir tmp;
    auto copied = copy_dir_recursive(tmp.path() / "missing", tmp.path() / "to");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().text, os_error_text(ENOENT));
}

}  // namespace
}  // namespace kesa::app
