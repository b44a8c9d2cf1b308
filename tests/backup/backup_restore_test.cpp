/*
 * Exercises export and restore of an encrypted backup between temporary libraries, each with its
 * own database and files folder. A source library is exported, or an archive is built by hand as a
 * zip and sealed, and then restored into an empty library whose rows and files are compared. The
 * refusal tests also check that no rows, audio files or staging folders are left behind. Others
 * cover odd memo ids, wide event values, special files, memory use, and the finishing of a restore
 * that was interrupted.
 */
#include <gtest/gtest.h>

#include <botan/hash.h>
#include <botan/hex.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include "backup/backup_cipher.hpp"
#include "backup/backup_export.hpp"
#include "backup/backup_helpers.hpp"
#include "backup/backup_restore.hpp"
#include "backup/zip_archive.hpp"
#include "calendar/events.hpp"
#include "calendar/range.hpp"
#include "library_fixture.hpp"

namespace kesa::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPass = "a long enough passphrase";
// A library without content that the restore accepts. Cases that add an entry to it therefore
// fail, if they do, because of that entry.
const std::string kMinimalJson =
    R"({"version":6,"folders":[],"notes":[],"texts":[],"events":[],"exceptions":[]})";

// Pads the number to the last twelve digits, so uuid(4) ends in 000000000004. The result has the
// length and form of a UUID and is the same on every run.
std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0190a3b4-0000-7000-8000-%012d", n);
    return buf;
}

std::string sha256(std::string_view bytes) {
    // Lower-case hex, as the second argument of hex_encode asks for no capitals. The restore's
    // audio_sha256 values are compared with this text.
    auto h = Botan::HashFunction::create_or_throw("SHA-256");
    h->update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return Botan::hex_encode(h->final(), false);
}

// Entries are written in the order given and their names are passed on as they are, so a test can
// build archives with names that a restore must refuse. The archive has to be finished before its
// bytes are taken.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto zip = ZipWriter::in_memory();
    for (const auto& [name, bytes] : entries) {
        EXPECT_TRUE(zip->start_entry(name));
        EXPECT_TRUE(zip->write(bytes));
    }
    EXPECT_TRUE(zip->finish());
    return zip->take_bytes();
}

// Uses the passphrase the restores are given, so a refusal comes from the contents of the archive
// and not from the cipher.
std::string sealed(const std::string& archive) {
    auto c = encrypt_backup_container(archive, kPass);
    EXPECT_TRUE(c);
    return *c;
}

// The entry names of a written backup, in archive order.
std::vector<std::string> entry_names_of(const fs::path& backup) {
    auto archive = decrypt_backup_container(test::read_bytes(backup), kPass);
    EXPECT_TRUE(archive);
    if (!archive)
        return {};
    auto zip = ZipReader::open(*archive);
    EXPECT_TRUE(zip);
    std::vector<std::string> names;
    for (uint64_t i = 0; zip && i < zip->entry_count(); ++i)
        names.push_back(zip->entry_at(i)->name);
    return names;
}

// Every file below the files folder, as relative paths.
std::vector<std::string> files_below(const fs::path& dir) {
    // Folders are listed too, which is why an otherwise empty files folder gives "audio". The list
    // is sorted because directory iteration has no fixed order.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A library with something of every kind.
void fill(test::Library& lib) {
    // The folder comes first because the note below refers to it, and the memo's note likewise
    // stands before its attachment.
    lib.add_folder(uuid(1), "Work");
    lib.run(
        "INSERT INTO notes(id,title,folder_id,pinned,revision,updated_at) "
        "VALUES(?1,'Plan',?2,1,3,100)",
        uuid(2), uuid(1));
    // The body is the text of the two blocks joined by a newline, so the plain and the structured
    // form of the note agree.
    lib.run("INSERT INTO note_text(note_id,body,document_json) VALUES(?1,'a\nb',?2)", uuid(2),
            R"({"version":1,"blocks":[{"id":"b1","text":"a"},{"id":"b2","text":"b"}]})");
    lib.add_note(uuid(3), "hidden", "COMMAND");
    lib.write_audio("audio/" + uuid(4) + ".wav", "RIFF memo bytes");
    lib.add_attachment(uuid(4), uuid(2), "audio/" + uuid(4) + ".wav", "memo words");
    lib.run(
        "INSERT INTO events(id,title,date,time,zone,rrule,kind,revision,updated_at) "
        "VALUES(?1,'Standup','2024-01-01','09:00','Europe/Moscow','FREQ=DAILY','EVENT',2,5)",
        uuid(5));
    lib.run("INSERT INTO event_exceptions(event_id,original_date) VALUES(?1,'2024-01-02')",
            uuid(5));
    lib.run(
        "INSERT INTO commands(id,note_id,mode,captured_at,zone,locale,transcript,generation,"
        "state,updated_at) VALUES(?1,?2,'COMMAND','2024-01-01T00:00:00+00:00','UTC','ru',"
        "'do it',1,'completed',9)",
        uuid(6), uuid(3));
    // The payload names the command and the note inserted above, so its references stay valid
    // after the restore.
    lib.run("INSERT INTO receipts(command_id,generation,payload) VALUES(?1,1,?2)", uuid(6),
            R"({"commandId":")" + uuid(6) +
                R"(","generation":1,"changes":[{"table":"note","id":")" + uuid(2) +
                R"(","before":null,"afterRevision":1}],"noteIds":[")" + uuid(2) + R"("]})");
    // Put in to show that a backup does not carry it: the restored library must have no sync_state
    // row.
    lib.run("INSERT INTO sync_state VALUES('note',?1,1,1,'h',1,NULL)", uuid(2));
}

