// export_notes_zip, export_encrypted_backup and restore_encrypted_backup through the dispatcher.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <vector>

#include "app/app_fixture.hpp"
#include "backup/backup_export.hpp"
#include "backup/backup_restore.hpp"
#include "backup/library_fixture.hpp"
#include "support/fifo_guard.hpp"
#include "support/seam_steps.hpp"

namespace kesa::test {
namespace {

namespace fs = std::filesystem;

// Runs the commands against the fixture's library, which the tests fill by direct inserts instead
// of going through the note commands.
class BackupCommands : public AppFixture {
  protected:
    // Inserts the note and its text row, with the title doubling as the body. The lock is released
    // on return, before a command is called. A failed ASSERT leaves this helper alone, so the
    // calling test would run on with the failure recorded.
    void add_note(app::AppState& s, const std::string& id, const std::string& title) {
        auto guard = s.db->lock();
        ASSERT_TRUE(guard->run("INSERT INTO notes(id,title,revision,updated_at) VALUES(?1,?2,1,1)",
                               id, title));
        ASSERT_TRUE(guard->run("INSERT INTO note_text(note_id,body) VALUES(?1,?2)", id, title));
    }
};

TEST_F(BackupCommands, ExportThenRestoreIntoAnotherLibrary) {
    add_note(*state, "0190a3b4-0000-7000-8000-000000000001", "First");
    add_note(*state, "0190a3b4-0000-7000-8000-000000000002", "Second");

    // The archive command answers with the number of notes exported, here 2, and the backup
    // command further down with the size of its file in bytes.
    auto zip = dir / "notes.zip";
    EXPECT_EQ(call("export_notes_zip", {{"path", zip.string()}}), ok("2"));
    EXPECT_TRUE(fs::exists(zip));

    auto backup = dir / "library.kesa";
    // "short" has 5 characters where 10 are needed. The refusal must come before anything appears
    // at the target name.
    EXPECT_EQ(call("export_encrypted_backup", {{"path", backup.string()}, {"passphrase", "short"}}),
              err("backup cipher error: Passphrase must be at least 10 characters"));
    EXPECT_FALSE(fs::exists(backup));
    auto exported =
        call("export_encrypted_backup", {{"path", backup.string()}, {"passphrase", "ten chars!!"}});
    EXPECT_EQ(exported, ok(std::to_string(fs::file_size(backup))));

    // Restoring into this library is refused: it is not empty, and nothing is woken.
    clear_wakes();
    // The wakes were cleared just before, so one seen after this call could come from the refused
    // restore alone.
    EXPECT_EQ(call("restore_encrypted_backup",
                   {{"path", backup.string()}, {"passphrase", "ten chars!!"}}),
              err("Restore requires an empty library"));
    EXPECT_FALSE(reminder_woken());
    EXPECT_FALSE(sync_woken());

    // A second, empty library in its own folder takes the restore. It shares the fixture's event
    // sink and shell hooks but has its own database and wake signals.
    TempDir other_dir;
    app::SetupOptions options;
    options.data_dir = other_dir.path() / "data";
    options.app = {events, shell};
    options.audio_host = std::make_shared<NoAudioHost>();
    options.start_loops = false;  // nothing but this test takes the wakes
    auto other = app::build_app_state(std::move(options));
    ASSERT_TRUE(other) << other.error().text;
    auto& restored = *other->state;
    // Drops any wake left over from building the state, which would otherwise pass for one raised
    // by the restore.
    restored.reminders->wake.clear();
    restored.sync->wake.clear();
    // A wrong passphrase must leave the library empty and the sync loop asleep. The successful
    // restore that follows depends on this, since a restore refuses a library that is not empty.
    EXPECT_EQ(app::dispatch(restored, "restore_encrypted_backup",
                            {{"path", backup.string()}, {"passphrase", "wrong passphrase"}}),
              err("backup cipher error: Wrong passphrase or damaged backup archive"));
    EXPECT_FALSE(restored.sync->wake.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(app::dispatch(restored, "restore_encrypted_backup",
                            {{"path", backup.string()}, {"passphrase", "ten chars!!"}}),
              ok("2"));
    // A wait of zero milliseconds just polls: the wakes must already be set when the command has
    // answered.
    EXPECT_TRUE(restored.reminders->wake.wait_for(std::chrono::milliseconds(0)));
    EXPECT_TRUE(restored.sync->wake.wait_for(std::chrono::milliseconds(0)));
    auto guard = restored.db->lock();
    auto stmt = guard->prepare("SELECT COUNT(*) FROM notes");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->int64(0), 2);
}

TEST_F(BackupCommands, ArgumentsAreDecodedFirst) {
    // The missing argument has to be named in the error, and a path given as a number is refused
    // as well. No file may appear at the path that was valid.
    auto missing = call("export_encrypted_backup", {{"path", (dir / "x.kesa").string()}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("passphrase"), std::string::npos) << missing.text;
    EXPECT_FALSE(call("export_notes_zip", {{"path", 5}}).ok);
    EXPECT_FALSE(fs::exists(dir / "x.kesa"));
}

// What an export finds at its temporary or final name that is no file (a FIFO, a socket, a device)
// is refused at once with its path, and left as it was: a FIFO would hold the export until a
// reader came, and with it every export, restore and calendar export queued behind. All the
// refused exports are sent together, more than there are threads for file work; ordinary exports
// of each kind answer meanwhile. The devices are null devices made in the test's folder, never
// the machine's own: an export that stopped refusing them would rename its file over one.
TEST_F(BackupCommands, ExportNamesThatAreNoFilesAreRefusedAtOnce) {
    add_note(*state, "0190a3b4-0000-7000-8000-000000000001", "First");
    enum class Plant { Fifo, Socket, Device };
    struct Case {
        const char* name;
        const char* command;
        const char* target;   // in the test's folder
        const char* planted;  // the name taken, in the test's folder
        Plant plant;
    };
    // The temporary name is the target plus ".tmp", as in a.zip and a.zip.tmp. A case plants its
    // obstacle either there or at the target itself, and the planted path is the one the error
    // must name.
    std::vector<Case> cases = {
        {"a FIFO at the notes archive's temporary name", "export_notes_zip", "a.zip", "a.zip.tmp",
         Plant::Fifo},
        {"a FIFO as the notes archive", "export_notes_zip", "b.zip", "b.zip", Plant::Fifo},
        {"a socket at the notes archive's temporary name", "export_notes_zip", "c.zip", "c.zip.tmp",
         Plant::Socket},
        {"a FIFO at the backup's temporary name", "export_encrypted_backup", "d.kesa", "d.kesa.tmp",
         Plant::Fifo},
        {"a FIFO as the backup", "export_encrypted_backup", "e.kesa", "e.kesa", Plant::Fifo},
        {"a socket as the backup", "export_encrypted_backup", "f.kesa", "f.kesa", Plant::Socket},
        {"a FIFO as the calendar file", "export_calendar_ics", "g.ics", "g.ics", Plant::Fifo},
        {"a FIFO at the calendar file's temporary name", "export_calendar_ics", "h.ics",
         "h.ics.tmp", Plant::Fifo},
    };
    // Making a device node takes CAP_MKNOD (CI runs as root), and a folder on a nodev mount
    // lets none be opened; elsewhere the device cases are left out.
    const fs::path probe = dir / "probe.dev";
    // Both steps are probed because mknod can succeed where opening the node still fails. The
    // descriptor from the second condition remains in scope in the last branch, which closes it
    // before adding the device cases.
    if (::mknod(probe.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        std::cout << "no device cases: cannot make a device node here\n";
    } else if (int fd = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC); fd < 0) {
        std::cout << "no device cases: cannot open a device node here\n";
    } else {
        ::close(fd);
        cases.push_back(
            {"a device as the notes archive", "export_notes_zip", "i.zip", "i.zip", Plant::Device});
        cases.push_back({"a device as the backup", "export_encrypted_backup", "j.kesa", "j.kesa",
                         Plant::Device});
        cases.push_back({"a device as the calendar file", "export_calendar_ics", "k.ics", "k.ics",
                         Plant::Device});
    }
    // Builds the arguments for any of the three commands. The passphrase goes to the encrypted
    // backup alone, as the other two take just a path here.
    auto args = [](std::string_view command, const fs::path& target) {
        Json a{{"path", target.string()}};
        if (command == "export_encrypted_backup")
            a["passphrase"] = "ten chars!!";
        return a;
    };
    // The guards have to outlive the exports, because they are asked at the end whether an export
    // got stuck on their FIFO.
    std::vector<std::unique_ptr<FifoGuard>> fifos;
    std::vector<int> sockets;
    std::vector<std::future<app::Answer>> answers;
    for (const auto& c : cases) {
        const fs::path planted = dir / c.planted;
        if (c.plant == Plant::Fifo) {
            fifos.push_back(std::make_unique<FifoGuard>(planted));
        } else if (c.plant == Plant::Socket) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The strict comparison leaves room for the terminating zero that strcpy writes, so a
            // long temporary path fails the test instead of overrunning sun_path.
            ASSERT_LT(planted.native().size(), sizeof addr.sun_path);
            std::strcpy(addr.sun_path, planted.c_str());
            // Binding is what creates the socket's name in the folder. The descriptor stays open
            // until the answers have been checked.
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            sockets.push_back(fd);
        } else {
            ASSERT_EQ(::mknod(planted.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        }
        // The callback may run after this iteration has ended, so it shares ownership of the
        // promise. The future is taken first, and no answer is awaited in this loop, which lets
        // the exports pile up together.
        auto promise = std::make_shared<std::promise<app::Answer>>();
        answers.push_back(promise->get_future());
        ASSERT_TRUE(app::invoke_handler(*state, c.command, args(c.command, dir / c.target),
                                        [promise](app::Answer a) { promise->set_value(a); }));
    }

    // These calls are made before any refused answer is collected. If the planted names held up
    // the threads for file work, an ordinary export would wait behind them here.
    for (const char* command :
         {"export_notes_zip", "export_encrypted_backup", "export_calendar_ics"}) {
        SCOPED_TRACE(command);
        const fs::path target = dir / (std::string("ordinary.") + command);
        const auto answer = call(command, args(command, target));
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_TRUE(fs::is_regular_file(target));
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path planted = dir / c.planted;
        // Answers were pushed in the order of the cases, so the same index matches them. get()
        // blocks until that export has answered.
        const app::Answer answer = answers[i].get();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, planted.string() + " is not a regular file");
        // Looks at the name itself without opening it or following a link, so the check cannot
        // block on a FIFO and would notice a replacement by a regular file.
        const auto status = fs::symlink_status(planted);
        EXPECT_EQ(status.type(), c.plant == Plant::Fifo     ? fs::file_type::fifo
                                 : c.plant == Plant::Socket ? fs::file_type::socket
                                                            : fs::file_type::character)
            << "left as it was";
        // With the obstacle at a.zip.tmp, a.zip must not exist after the refusal. Where both names
        // are equal, the target is the planted object and is meant to be there. The string_view
        // makes this compare text, not pointers.
        if (std::string_view(c.target) != c.planted) {
            EXPECT_FALSE(fs::exists(dir / c.target));
        }
    }
    for (const auto& fifo : fifos) EXPECT_FALSE(fifo->rescued()) << "an export waited on a FIFO";
    for (int fd : sockets) ::close(fd);
}

// A restore killed at a step, then a start of the program on the same folder: the library is
// either still empty (and takes a restore) or restored with every memo's audio in place, and no
// staging folder is left.
TEST(InterruptedRestore, TheNextStartLeavesTheLibraryWhole) {
    constexpr std::string_view kPass = "a long enough passphrase";
    constexpr int kMemos = 6;
    Library source;
    // One digit is appended to each id, so kMemos can be at most 10 before the ids grow too long.
    // The audio bytes differ per memo, so files swapped between memos would be noticed.
    for (int i = 0; i < kMemos; ++i) {
        std::string note = "0190a3b4-0000-7000-8000-00000000010" + std::to_string(i);
        std::string memo = "0190a3b4-0000-7000-8000-00000000020" + std::to_string(i);
        source.add_note(note, "Note " + std::to_string(i));
        source.write_audio("audio/" + memo + ".wav", "RIFF bytes of memo " + std::to_string(i));
        source.add_attachment(memo, note, "audio/" + memo + ".wav");
    }
    auto backup_file = source.dir / "library.kesa";
    ASSERT_TRUE(backup::export_encrypted_backup(*source.db, backup_file, kPass));

    // The step at which the restore is killed, and whether its database changes must survive.
    // Before the commit the next start has to find an empty library; after it, a full one, even
    // when the kill lands while the audio files are still being moved.
    struct Case {
        std::vector<SeamStep> kill;
        bool committed;
    } cases[] = {
        {{{"restore: staged"}}, false},
        {{{"restore: committed"}}, true},
        {{{"restore: moved", 2}}, true},
        {{{"restore: moved", kMemos - 1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kill[0].point + " #" + std::to_string(c.kill[0].nth));
        TempDir home;
        fs::path data = home.path() / "data";
        // The restore runs in a child process, so the kill spares the test and leaves its files in
        // the data folder. Should the step never be reached, the child exits normally with 0 and
        // the expected SIGKILL is missing, which fails the case.
        EXPECT_EXIT(
            {
                auto db = store::open_library_database(data);
                kill_at(c.kill);
                (void)backup::restore_encrypted_backup(**db, backup_file, kPass);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");

        app::SetupOptions options;
        options.data_dir = data;
        options.audio_host = std::make_shared<NoAudioHost>();
        options.start_loops = false;
        // Building the state on the same folder stands for the next start of the program. The
        // folder is inspected after this, since the start is what has to clean up or finish the
        // interrupted restore.
        auto started = app::build_app_state(std::move(options));
        ASSERT_TRUE(started) << started.error().text;
        app::AppState& state = *started->state;

        for (const auto& entry : fs::directory_iterator(data / "files"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".restore-stage-"))
                << entry.path();
        // Pairs each restored audio path with the bytes the source library holds under that same
        // path. The inner block releases the database lock before the commands below are
        // dispatched.
        std::vector<std::pair<std::string, std::string>> memos;
        {
            auto guard = state.db->lock();
            auto stmt = guard->prepare("SELECT audio_path FROM audio_attachments ORDER BY id");
            ASSERT_TRUE(stmt);
            while (*stmt->step())
                memos.emplace_back(stmt->text(0), read_bytes(source.files() / stmt->text(0)));
        }
        // Six rows after a commit, none before it. The exact count matters because the loop below
        // would pass without checking anything if rows were lost.
        ASSERT_EQ(memos.size(), c.committed ? kMemos : 0u);
        for (const auto& [path, bytes] : memos)
            EXPECT_EQ(read_bytes(data / "files" / path), bytes) << path;

        Json args = {{"path", (home.path() / "again.kesa").string()},
                     {"passphrase", std::string(kPass)}};
        if (c.committed) {
            EXPECT_TRUE(app::dispatch(state, "export_encrypted_backup", args).ok)
                << "every memo has its audio";
        } else {
            // The restore reuses the arguments with the original backup as its path. It is
            // accepted on an empty library alone, so the answer of 6 also shows that the killed
            // attempt left no notes behind.
            args["path"] = backup_file.string();
            EXPECT_EQ(app::dispatch(state, "restore_encrypted_backup", args),
                      ok(std::to_string(kMemos)));
        }
    }
}

}  // namespace
}  // namespace kesa::test
