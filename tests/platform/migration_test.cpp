/*
 * Checks the copy of an older roaming library into the local data folder, first by calling it
 * directly on small files, then through resolve_data_dir as a program start does. The files tree
 * is copied first and kesa.db gets its name last, because a local kesa.db tells the next start
 * that nothing is left to do. The start tests build a real library with part of its notes only in
 * the WAL, stop the copy at named points by a kill or a full disk, and compare the folders before
 * and after.
 */
#include "app/migration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/data_folder.hpp"
#include "store/schema.hpp"
#include "support/seam_steps.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace kesa::app {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A missing file reads as an empty string, so a comparison with the expected content fails without
// a check of its own.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Migration : public ::testing::Test {
  protected:
    fs::path roaming() const { return tmp.path() / "roaming"; }
    // Two levels below the temporary folder and not created here, so the migration has to make
    // both.
    fs::path local() const { return tmp.path() / "local" / "data"; }
    test::TempDir tmp;
    std::ostringstream err;
};

// The WAL is not copied as a file but checkpointed into the copy (see MigrationStart below); the
// -shm file is rebuilt by the first open.
TEST_F(Migration, CopiesTheKeyTheDatabaseAndTheFilesTree) {
    for (const char* name : {"kesa.db", "kesa.db-shm", "device-p256.key"})
        write(roaming() / name, std::string("content of ") + name);
    write(roaming() / "files" / "audio" / "a.wav", "RIFF a");
    fs::create_directories(roaming() / "files" / "empty");
    write(tmp.path() / "outside.txt", "secret");
    // The link's target lies outside the library. It must be neither copied as a link nor
    // followed, or the text of a foreign file would end up in the local folder.
    fs::create_symlink(tmp.path() / "outside.txt", roaming() / "files" / "audio" / "link.wav");
    write(roaming() / "unrelated.txt", "not copied");

    EXPECT_TRUE(migrate_roaming_data(roaming(), local(), err));
    EXPECT_EQ(err.str(), "");
    for (const char* name : {"kesa.db", "device-p256.key"})
        EXPECT_EQ(read(local() / name), std::string("content of ") + name);
    EXPECT_FALSE(fs::exists(local() / "kesa.db-shm"));
    EXPECT_EQ(read(local() / "files" / "audio" / "a.wav"), "RIFF a");
    EXPECT_TRUE(fs::is_directory(local() / "files" / "empty"));
    // symlink_status looks at the name itself; a plain exists would follow a copied link and
    // report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(local() / "files" / "audio" / "link.wav")));
    EXPECT_FALSE(fs::exists(local() / "unrelated.txt"));
    EXPECT_TRUE(fs::exists(roaming() / "kesa.db")) << "the source stays";
}

TEST_F(Migration, NeverOverwritesWhatIsThere) {
    write(roaming() / "kesa.db", "roaming db");
    write(roaming() / "device-p256.key", "roaming key");
    write(roaming() / "files" / "audio" / "a.wav", "roaming a");
    write(roaming() / "files" / "audio" / "b.wav", "roaming b");
    // The key and a.wav already exist locally and win, while b.wav and the database are still
    // filled in. The decision is made file by file, also inside files/.
    write(local() / "device-p256.key", "local key");
    write(local() / "files" / "audio" / "a.wav", "local a");

    migrate_roaming_data(roaming(), local(), err);
    EXPECT_EQ(read(local() / "kesa.db"), "roaming db");
    EXPECT_EQ(read(local() / "device-p256.key"), "local key");
    EXPECT_EQ(read(local() / "files" / "audio" / "a.wav"), "local a");
    EXPECT_EQ(read(local() / "files" / "audio" / "b.wav"), "roaming b");
}

TEST_F(Migration, PassesOverSourcesThatAreNotRegularFiles) {
    // A folder under a name the migration looks for is passed over without a message and does not
    // keep kesa.db from being copied.
    fs::create_directories(roaming() / "kesa.db-wal");  // a folder, not a file
    write(roaming() / "kesa.db", "db");
    migrate_roaming_data(roaming(), local(), err);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(read(local() / "kesa.db"), "db");
    EXPECT_FALSE(fs::exists(local() / "kesa.db-wal"));
}

TEST_F(Migration, ReportsALocalFolderThatCannotBeCreated) {
    // local() lies below this file, so creating it fails with ENOTDIR, whose text the message has
    // to carry.
    write(tmp.path() / "local", "a file where the folder should be");
    write(roaming() / "kesa.db", "db");
    migrate_roaming_data(roaming(), local(), err);
    EXPECT_EQ(err.str(),
              "Kesa data migration: failed to create local dir: " + os_error_text(ENOTDIR) + "\n");
}