TEST(BackupRestore, WrittenAndRestoredEndToEnd) {
    test::Library source;
    fill(source);
    auto target = source.dir / "my.kesa";
    // An existing file at the target has to be replaced by a successful export.
    test::write_bytes(target, "old contents");
    auto size = export_encrypted_backup(*source.db, target, kPass);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, fs::file_size(target));
    // The export writes under this name beside the target, and nothing must be left there once it
    // has succeeded.
    EXPECT_FALSE(fs::exists(source.dir / "my.kesa.tmp"));

    // The archive inside: library.json first, then the memo's audio.
    auto archive = decrypt_backup_container(test::read_bytes(target), kPass);
    ASSERT_TRUE(archive);
    // The container adds a fixed 58 bytes to the archive, and the size returned is that of the
    // whole container.
    EXPECT_EQ(*size, archive->size() + 58);
    auto zip = ZipReader::open(*archive);
    ASSERT_TRUE(zip);
    ASSERT_EQ(zip->entry_count(), 2u);
    EXPECT_EQ(zip->entry_at(0)->name, "library.json");
    EXPECT_EQ(zip->entry_at(1)->name, "audio/" + uuid(4) + ".wav");

    test::Library restored;
    auto count = restore_encrypted_backup(*restored.db, target, kPass);
    ASSERT_TRUE(count) << count.error();
    // One folder, two notes and one event. The memo, the exception, the command and the receipt
    // are restored as well but do not count.
    EXPECT_EQ(*count, 1u + 2u + 1u);
    // The columns run together: "Plan", pinned 1, revision 3, updated_at 100, then the folder id.
    // Revision and time are therefore kept as they were and not set anew by the restore.
    EXPECT_EQ(restored.text("SELECT title||pinned||revision||updated_at||folder_id FROM notes "
                            "WHERE id='" +
                            uuid(2) + "'"),
              "Plan13100" + uuid(1));
    EXPECT_EQ(restored.text("SELECT body FROM note_text WHERE note_id='" + uuid(2) + "'"), "a\nb");
    EXPECT_TRUE(
        restored.text("SELECT document_json FROM note_text WHERE note_id='" + uuid(2) + "'"));
    EXPECT_EQ(restored.text("SELECT transcript FROM audio_attachments"), "memo words");
    // The hash belongs to the bytes that were restored, so the row and its file agree.
    EXPECT_EQ(restored.text("SELECT audio_sha256 FROM audio_attachments"),
              sha256("RIFF memo bytes"));
    EXPECT_EQ(test::read_bytes(restored.files() / ("audio/" + uuid(4) + ".wav")),
              "RIFF memo bytes");
    EXPECT_EQ(restored.count("SELECT COUNT(*) FROM event_exceptions"), 1);
    EXPECT_EQ(restored.count("SELECT COUNT(*) FROM commands WHERE mode='COMMAND'"), 1);
    EXPECT_EQ(restored.count("SELECT COUNT(*) FROM commands WHERE mode='MEMO'"), 1);
    EXPECT_EQ(restored.count("SELECT COUNT(*) FROM receipts"), 1);
    // Both notes are in the search index, the COMMAND one included, so the restore fills the index
    // as well as the tables.
    EXPECT_EQ(restored.count("SELECT COUNT(*) FROM note_search"), 2);
    EXPECT_EQ(restored.count("SELECT COUNT(*) FROM sync_state"), 0);
    EXPECT_EQ(files_below(restored.files()),
              (std::vector<std::string>{"audio", "audio/" + uuid(4) + ".wav"}))
        << "no staging folder is left";

    // A second restore finds the library no longer empty.
    EXPECT_EQ(restore_encrypted_backup(*restored.db, target, kPass).error(),
              "Restore requires an empty library");
}

TEST(BackupRestore, ExportFailuresLeaveTheTargetAlone) {
    test::Library lib;
    fill(lib);
    auto target = lib.dir / "b.kesa";
    test::write_bytes(target, "keep");
    EXPECT_EQ(export_encrypted_backup(*lib.db, target, "123456789").error(),
              "backup cipher error: Passphrase must be at least 10 characters");
    EXPECT_EQ(test::read_bytes(target), "keep");
    EXPECT_FALSE(fs::exists(lib.dir / "b.kesa.tmp"));

    // The export does not create missing parent folders and passes on the system's ENOENT text.
    EXPECT_EQ(export_encrypted_backup(*lib.db, lib.dir / "no/such/dir/b.kesa", kPass).error(),
              "No such file or directory (os error 2)");

    // Collecting and building are called separately here, so the audio file can vanish between
    // them. The snapshot holds the path of the file, which is first needed when the archive is
    // built.
    auto collected = collect_backup_snapshot(*lib.db);
    ASSERT_TRUE(collected);
    fs::remove(collected->audio.at(0).sourcePath);
    EXPECT_EQ(build_backup_archive(*collected).error(),
              "Missing local audio file for backup: audio/" + uuid(4) + ".wav");
    // Text that does not compress keeps the archive above the 1024-byte limit set below.
    // Repetitive bytes might shrink under it and the export would succeed.
    lib.write_audio("audio/" + uuid(4) + ".wav", test::incompressible_text(8192));
    {
        // Limits the size of a written file while this object lives, so the write breaks off
        // midway with EFBIG, which is 27 on Linux. The block ends the limit before the later
        // writes.
        test::FileSizeLimit full_disk(1024);
        EXPECT_EQ(export_encrypted_backup(*lib.db, target, kPass).error(),
                  "File too large (os error 27)");
    }
    EXPECT_EQ(test::read_bytes(target), "keep");
    EXPECT_FALSE(fs::exists(lib.dir / "b.kesa.tmp")) << "a failed write leaves no temporary file";

    // The same audio listed twice would give two entries of one name, which the zip writer
    // refuses.
    collected->audio.push_back(collected->audio.at(0));
    lib.write_audio("audio/" + uuid(4) + ".wav", "x");
    EXPECT_EQ(build_backup_archive(*collected).error(),
              "invalid Zip archive: Duplicate filename: audio/" + uuid(4) + ".wav");
}

TEST(BackupRestore, EmptyLibraryExportsOnlyLibraryJson) {
    test::Library lib;
    // The name has no extension, and the export uses it as it stands.
    auto target = lib.dir / "empty";
    auto size = export_encrypted_backup(*lib.db, target, kPass);
    ASSERT_TRUE(size) << size.error();
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(entry_names_of(target), std::vector<std::string>{"library.json"});
}

TEST(BackupRestore, RefusedRestoresChangeNothing) {
    test::Library source;
    fill(source);
    auto good = source.dir / "good.kesa";
    ASSERT_TRUE(export_encrypted_backup(*source.db, good, kPass));
    std::string bytes = test::read_bytes(good);

    auto write = [&](const std::string& name, const std::string& content) {
        auto p = source.dir / name;
        test::write_bytes(p, content);
        return p;
    };
    // One flipped bit in the middle lies in the ciphertext and breaks the tag.
    std::string tampered = bytes;
    tampered[bytes.size() / 2] ^= 1;
    // The errors follow from how far each file gets. Five bytes short still leaves at least 58, so
    // the tag fails, while 57 bytes are too few for the format. The folder gives the system's own
    // EISDIR text, as the missing file gives ENOENT.
    struct Case {
        std::string name;
        fs::path path;
        std::string passphrase;
        std::string error;
    } cases[] = {
        {"wrong passphrase", good, "not the passphrase",
         "backup cipher error: Wrong passphrase or damaged backup archive"},
        {"tampered", write("t.kesa", tampered), std::string(kPass),
         "backup cipher error: Wrong passphrase or damaged backup archive"},
        {"truncated", write("s.kesa", bytes.substr(0, bytes.size() - 5)), std::string(kPass),
         "backup cipher error: Wrong passphrase or damaged backup archive"},
        {"too short", write("u.kesa", bytes.substr(0, 57)), std::string(kPass),
         "backup cipher error: Unknown backup format"},
        {"missing", source.dir / "none.kesa", std::string(kPass),
         "No such file or directory (os error 2)"},
        {"folder", source.dir.path(), std::string(kPass), "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        test::Library lib;
        // Taken before the restore, so the comparison below finds any file or staging folder that
        // a refused attempt left behind.
        auto before = files_below(lib.files());
        auto r = restore_encrypted_backup(*lib.db, c.path, c.passphrase);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(lib.count("SELECT (SELECT COUNT(*) FROM notes)+(SELECT COUNT(*) FROM folders)"),
                  0);
        EXPECT_EQ(files_below(lib.files()), before) << c.name;
    }

    // Not empty: only the birthdays folder, or only soft-deleted rows.
    for (std::string sql :
         {"INSERT INTO folders(id,name,system_kind,updated_at) VALUES('b','B','BIRTHDAYS',1)",
          "INSERT INTO notes(id,title,updated_at,deleted_at) VALUES('n','x',1,2)",
          "INSERT INTO events(id,title,date,updated_at,deleted_at) "
          "VALUES('e','x','2024-01-01',1,2)"}) {
        // The backup itself is good and the passphrase right, so the refusal can only come from
        // what this library holds.
        test::Library lib;
        lib.run(sql);
        EXPECT_EQ(restore_encrypted_backup(*lib.db, good, kPass).error(),
                  "Restore requires an empty library")
            << sql;
    }
}

TEST(BackupRestore, ArchiveChecks) {
    // Gives the note and the memo little more than their ids and the audio path. It must still
    // restore, so the fields left out have defaults.
    std::string snapshot_with_memo =
        R"({"version":6,"folders":[],"notes":[{"id":"n"}],"texts":[],"events":[],"exceptions":[],)"
        R"("attachments":[{"id":"a","noteId":"n","audioPath":"audio/a.wav"}]})";
    struct Case {
        std::string name;
        std::string archive;
        std::string error;  // empty: restored
    } cases[] = {
        {"not a zip", "definitely not a zip",
         "invalid Zip archive: Could not find central directory end"},
        {"no library.json", zip_of({{"audio/a.wav", "x"}}), "Backup archive missing library.json"},
        {"library.json in a folder", zip_of({{"x/library.json", kMinimalJson}}),
         "Backup archive missing library.json"},
        {"version 0",
         zip_of(
             {{"library.json",
               R"({"version":0,"folders":[],"notes":[],"texts":[],"events":[],"exceptions":[]})"},
              {"audio/../x.wav", ""}}),
         "Unsupported backup snapshot version"},
        {"version 7",
         zip_of(
             {{"library.json",
               R"({"version":7,"folders":[],"notes":[],"texts":[],"events":[],"exceptions":[]})"}}),
         "Unsupported backup snapshot version"},
        {"bad json", zip_of({{"library.json", "{\n  \"version\": 6,\n  oops"}}),
         "key must be a string at line 3 column 3"},
        {"not utf-8", zip_of({{"library.json", "{\"version\":6,\"x\":\"\xff\"}"}}),
         "stream did not contain valid UTF-8"},
        {"parent", zip_of({{"library.json", kMinimalJson}, {"../audio/a.wav", "x"}}),
         "Invalid entry path in backup archive"},
        {"absolute", zip_of({{"library.json", kMinimalJson}, {"/audio/a.wav", "x"}}),
         "Invalid entry path in backup archive"},
        {"backslash", zip_of({{"library.json", kMinimalJson}, {"audio\\a.wav", "x"}}),
         "Invalid entry path in backup archive"},
        {"sub folder", zip_of({{"library.json", kMinimalJson}, {"audio/s/a.wav", "x"}}),
         "Invalid entry path in backup archive"},
        {"directory entry", zip_of({{"library.json", kMinimalJson}, {"audio/", ""}}),
         "Invalid entry path in backup archive"},
        {"mp3", zip_of({{"library.json", kMinimalJson}, {"audio/a.mp3", "x"}}),
         "Invalid entry path in backup archive"},
        {"other file", zip_of({{"library.json", kMinimalJson}, {"readme.txt", "x"}}),
         "Invalid entry path in backup archive"},
        {"memo restored",
         zip_of({{"library.json", snapshot_with_memo}, {"audio/a.WAV", "W"}, {"audio/a.wav", "w"}}),
         ""},
    };
    for (const auto& c : cases) {
        test::Library lib;
        auto path = lib.dir / "x.kesa";
        // Sealed properly, so the cipher lets it through and the checks on the archive itself are
        // reached.
        test::write_bytes(path, sealed(c.archive));
        auto r = restore_encrypted_backup(*lib.db, path, kPass);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(test::read_bytes(lib.files() / "audio/a.wav"), "w");
            // The extension is accepted in either case, and names that differ only in case stay
            // two files. This one is restored though no row names it, and the memo's hash below is
            // that of the lower-case file.
            EXPECT_EQ(test::read_bytes(lib.files() / "audio/a.WAV"), "W");
            EXPECT_EQ(lib.text("SELECT audio_sha256 FROM audio_attachments"), sha256("w"));
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // Only the audio folder that the library had from the start remains, with nothing in it
        // and no staging folder beside it.
        EXPECT_EQ(files_below(lib.files()), std::vector<std::string>{"audio"}) << c.name;
    }
}

// The earlier version named a memo's entry "audio/<id>.<ext>" with the id as it stood, so the id
// "." gave "audio/..wav": such a name is one file inside the audio folder and restores. A ".."
// that leaves the folder, and any other name outside it, is refused.
TEST(BackupRestore, EntryNamesOfTheEarlierVersion) {
    // Dots inside a name do no harm: the id ".." gives "audio/...wav", a single file name. What is
    // refused is a part of the path that is exactly "..", a leading slash, or a place outside the
    // audio folder. The id "m" serves where the name is not built from the id.
    const struct {
        std::string id;
        std::string name;
        bool restored;
    } cases[] = {
        {".", "audio/..wav", true},
        {"..", "audio/...wav", true},
        {"a..b", "audio/a..b.wav", true},
        {"ends.", "audio/ends..ogg", true},
        {"../x", "audio/../x.wav", false},
        {"x/../../y", "audio/x/../../y.wav", false},
        {"m", "audio/..", false},
        {"m", "../x", false},
        {"m", "../x.wav", false},
        {"m", "/audio/x.wav", false},
        {"m", "/x.wav", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json memo = {{"id", c.id}, {"noteId", "n"}, {"audioPath", c.name}};
        const std::string json =
            R"({"version":6,"folders":[],"notes":[{"id":"n"}],"texts":[],"events":[],)"
            R"("exceptions":[],"attachments":[)" +
            to_json_text(memo) + "]}";
        test::Library lib;
        auto path = lib.dir / "earlier.kesa";
        // The same name stands in the memo's audioPath and as the entry, so a refusal cannot come
        // from the two not matching.
        test::write_bytes(path, sealed(zip_of({{"library.json", json}, {c.name, "memo bytes"}})));
        auto r = restore_encrypted_backup(*lib.db, path, kPass);
        if (!c.restored) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Invalid entry path in backup archive");
            EXPECT_EQ(lib.count("SELECT COUNT(*) FROM notes"), 0);
            EXPECT_EQ(files_below(lib.files()), std::vector<std::string>{"audio"});
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        // The path is stored letter for letter, doubled dots included, and the hash is that of the
        // entry.
        EXPECT_EQ(lib.text("SELECT audio_path||' '||audio_sha256 FROM audio_attachments"),
                  c.name + " " + sha256("memo bytes"));
        EXPECT_EQ(files_below(lib.files()), (std::vector<std::string>{"audio", c.name}));
        EXPECT_EQ(test::read_bytes(lib.files() / c.name), "memo bytes");
    }
}

// Patches the Unix mode of the central-directory record of the entry with that name.
std::string with_unix_mode(std::string zip, const std::string& name, uint32_t mode) {
    // Walks the central-directory records by their signature. In each the name length is at offset
    // 28, the external attributes at 38 and the name at 46, with numbers stored low byte first.
    size_t at = zip.find(std::string("PK\x01\x02", 4));
    while (at != std::string::npos) {
        // The casts to uint8_t matter where char is signed: a byte from 0x80 up would otherwise
        // turn negative and spoil the combined length.
        uint16_t name_len =
            static_cast<uint8_t>(zip[at + 28]) | (static_cast<uint8_t>(zip[at + 29]) << 8);
        if (zip.compare(at + 46, name_len, name) == 0) {
            // The Unix mode is the upper half of the attributes. Mode 0120777 is 0xA1FF, so the
            // value is 0xA1FF0000 and the bytes written from offset 38 are 00 00 FF A1.
            uint32_t attr = mode << 16;
            for (int i = 0; i < 4; ++i)
                zip[at + 38 + i] = static_cast<char>((attr >> (8 * i)) & 0xff);
            return zip;
        }
        at = zip.find(std::string("PK\x01\x02", 4), at + 4);
    }
    ADD_FAILURE() << "entry not found";
    return zip;
}

TEST(BackupRestore, LinkEntriesAreRefused) {
    test::Library lib;
    std::string zip = zip_of({{"library.json", kMinimalJson}, {"audio/a.wav", "/etc/passwd"}});
    auto path = lib.dir / "x.kesa";
    // 0120777 marks a symbolic link with full permissions, whose contents would be its target. The
    // name by itself is acceptable, as other tests restore "audio/a.wav", so the mode alone causes
    // the refusal.
    test::write_bytes(path, sealed(with_unix_mode(zip, "audio/a.wav", 0120777)));
    EXPECT_EQ(restore_encrypted_backup(*lib.db, path, kPass).error(),
              "Invalid entry path in backup archive");
    EXPECT_FALSE(fs::exists(lib.files() / "audio/a.wav"));
}

TEST(BackupRestore, FailingDatabaseStepLeavesNoAudio) {
    test::Library lib;
    // The note refers to a folder that is not in the snapshot. The JSON and the audio entry pass
    // the checks, and the failure comes from the foreign key when the rows are written.
    std::string json =
        R"({"version":6,"folders":[],"notes":[{"id":"n","folderId":"nowhere"}],"texts":[],)"
        R"("events":[],"exceptions":[]})";
    auto path = lib.dir / "x.kesa";
    test::write_bytes(path, sealed(zip_of({{"library.json", json}, {"audio/a.wav", "x"}})));
    auto r = restore_encrypted_backup(*lib.db, path, kPass);
    ASSERT_FALSE(r);
    // Looks for a part of the message only, since the rest of the wording is the database's.
    EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
    EXPECT_EQ(files_below(lib.files()), std::vector<std::string>{"audio"});
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM notes"), 0);
}

TEST(BackupRestore, EntryCountLimit) {
    // library.json counts as an entry. The inner loop starts at 1, so the first round has 9999
    // audio files and 10000 entries, exactly the limit, and the second has one more.
    for (size_t entries : {10000u, 10001u}) {
        auto zip = ZipWriter::in_memory();
        ASSERT_TRUE(zip->start_entry("library.json"));
        ASSERT_TRUE(zip->write(kMinimalJson));
        for (size_t i = 1; i < entries; ++i) {
            ASSERT_TRUE(zip->start_entry("audio/" + std::to_string(i) + ".wav"));
            ASSERT_TRUE(zip->write("w"));
        }
        ASSERT_TRUE(zip->finish());
        test::Library lib;
        auto path = lib.dir / "x.kesa";
        test::write_bytes(path, sealed(zip->take_bytes()));
        auto r = restore_encrypted_backup(*lib.db, path, kPass);
        if (entries == 10000u) {
            EXPECT_TRUE(r) << r.error();
            // The last entry of the largest accepted archive. No row names these files, and they
            // are restored all the same.
            EXPECT_TRUE(fs::exists(lib.files() / "audio/9999.wav"));
        } else {
            EXPECT_EQ(r.error(), "Backup archive exceeds entry limit");
        }
    }
}

TEST(BackupRestore, SizeLimits) {
    const std::string at_limit(kMaxAudioEntryBytes, '\0');
    {
        std::string zip = zip_of({{"library.json", kMinimalJson}, {"audio/a.wav", at_limit}});
        auto reader = ZipReader::open(zip);
        // Calls the reading step directly, without cipher or database. The second argument is the
        // size of library.json, with which the running total begins.
        auto entries = read_backup_audio_entries(*reader, kMinimalJson.size());
        ASSERT_TRUE(entries) << entries.error();
        EXPECT_EQ(entries->at("audio/a.wav").size(), kMaxAudioEntryBytes);
    }
    {
        // One byte over the limit for a single entry, while the total is still far from its own.
        std::string zip = zip_of({{"library.json", kMinimalJson}, {"audio/a.wav", at_limit + "x"}});
        auto reader = ZipReader::open(zip);
        EXPECT_EQ(read_backup_audio_entries(*reader, kMinimalJson.size()).error(),
                  "Backup audio entry exceeds size limit");
    }
    {
        // A library.json declared larger than the metadata limit is refused before it is read.
        test::Library lib;
        // Trailing spaces keep the JSON valid, so its size is the one reason to refuse it. It
        // exceeds the limit by the length of kMinimalJson.
        std::string big = kMinimalJson + std::string(kMaxMetadataBytes, ' ');
        auto path = lib.dir / "x.kesa";
        test::write_bytes(path, sealed(zip_of({{"library.json", big}})));
        EXPECT_EQ(restore_encrypted_backup(*lib.db, path, kPass).error(),
                  "Backup metadata exceeds size limit");
    }
    // The running total: library.json and every audio entry together.
    for (uint64_t extra : {0u, 1u}) {
        uint64_t metadata = kMinimalJson.size();
        // With extra 0 the audio and library.json together come to exactly the total limit; with
        // extra 1 they are one byte over.
        uint64_t remaining = kMaxTotalUncompressedBytes - metadata + extra;
        auto zip = ZipWriter::in_memory();
        ASSERT_TRUE(zip->start_entry("library.json"));
        ASSERT_TRUE(zip->write(kMinimalJson));
        for (int i = 0; remaining > 0; ++i) {
            // Splits the total into entries of at most the single-entry limit, the last taking
            // what is left. Otherwise that limit would stop the reading before the total could.
            uint64_t n = std::min<uint64_t>(remaining, kMaxAudioEntryBytes);
            ASSERT_TRUE(zip->start_entry("audio/" + std::to_string(i) + ".wav"));
            ASSERT_TRUE(zip->write(std::string_view(at_limit).substr(0, n)));
            remaining -= n;
        }
        ASSERT_TRUE(zip->finish());
        std::string bytes = zip->take_bytes();
        auto reader = ZipReader::open(bytes);
        auto entries = read_backup_audio_entries(*reader, metadata);
        if (extra == 0) {
            EXPECT_TRUE(entries) << entries.error();
        } else {
            EXPECT_EQ(entries.error(), "Backup exceeds total uncompressed limit");
        }
    }
}

// Ids are any text (the server's, or an earlier restore's); whatever they hold, the backup the
// export writes restores, with every memo's own audio under the ids the rows had.
TEST(BackupRestore, OddAttachmentIdsRestore) {
    test::Library source;
    source.add_note(uuid(30), "memos");
    // An older note's own audio, named by an odd note id too.
    source.add_note("n..own", "own audio");
    source.write_audio("audio/own.wav", "own bytes");
    source.run("UPDATE notes SET audio_path='audio/own.wav' WHERE id='n..own'");
    const auto ids = test::odd_ids(uuid(40));
    for (size_t i = 0; i < ids.size(); ++i) {
        // The stored names are plain, so odd characters can reach the archive only through the
        // ids. The extension alternates, .wav for an even index and .ogg for an odd one, to show
        // that it is carried over.
        const std::string stored = "audio/file" + std::to_string(i) + (i % 2 ? ".ogg" : ".wav");
        source.write_audio(stored, "bytes of " + std::to_string(i));
        source.add_attachment(ids[i], uuid(30), stored);
    }
    auto target = source.dir / "odd.kesa";
    auto size = export_encrypted_backup(*source.db, target, kPass);
    ASSERT_TRUE(size) << size.error();

    const auto entries = entry_names_of(target);
    // library.json, one entry for each memo, and the note's own audio.
    ASSERT_EQ(entries.size(), 1u + ids.size() + 1u);
    std::set<std::string> names;
    // Starts at 1 to pass over library.json. The entry names must satisfy the same check that the
    // restore applies, and no two ids may end up with one name.
    for (size_t i = 1; i < entries.size(); ++i) {
        const std::string& name = entries[i];
        EXPECT_TRUE(is_valid_backup_audio_entry(name)) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    for (const std::string& plain : {uuid(40), std::string("m_1"), std::string(".hidden")}) {
        // The position in the list gives the extension back by the same even and odd rule that was
        // used when the files were written.
        const size_t i = std::find(ids.begin(), ids.end(), plain) - ids.begin();
        EXPECT_TRUE(names.contains("audio/" + plain + (i % 2 ? ".ogg" : ".wav")))
            << plain << ": a plain id keeps its name";
    }

    test::Library restored;
    auto count = restore_encrypted_backup(*restored.db, target, kPass);
    ASSERT_TRUE(count) << count.error();
    // The two notes; memos are not part of the count.
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(restored.count("SELECT COUNT(*) FROM audio_attachments"), std::ssize(ids));
    for (size_t i = 0; i < ids.size(); ++i) {
        // Held while the statement is in use. The statement is declared later and so is destroyed
        // before the lock is given up, at the end of each round.
        auto guard = restored.db->lock();
        auto stmt =
            guard->prepare("SELECT audio_path, audio_sha256 FROM audio_attachments WHERE id=?1");
        ASSERT_TRUE(stmt);
        stmt->bind(1, ids[i]);
        auto row = stmt->step();
        ASSERT_TRUE(row && *row) << "id " << i << " kept as it was";
        // Taken from the row and not built from the id, because the file of an odd id may have
        // been given another name.
        const std::string path = stmt->text(0);
        const std::string bytes = "bytes of " + std::to_string(i);
        EXPECT_EQ(test::read_bytes(restored.files() / path), bytes) << path;
        EXPECT_EQ(stmt->opt_text(1), sha256(bytes)) << path;
    }
    auto own = restored.text("SELECT audio_path FROM notes WHERE id='n..own'");
    ASSERT_TRUE(own);
    EXPECT_EQ(test::read_bytes(restored.files() / *own), "own bytes");

    // And the restored library backs up and restores again.
    auto again = source.dir / "again.kesa";
    // The restored paths are now themselves the source of a backup, so names made up by the first
    // export have to survive a second one.
    ASSERT_TRUE(export_encrypted_backup(*restored.db, again, kPass));
    test::Library third;
    auto recount = restore_encrypted_backup(*third.db, again, kPass);
    ASSERT_TRUE(recount) << recount.error();
    EXPECT_EQ(third.count("SELECT COUNT(*) FROM audio_attachments"), std::ssize(ids));
}

// An older note's own audio and a memo of the same id are two recordings unless they are one
// file: the backup holds each and the restore gives each back to its owner.
TEST(BackupRestore, NoteAudioAndAMemoOfTheSameIdEachComeBackToTheirOwner) {
    // Each note has a memo with its own id. The slash cannot stand in a file name, and 300 dots
    // are longer than the 255 bytes Linux allows for one, so a name for the entry cannot simply be
    // the id. In the last case both rows name one file.
    const struct {
        std::string id;
        bool one_file;  // the memo names the note's own file (as a restored version 1 made it)
    } cases[] = {
        {uuid(50), false},
        {"x/y", false},
        {std::string(300, '.'), false},  // a name too long to spell out
        {uuid(51), true},
    };
    test::Library source;
    size_t audio_entries = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string own = "audio/own" + std::to_string(i) + ".wav";
        const std::string memo = c.one_file ? own : "audio/memo" + std::to_string(i) + ".wav";
        source.add_note(c.id, "note " + std::to_string(i));
        source.write_audio(own, "note's audio " + std::to_string(i));
        source.run("UPDATE notes SET audio_path=?1 WHERE id=?2", own, c.id);
        if (!c.one_file)
            source.write_audio(memo, "memo's audio " + std::to_string(i));
        source.add_attachment(c.id, c.id, memo);
        // One shared file needs one entry. The four cases give 2 + 2 + 2 + 1 = 7 audio entries, 8
        // with library.json.
        audio_entries += c.one_file ? 1 : 2;
    }
    auto target = source.dir / "clash.kesa";
    auto size = export_encrypted_backup(*source.db, target, kPass);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(entry_names_of(target).size(), 1u + audio_entries);

    test::Library restored;
    auto count = restore_encrypted_backup(*restored.db, target, kPass);
    ASSERT_TRUE(count) << count.error();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        const std::string note_audio = "note's audio " + std::to_string(i);
        const std::string memo_audio =
            c.one_file ? note_audio : "memo's audio " + std::to_string(i);
        auto guard = restored.db->lock();
        // Memo and note have the same id here, so joining on it puts the two paths in one row.
        auto stmt = guard->prepare(
            "SELECT n.audio_path, a.audio_path, a.audio_sha256 FROM notes n JOIN "
            "audio_attachments a ON a.id=n.id WHERE n.id=?1");
        ASSERT_TRUE(stmt);
        stmt->bind(1, c.id);
        auto row = stmt->step();
        ASSERT_TRUE(row && *row);
        // The two recordings have different contents, so this line and the next also fail if they
        // come back exchanged.
        EXPECT_EQ(test::read_bytes(restored.files() / stmt->text(0)), note_audio);
        EXPECT_EQ(test::read_bytes(restored.files() / stmt->text(1)), memo_audio);
        EXPECT_EQ(stmt->opt_text(2), sha256(memo_audio));
    }
}

// Event values the calendar reads as 32-bit integers: a restored row holding a wider one would
// make every read of the events fail, and with it the calendar, the reminders and the next
// backup. They read as absent, as sync reads them.
TEST(BackupRestore, EventValuesOutside32BitsReadAsAbsent) {
    // 1099511627776 is 2 to the power of 40, whose low 32 bits are zero: a plain cut to 32 bits
    // would store 0, not NULL. 2147483648 is the first value too large, and the last two cases are
    // the largest and smallest that fit. A duration that reads as absent becomes 60, not NULL.
    struct Case {
        std::string field, value, column, stored;
    } cases[] = {
        {"birthYear", "1099511627776", "birth_year", "NULL"},
        {"durationMinutes", "1099511627776", "duration_minutes", "60"},
        {"reminderMinutes", "-1099511627776", "reminder_minutes", "NULL"},
        {"reminderMinutes", "2147483648", "reminder_minutes", "NULL"},
        {"birthYear", "2147483647", "birth_year", "2147483647"},
        {"reminderMinutes", "-2147483648", "reminder_minutes", "-2147483648"},
    };
    for (const auto& c : cases) {
        // The value is inserted as bare text, so the first case ends in
        // "birthYear":1099511627776}]} and reaches the parser as a number of full width.
        const std::string json =
            R"({"version":6,"folders":[],"notes":[],"texts":[],"exceptions":[],"events":[)"
            R"({"id":"e1","title":"Ann","date":"2024-03-01","kind":"BIRTHDAY","rrule":"FREQ=YEARLY",)"
            R"("updatedAt":1,")" +
            c.field + R"(":)" + c.value + "}]}";
        test::Library lib;
        auto file = lib.dir / "e.kesa";
        test::write_bytes(file, sealed(zip_of({{"library.json", json}})));
        auto count = restore_encrypted_backup(*lib.db, file, kPass);
        ASSERT_TRUE(count) << c.field << " " << c.value << ": " << count.error();
        // COALESCE makes a NULL column the word NULL, so it can be told from a table without a
        // row.
        EXPECT_EQ(lib.text("SELECT COALESCE(CAST(" + c.column + " AS TEXT),'NULL') FROM events"),
                  c.stored)
            << c.field << " " << c.value;

        // Goes on to the readers that a value too wide would break: loading the events, expanding
        // a range, and making the next backup.
        auto events = calendar::load_events(*lib.db, true);
        ASSERT_TRUE(events) << c.field << " " << c.value << ": " << events.error().text;
        EXPECT_EQ(events->size(), 1u);
        auto range = calendar::expand_calendar_range(*lib.db, "2024-01-01", "2025-01-01");
        EXPECT_TRUE(range) << c.field << " " << c.value;
        EXPECT_TRUE(export_encrypted_backup(*lib.db, lib.dir / "next.kesa", kPass))
            << c.field << " " << c.value;
    }
}