TEST_F(Migration, ReportsAFilesTreeThatCannotBeCopied) {
    write(roaming() / "kesa.db", "db");
    write(roaming() / "device-p256.key", "key");
    write(roaming() / "files" / "audio" / "a.wav", "a");
    write(local() / "files", "a file where the folder should be");
    EXPECT_FALSE(migrate_roaming_data(roaming(), local(), err));
    EXPECT_TRUE(err.str().starts_with("Kesa data migration: failed copying files/: ")) << err.str();
    // These are the Linux numbers for EEXIST and ENOTDIR; either can result from a file standing
    // where a folder is needed.
    EXPECT_TRUE(err.str().ends_with("(os error 17)\n") || err.str().ends_with("(os error 20)\n"))
        << err.str();
    // Without a local kesa.db the next start tries the whole migration again. Had the database
    // been copied first, that start would take the library as complete and the audio files would
    // stay behind.
    EXPECT_FALSE(fs::exists(local() / "kesa.db")) << "the database is copied last";
    EXPECT_FALSE(fs::exists(local() / "device-p256.key"));
}

TEST(CopyDirRecursive, MissingSourceIsTheSystemsError) {
    test::TempDir tmp;
    auto copied = copy_dir_recursive(tmp.path() / "missing", tmp.path() / "to");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().text, os_error_text(ENOENT));
}

// Every regular file below dir, by relative path, with its size and a digest of its bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code overloads turn a folder that is missing or cannot be read into an early end
    // instead of an exception, so a missing folder gives an empty map.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            std::string bytes = read(it->path());
            out[fs::relative(it->path(), dir).string()] =
                std::to_string(bytes.size()) + " bytes, " +
                std::to_string(std::hash<std::string>{}(bytes));
        }
    }
    return out;
}

// Runs a query for a single number while holding the database's lock. If the statement cannot be
// prepared, it returns -1, which no count can equal, besides recording the failure.
int64_t count(store::Database& db, const std::string& sql) {
    auto guard = db.lock();
    auto stmt = guard->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
    return stmt ? stmt->int64(0) : -1;
}