// The chosen file is opened without waiting and read only when it is a regular file: a FIFO
// nobody writes to would hold the task for good, a device would be read to the cap.
TEST(BackupRestore, ChosenFileThatIsNotARegularFileIsRefusedAtOnce) {
    test::Library lib;
    const fs::path fifo = lib.dir / "pipe.kesa";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The two ways a read can fail to end: the pipe has no writer, and the device never runs out
    // of bytes.
    for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
        SCOPED_TRACE(path.string());
        // Runs on a thread of its own, since a blocking open of the FIFO would otherwise hang the
        // whole test program.
        auto restore = std::async(std::launch::async,
                                  [&] { return restore_encrypted_backup(*lib.db, path, kPass); });
        // Only to free a restore that waits on the FIFO for a writer: the verdict is the answer.
        if (restore.wait_for(std::chrono::seconds(60)) != std::future_status::ready &&
            path == fifo) {
            // If the restore is stuck opening the FIFO to read, this open lets it go on, and the
            // close then gives it an end of file. Without a reader a non-blocking open for writing
            // fails at once, hence the check on the descriptor. Were the restore left stuck, get
            // below would wait for ever.
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        auto r = restore.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), path.string() + " is not a regular file");
    }
    EXPECT_EQ(files_below(lib.files()), std::vector<std::string>{"audio"});
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM notes"), 0);
}

// The peak resident size of this process since the last reset, in KiB.
long peak_resident_kib() {
    // VmHWM is the kernel's high-water mark of resident memory. The label takes 6 characters, and
    // stol skips the spaces before the number and stops at the unit behind it. The -1 for a
    // missing line is caught by the ASSERT_GT in the test.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

// A large file that is no backup is refused on its first bytes, not read to the 512 MiB cap.
TEST(BackupRestore, LargeFileThatIsNoBackupIsRefusedOnItsHeader) {
    test::Library lib;
    const fs::path big = lib.dir / "zeros.kesa";
    {
        // Creates the file with one byte. The block closes the stream before the file is resized.
        std::ofstream(big, std::ios::binary).put('\0');
    }
    // 600 MiB, above the 512 MiB limit. The added part reads as zeros, so the magic is missing
    // from the very start.
    fs::resize_file(big, 600u << 20);  // sparse: nothing on disk
    {
        std::ofstream reset("/proc/self/clear_refs");
        // The stream is buffered, so the number reaches the kernel when the block closes the file.
        // The baseline must be read after that, or an earlier test's higher peak would hide what
        // this restore uses.
        reset << "5";  // restarts the peak resident size
    }
    const long before = peak_resident_kib();
    ASSERT_GT(before, 0);
    auto r = restore_encrypted_backup(*lib.db, big, kPass);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "backup cipher error: Unknown backup format");
    // 64 MiB leaves room for ordinary variation and is still far below what reading the file to
    // the cap would take.
    EXPECT_LT(peak_resident_kib() - before, 64 * 1024) << "KiB held while refusing it";
}