// The older roaming library as a killed program leaves it: kKept notes in kesa.db, kInWal more
// only in its WAL, a body large enough that the database takes several copy chunks, a key and
// audio files of 100 KB each.
constexpr int kKept = 20;
constexpr int kInWal = 40;
void make_roaming_library(const fs::path& roaming, const fs::path& scratch, int audio_files,
                          size_t body_bytes = 300000) {
    auto db = store::open_library_database(scratch);
    ASSERT_TRUE(db) << db.error().text;
    auto add_notes = [&](int from, int n, size_t body) {
        auto guard = (*db)->lock();
        for (int i = from; i < from + n; ++i) {
            // The added 100000000000 keeps the last group of the id at twelve digits for every i.
            std::string id = "0190a3b4-0000-7000-8000-" + std::to_string(100000000000 + i);
            ASSERT_TRUE(
                guard->run("INSERT INTO notes(id,title,revision,updated_at) VALUES(?1,?2,1,1)", id,
                           "Note " + std::to_string(i)));
            ASSERT_TRUE(guard->run("INSERT INTO note_text(note_id,body) VALUES(?1,?2)", id,
                                   std::string(body, 'a' + i % 26)));
        }
    };
    {
        auto guard = (*db)->lock();
        // Without this SQLite could move the second batch into kesa.db by itself, and no note
        // would be left only in the WAL.
        ASSERT_TRUE(guard->exec("PRAGMA wal_autocheckpoint=0"));
    }
    // By default 300000 / 20 gives each of these notes a body of 15000 bytes.
    add_notes(0, kKept, body_bytes / kKept);
    {
        auto guard = (*db)->lock();
        // Moves the first 20 notes into kesa.db and empties the WAL, which from then on receives
        // only the 40 that follow.
        ASSERT_TRUE(guard->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    add_notes(kKept, kInWal, 2000);
    fs::create_directories(roaming);
    // Copied while db is still open: closing the last connection would checkpoint the WAL and
    // delete it, and the copy would no longer look like that of a killed program.
    for (const char* name : {"kesa.db", "kesa.db-wal", "kesa.db-shm"})
        fs::copy_file(scratch / name, roaming / name);
    write(roaming / "device-p256.key", "key");
    for (int i = 0; i < audio_files; ++i)
        write(roaming / "files" / "audio" / (std::to_string(i) + ".wav"),
              std::string(100000, static_cast<char>('0' + i % 10)));
}

// The library the program opens in dir holds every note of the roaming one in a sound database,
// with the key and every audio file, and no temporary file of the copy is left.
void expect_library_of(const fs::path& dir, const std::map<std::string, std::string>& roaming) {
    auto db = store::open_library_database(dir);
    ASSERT_TRUE(db) << db.error().text;
    // The 60 notes are 20 from kesa.db and 40 from the WAL; a migration that lost the WAL would
    // give 20.
    EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM notes"), kKept + kInWal);
    {
        auto guard = (*db)->lock();
        auto check = guard->prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check && *check->step());
        EXPECT_EQ(check->text(0), "ok");
    }
    auto now = files_below(dir);
    for (const auto& [name, bytes] : roaming) {
        // Only the key and the files tree are compared byte by byte. The database files change
        // when the WAL is checkpointed and the library opened, so the count and the integrity
        // check stand in for them.
        if (name.starts_with("files/") || name == "device-p256.key") {
            EXPECT_TRUE(now.contains(name) && now.at(name) == bytes) << name;
        }
    }
    for (const auto& [name, bytes] : now)
        EXPECT_EQ(name.find("migrat"), std::string::npos) << "a temporary file is left: " << name;
}

// The migration killed at a step, then started again: the second start finishes it and the
// library is the roaming one, whole.
TEST(MigrationStart, AKilledMigrationIsDoneAgainAtTheNextStart) {
    // The kills follow the order of the copy, from files/ to the naming of kesa.db. A second step
    // is a point met after the first, with the number of the hit that counts: write 3 after files/
    // dies at the third write of that copy.
    const std::vector<std::vector<test::SeamStep>> kills = {
        {{"migration: copy files/"}},
        {{"migration: copy files/"}, {"file copy: write", 3}},
        {{"migration: copy kesa.db"}},
        {{"migration: copy kesa.db"}, {"file copy: write", 2}},
        {{"migration: copy kesa.db-wal"}},
        {{"migration: copy kesa.db-wal"}, {"file copy: write", 2}},
        {{"migration: name kesa.db"}},
    };
    for (const auto& kill : kills) {
        std::string name = kill[0].point;
        if (kill.size() > 1)
            name += ", then " + kill[1].point + " #" + std::to_string(kill[1].nth);
        SCOPED_TRACE(name);
        test::TempDir home;
        DataFolderEnv e{home.path() / "app" / "kesa", home.path() / "local",
                        home.path() / "roaming", home.path() / "tmp"};
        fs::path from = home.path() / "roaming" / "Kesa" / "Kesa" / "data";
        fs::path to = home.path() / "local" / "Kesa" / "Kesa" / "data";
        make_roaming_library(from, home.path() / "scratch", 5);
        auto before = files_below(from);

        // The statement runs in a child process, so the kill spares the test while the half-made
        // copy stays on disk for the second start. If the kill point is never reached, the child
        // exits with 0 and the check for SIGKILL fails.
        EXPECT_EXIT(
            {
                std::ostringstream ignored;
                test::kill_at(kill);
                (void)resolve_data_dir(false, e, ignored);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");

        std::ostringstream lines;
        fs::path dir = resolve_data_dir(false, e, lines);
        // What the killed start left behind is no error to the next one, which reports nothing.
        EXPECT_EQ(lines.str(), "");
        ASSERT_EQ(dir, to);
        EXPECT_EQ(files_below(from), before) << "the roaming folder is never changed";
        expect_library_of(dir, before);
    }
}

// A local disk without room for the library: the start says so, leaves nothing of the copy
// behind and runs on the roaming library as it was.
TEST(MigrationStart, AFullDiskLeavesNothingAndStartsFromTheRoamingLibrary) {
    // The small file system holds 1 << 20 bytes, about 1 MB. In the first case the one audio file
    // of 100 KB fits and the 3 MB database does not. In the second the 30 audio files, 3 MB
    // together, fill it before the database's turn comes.
    struct Case {
        const char* name;
        int audio_files;
        size_t body_bytes;
        std::vector<test::SeamStep> injected;  // where the full disk is reached without a mount
        std::string line;
    } cases[] = {
        {"database too large",
         1,
         3000000,
         {{"migration: copy kesa.db"}, {"file copy: write", 2}},
         "Kesa data migration: failed copying kesa.db: No space left on device (os error 28)\n"},
        {"files too large",
         30,
         30000,
         {{"migration: copy files/"}, {"file copy: write", 5}},
         "Kesa data migration: failed copying files/: No space left on device (os error 28)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        DataFolderEnv e{home.path() / "app" / "kesa", home.path() / "local",
                        home.path() / "roaming", home.path() / "tmp"};
        fs::path from = home.path() / "roaming" / "Kesa" / "Kesa" / "data";
        make_roaming_library(from, home.path() / "scratch", c.audio_files, c.body_bytes);
        auto before = files_below(from);

        // The start on a local disk without room; what it left there is read before the disk
        // goes with the child that mounted it.
        auto start = [&] {
            // Everything is packed into one string: the reported lines, the folder chosen, then
            // the name of each file left in the local folder. The last part is empty when the copy
            // has cleaned up.
            std::ostringstream lines;
            fs::path dir = resolve_data_dir(false, e, lines);
            std::string left;
            for (const auto& [name, bytes] : files_below(home.path() / "local"))
                left += name + "\n";
            return lines.str() + dir.string() + "\n" + left;
        };
        const std::string started = c.line + from.string() + "\n";
        fs::create_directories(home.path() / "local");
        auto out = test::on_small_file_system(home.path() / "local", 1 << 20, start);
        if (!out) {  // no small file system here: the copy's seam reports the full disk
            // This start runs in the test's own process, so the seam is cleared afterwards, or the
            // injected failure would carry over into later cases.
            test::fail_at(c.injected, ENOSPC);
            out = start();
            test::clear_seam();
        }
        EXPECT_EQ(*out, started) << "the line, the roaming folder, and nothing of the copy left";
        EXPECT_EQ(files_below(from), before);
        // Opening the library writes to its folder, so this has to come after the comparison with
        // before.
        expect_library_of(from, before);
    }
}

}  // namespace
}  // namespace kesa::app