// Sets the uncompressed size that the local header and the directory record of the entry with
// that name declare.
std::string with_declared_size(std::string zip, const std::string& name, uint32_t size) {
    // Works for both kinds of record, which hold the same fields at different offsets. A signature
    // whose name does not match is skipped and the search goes on 4 bytes later.
    auto patch = [&](std::string_view signature, size_t name_len_at, size_t name_at,
                     size_t size_at) {
        bool found = false;
        for (size_t at = zip.find(signature); at != std::string::npos;
             at = zip.find(signature, at + 4)) {
            uint16_t name_len = static_cast<uint8_t>(zip[at + name_len_at]) |
                                (static_cast<uint8_t>(zip[at + name_len_at + 1]) << 8);
            if (name_len != name.size() || zip.compare(at + name_at, name_len, name) != 0)
                continue;
            // Written low byte first, as zip stores its numbers.
            for (int i = 0; i < 4; ++i)
                zip[at + size_at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
            found = true;
        }
        EXPECT_TRUE(found) << name;
    };
    // In the local header the name length is at 26, the name at 30 and the uncompressed size at
    // 22; in the directory record they are at 28, 46 and 24. Both copies are changed so that they
    // agree, whichever one is read.
    patch(std::string_view("PK\x03\x04", 4), 26, 30, 22);
    patch(std::string_view("PK\x01\x02", 4), 28, 46, 24);
    return zip;
}

// The sizes an archive declares are its own word: each entry holds the memory of the bytes it
// really has, so many small entries that each claim 4 GiB restore like the same with true sizes.
TEST(BackupRestore, DeclaredEntrySizesReserveNothing) {
    const std::string large = test::incompressible_text(100000);
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"library.json", kMinimalJson}, {"audio/a.wav", "w"}, {"audio/b.wav", large}};
    std::string zip = zip_of(entries);
    // library.json keeps its true size, because a declared size over the metadata limit is refused
    // before it is read.
    for (const auto& [name, bytes] : entries)
        if (name != "library.json")
            zip = with_declared_size(std::move(zip), name, 0xffffffffu);

    auto reader = ZipReader::open(zip);
    ASSERT_TRUE(reader);
    auto read = read_backup_audio_entries(*reader, kMinimalJson.size());
    ASSERT_TRUE(read) << read.error();
    for (const auto& [name, bytes] : entries) {
        if (name == "library.json")
            continue;
        SCOPED_TRACE(name);
        ASSERT_TRUE(read->contains(name));
        EXPECT_EQ(read->at(name), bytes);
        // Allows for a buffer that doubles as it grows, plus 64 KiB: 65538 bytes for the one-byte
        // entry and 265536 for the large one. Reserving the declared size would take 4 GiB for
        // each.
        EXPECT_LE(read->at(name).capacity(), 2 * bytes.size() + (64u << 10));
    }

    test::Library lib;
    auto path = lib.dir / "x.kesa";
    test::write_bytes(path, sealed(zip));
    // The whole path has to accept the archive too, not just the reading step.
    ASSERT_TRUE(restore_encrypted_backup(*lib.db, path, kPass));
    EXPECT_EQ(test::read_bytes(lib.files() / "audio/b.wav"), large);
}

// What a restore killed before its audio was moved leaves is finished at the next start, but
// only from real folders and files inside the staging folder: a link there is not followed, and
// what it points to stays where it is, unchanged.
TEST(BackupRestore, InterruptedRestoreFollowsNoLinkInItsStagingFolder) {
    // What is put in place of the staged audio. Only a real file in a real folder may be moved.
    enum class Plant { RealFile, AudioFolderLink, FileLink, Fifo };
    const struct {
        const char* name;
        Plant plant;
        bool moved;
    } cases[] = {
        {"a staged file", Plant::RealFile, true},
        {"the audio folder is a link", Plant::AudioFolderLink, false},
        {"a staged file is a link", Plant::FileLink, false},
        {"a staged file is a FIFO", Plant::Fifo, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Library lib;
        lib.add_note("n", "Note");
        // The row names audio/m.wav while the file is not in the audio folder yet: the state after
        // the rows were written and before the audio was moved.
        lib.add_attachment("m", "n", "audio/m.wav");
        const fs::path outside = lib.dir / "outside";
        fs::create_directories(outside);
        // The file that the links lead to. It has the staged file's name, so following the linked
        // folder would find it as "audio/m.wav".
        test::write_bytes(outside / "m.wav", "someone else's");
        const fs::path staging = lib.files() / ".restore-stage-0190a3b4-0000-7000-8000-000000000001";
        fs::create_directories(staging);
        switch (c.plant) {
        case Plant::RealFile:
            fs::create_directories(staging / "audio");
            test::write_bytes(staging / "audio/m.wav", "restored");
            break;
        case Plant::AudioFolderLink:
            // Here m.wav is a real file reached through a linked folder, so looking at the last
            // part of the path alone would not be enough.
            fs::create_directory_symlink(outside, staging / "audio");
            break;
        case Plant::FileLink:
            fs::create_directories(staging / "audio");
            fs::create_symlink(outside / "m.wav", staging / "audio/m.wav");
            break;
        case Plant::Fifo:
            fs::create_directories(staging / "audio");
            // Opening a FIFO to read its contents could wait for ever for a writer, so it must be
            // recognised without that.
            ASSERT_EQ(::mkfifo((staging / "audio/m.wav").c_str(), 0600), 0);
            break;
        }

        finish_interrupted_restores(*lib.db);

        // Checked in each case: the outside file must be neither moved away nor changed.
        EXPECT_EQ(test::read_bytes(outside / "m.wav"), "someone else's");
        // The staging folder goes away even when nothing in it could be used.
        EXPECT_FALSE(fs::exists(staging));
        const fs::path final = lib.files() / "audio/m.wav";
        if (c.moved) {
            EXPECT_EQ(test::read_bytes(final), "restored");
        } else {
            std::error_code ec;
            // symlink_status looks at the name itself and does not follow it, so a link that was
            // moved here would be noticed even if its target were gone.
            EXPECT_FALSE(fs::exists(fs::symlink_status(final, ec))) << final;
        }
    }
}

}  // namespace
}  // namespace kesa::backup
