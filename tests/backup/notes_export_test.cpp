/*
 * Exercises export_notes_zip against real library databases and reads the resulting archives back.
 * A test fills the library with add_note, add_folder and add_attachment, may replace a note's body
 * with set_document, exports to a file in the library's temporary folder, and compares what
 * entries_of returns. Entry order counts as part of the result: a note's audio comes before its
 * Markdown, and notes follow the library's own sorting. The failure tests look at the error text
 * instead, and check that an older target keeps its content and that no ".tmp" file stays beside
 * it.
 */
#include <gtest/gtest.h>

#include <map>

#include "backup/notes_export.hpp"
#include "backup/zip_archive.hpp"
#include "library_fixture.hpp"
#include "support/small_file_system.hpp"

namespace kesa::backup {
namespace {

namespace fs = std::filesystem;

// One archive entry copied into owned strings, so it stays usable after the reader and the
// archive's bytes are gone. Bit 0x0800 of flags is the ZIP mark for a UTF-8 name.
struct Entry {
    std::string name;
    std::string bytes;
    uint16_t flags;
};

// Returns the entries in archive order, which the order checks rely on. An archive that does not
// open gives a failed expectation and an empty list, so a test for emptiness still reports it.
std::vector<Entry> entries_of(const fs::path& zip_path) {
    std::string bytes = test::read_bytes(zip_path);
    auto zip = ZipReader::open(bytes);
    EXPECT_TRUE(zip);
    std::vector<Entry> out;
    for (uint64_t i = 0; zip && i < zip->entry_count(); ++i) {
        auto info = zip->entry_at(i);
        // read_entry takes no index, so it has to follow the entry_at call for the same entry.
        auto content = zip->read_entry(1 << 24);
        EXPECT_TRUE(content);
        out.push_back({info->name, *content, info->flags});
    }
    return out;
}

// The note must exist already, since add_note inserts the note_text row updated here; with no such
// row the UPDATE changes nothing and still succeeds. The text of blocks goes into the document as
// it stands, so it must be a valid JSON array with its strings already escaped.
void set_document(test::Library& lib, const std::string& id, const std::string& blocks) {
    lib.run("UPDATE note_text SET document_json=?2 WHERE note_id=?1", id,
            R"({"version":1,"blocks":)" + blocks + "}");
}

TEST(NotesExport, EmptyLibrary) {
    test::Library lib;
    auto target = lib.dir / "notes.zip";
    // No notes is a success with a count of 0 and an archive that opens, not an error.
    auto n = export_notes_zip(*lib.db, target);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(entries_of(target).empty());
    EXPECT_FALSE(fs::exists(lib.dir / "notes.zip.tmp"));
}

TEST(NotesExport, MarkdownAndAudio) {
    test::Library lib;
    const std::string id = "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b";
    lib.add_folder("f-gone", "Old folder");
    // The folder is marked deleted after it is made, yet the note still points to it: the
    // "Folder:" line is expected all the same.
    lib.run("UPDATE folders SET deleted_at=5 WHERE id='f-gone'");
    lib.add_note(id, "Shopping list", "NOTE", "f-gone");
    // Block 2 is both a heading and a checklist item, and the checklist wins: "- [x] milk".
    // Numbered blocks are all written "1.", leaving the counting to Markdown. The style "Heading"
    // with a capital is not a heading, so block 7 comes out as a plain paragraph with its line
    // break kept.
    set_document(lib, id,
                 R"([{"id":"1","text":"Groceries","style":"heading"},)"
                 R"({"id":"2","text":"milk","checklist":true,"checked":true,"style":"heading"},)"
                 R"({"id":"3","text":"bread","checklist":true},)"
                 R"({"id":"4","text":"point","style":"bullet"},)"
                 R"({"id":"5","text":"first","style":"numbered"},)"
                 R"({"id":"6","text":"second","style":"numbered"},)"
                 R"({"id":"7","text":"two\nlines","style":"Heading"}])");
    // The extension decides the one in the archive: ".OPUS" becomes ".ogg", and a stored path
    // without an extension, as for m3 below, becomes ".wav".
    lib.write_audio("audio/m1.OPUS", "opus");
    lib.add_attachment("a1", id, "audio/m1.OPUS", "");
    // This file is never written. The memo then has no archive entry, but its link and transcript
    // still appear in the note.
    lib.add_attachment("a2", id, "audio/missing.wav", "lost words");
    lib.write_audio("audio/m3", "raw");
    lib.add_attachment("a3/../../m3", id, "audio/m3");  // an id is any text
    lib.write_audio("audio/m4.mp4", "mp4");
    lib.add_attachment("a4", id, "audio/m4.mp4", std::nullopt, 9);  // deleted: not exported
    lib.add_note("0190a3b4-0000-7000-8000-00000000c0de", "hidden", "COMMAND");

    auto target = lib.dir / "notes.zip";
    // An older file at the target, which a successful export must replace.
    test::write_bytes(target, "old");
    auto n = export_notes_zip(*lib.db, target);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1u);
    auto entries = entries_of(target);
    // Two audio files and one note: the memo without a file, the deleted memo and the COMMAND note
    // add nothing.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "audio/a1.ogg");
    EXPECT_EQ(entries[0].bytes, "opus");
    // An id that is no plain file name gets a leading "%", and its slashes and dots become %2F and
    // %2E, so it stays one name inside audio/. In the Markdown link below, the "%" signs
    // themselves are written %25, so that decoding the link once gives back exactly this name.
    EXPECT_EQ(entries[1].name, "audio/%a3%2F%2E%2E%2F%2E%2E%2Fm3.wav");
    EXPECT_EQ(entries[2].name, "notes/Shopping list-0190a3b4.md");
    // An empty transcript (a1) still yields a "> " line, while an absent one (a3) yields none.
    EXPECT_EQ(entries[2].bytes,
              "# Shopping list\n\n"
              "Folder: Old folder\n\n"
              "## Groceries\n\n"
              "- [x] milk\n"
              "- [ ] bread\n"
              "- point\n"
              "1. first\n"
              "1. second\n"
              "two\nlines\n\n"
              "\n[Audio memo](../audio/a1.ogg)\n"
              "> \n"
              "\n[Audio memo](../audio/a2.wav)\n"
              "> lost words\n"
              "\n[Audio memo](../audio/%25a3%252F%252E%252E%252F%252E%252E%252Fm3.wav)\n");
}

// The link's target as a reader takes it: %XX decoded.
std::string decoded_link(std::string_view target) {
    std::string out;
    for (size_t i = 0; i < target.size(); ++i) {
        // Decoding is done once: in "%25a3" the "%25" becomes "%" and the index moves past it, so
        // the result "%a3" is not decoded again. A "%" with fewer than two characters after it is
        // copied unchanged.
        if (target[i] == '%' && i + 2 < target.size()) {
            out += static_cast<char>(std::stoi(std::string(target.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += target[i];
        }
    }
    return out;
}

TEST(NotesExport, OddAttachmentIdsGetTheirOwnEntriesAndLinks) {
    test::Library lib;
    const std::string note_id = "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b";
    lib.add_note(note_id, "memos");
    const auto ids = test::odd_ids("0190a3b4-0000-7000-8000-000000000777");
    // The index ties the three parts of a memo together: memo 12 has the bytes "bytes 12" and the
    // transcript "t12". That lets the link check below find out whose audio a link should reach
    // without knowing how names are built.
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string stored = "audio/f" + std::to_string(i) + ".wav";
        lib.write_audio(stored, "bytes " + std::to_string(i));
        lib.add_attachment(ids[i], note_id, stored, "t" + std::to_string(i));
    }
    auto target = lib.dir / "notes.zip";
    ASSERT_TRUE(export_notes_zip(*lib.db, target));
    auto entries = entries_of(target);
    ASSERT_EQ(entries.size(), ids.size() + 1);
    std::map<std::string, std::string> audio;
    for (const auto& e : entries) {
        if (e.name.starts_with("audio/")) {
            // emplace reports false when the name is already there, which shows two ids falling
            // together.
            EXPECT_TRUE(audio.emplace(e.name, e.bytes).second) << "repeated " << e.name;
            // The search starts after the 6 characters of "audio/", so a hit means a further
            // folder level.
            EXPECT_EQ(e.name.find('/', 6), std::string::npos) << e.name;
            EXPECT_EQ(e.name.find(".."), std::string::npos) << e.name;
        }
    }
    EXPECT_EQ(audio.size(), ids.size());
    EXPECT_TRUE(audio.contains("audio/0190a3b4-0000-7000-8000-000000000777.wav"));
    EXPECT_TRUE(audio.contains("audio/m_1.wav"));

    // Every link, followed by its memo's transcript, names the entry with that memo's bytes.
    const std::string& md = entries.back().bytes;
    // The note's Markdown is the last entry, after its audio, so md is the back of the list.
    size_t links = 0;
    for (size_t at = md.find("[Audio memo]("); at != std::string::npos;
         at = md.find("[Audio memo](", at + 1)) {
        // 13 is the length of "[Audio memo](", so start is the first character of the link's
        // target.
        const size_t start = at + 13;
        // Searching for the closing bracket together with the start of the transcript line skips
        // any bracket that might stand inside the target. The pattern is 5 characters long, so end
        // + 5 is the first digit of the memo's number.
        const size_t end = md.find(")\n> t", start);
        ASSERT_NE(end, std::string::npos);
        const std::string link(md, start, end - start);
        // These characters could end or break a Markdown link target, so they must arrive escaped.
        EXPECT_EQ(link.find_first_of(" ()<>\\"), std::string::npos) << link;
        const std::string number = md.substr(end + 5, md.find('\n', end + 5) - end - 5);
        const std::string name = decoded_link(link);
        ASSERT_TRUE(name.starts_with("../")) << name;
        // Links are relative to notes/, so dropping the 3 characters of "../" gives the name from
        // the archive's root.
        auto entry = audio.find(name.substr(3));
        ASSERT_NE(entry, audio.end()) << link;
        EXPECT_EQ(entry->second, "bytes " + number) << link;
        ++links;
    }
    // Without this count, a link missing from the text would go unnoticed by the loop.
    EXPECT_EQ(links, ids.size());
}

TEST(NotesExport, EntryNames) {
    test::Library lib;
    struct Case {
        // A title is cut to 48 characters and then trimmed: a space and 50 b's leave 47 b's.
        // Punctuation such as ":", "№" and "/" is dropped, so "5 / x" keeps both its spaces. A
        // title with nothing usable left gives way to the whole id. Otherwise the id's first 8
        // characters follow the title, with slashes turned into "_": "ab/cd\ef-0000" gives
        // "ab_cd_ef".
        std::string id, title, name;
    } cases[] = {
        {"0190a3b4-0000-7000-8000-000000000001", "",
         "notes/0190a3b4-0000-7000-8000-000000000001.md"},
        {"0190a3b4-0000-7000-8000-000000000002", "?!… 😀",
         "notes/0190a3b4-0000-7000-8000-000000000002.md"},
        {"0190a3b5-0000-7000-8000-000000000003", std::string(60, 'a'),
         "notes/" + std::string(48, 'a') + "-0190a3b5.md"},
        {"0190a3b6-0000-7000-8000-000000000004", " " + std::string(50, 'b'),
         "notes/" + std::string(47, 'b') + "-0190a3b6.md"},
        {"0190a3b7-0000-7000-8000-000000000005", "Список: дела №5 / x_y-z",
         "notes/Список дела 5  x_y-z-0190a3b7.md"},
        // Ids from a restore or the server are any text: none names an entry outside notes/.
        {"../../etc/x", "", "notes/.._.._etc_x.md"},
        {"ab/cd\\ef-0000", "t", "notes/t-ab_cd_ef.md"},
    };
    for (const auto& c : cases) {
        lib.add_note(c.id, c.title);
        // A single empty block gives the two newlines that are the whole file of an untitled note.
        set_document(lib, c.id, R"([{"id":"p","text":""}])");
    }
    auto target = lib.dir / "n.zip";
    ASSERT_TRUE(export_notes_zip(*lib.db, target));
    auto entries = entries_of(target);
    ASSERT_EQ(entries.size(), std::size(cases));
    for (const auto& c : cases) {
        // The notes share one updated_at, so entries are looked up by name and not by position.
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.name == c.name; });
        ASSERT_NE(it, entries.end()) << c.name;
        bool high = std::any_of(c.name.begin(), c.name.end(), [](char ch) { return ch & 0x80; });
        // The UTF-8 flag must be set exactly when the name has a byte above 0x7F; plain ASCII
        // names go without it.
        EXPECT_EQ((it->flags & 0x0800) != 0, high) << c.name;
        if (c.title.empty()) {
            EXPECT_EQ(it->bytes, "\n\n");
        } else {
            // The heading keeps the full title, even where the file name had to cut or clean it.
            EXPECT_TRUE(it->bytes.starts_with("# " + c.title + "\n\n")) << it->bytes;
        }
    }
}

// Ids made within a minute share their first 8 characters: a name that would repeat takes as
// many more characters of the id as make it unique.
TEST(NotesExport, RepeatedNamesTakeMoreOfTheId) {
    test::Library lib;
    lib.add_note("0190a3b4-0000-7000-8000-000000000001", "Same");
    lib.add_note("0190a3b4-0000-7000-8000-000000000002", "Same");
    lib.add_note("0190a3b4-1000-7000-8000-000000000003", "Same");
    lib.add_note("0190a3b4-0000-7000-8000-000000000004", "Other");
    // The last digit of the id becomes the time, so the notes are exported in the order 4, 3, 2,
    // 1.
    lib.run("UPDATE notes SET updated_at=CAST(substr(id,-1) AS INTEGER)");  // newest first
    auto target = lib.dir / "n.zip";
    auto n = export_notes_zip(*lib.db, target);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 4u);
    std::vector<std::string> names;
    for (const auto& e : entries_of(target)) names.push_back(e.name);
    // Note 3 comes first of the "Same" notes and takes the 8-character prefix. Note 2 then needs
    // 10 characters, "0190a3b4-0", and note 1 needs 11, "0190a3b4-00". "Other" has the same prefix
    // but another title, so it clashes with none of them.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "notes/Other-0190a3b4.md",
                         "notes/Same-0190a3b4.md",
                         "notes/Same-0190a3b4-0.md",
                         "notes/Same-0190a3b4-00.md",
                     }));
    EXPECT_FALSE(fs::exists(lib.dir / "n.zip.tmp"));
}

// An untitled note is named by its whole id, which another note's title and id prefix can spell
// (ids need not be UUIDs: restore and sync store any id text); whichever comes second gives way.
TEST(NotesExport, WholeIdNameOfAnUntitledNoteIsUniqueToo) {
    // Newest first: "abc-12345678-1" (untitled), then the other two in either order.
    struct Case {
        // Both times are below the fixture's 10, so "abc-12345678-1" stays newest and takes its
        // name first. In the first case the untitled note comes last, finds its own id taken and
        // "-1" taken too, and gets "-2". In the second case the titled note comes last and takes
        // more of its id: "12345678-0".
        int64_t untitled_updated_at, titled_updated_at;
        std::vector<std::string> names;
    } cases[] = {
        {1, 2, {"notes/abc-12345678-1.md", "notes/abc-12345678.md", "notes/abc-12345678-2.md"}},
        {2, 1, {"notes/abc-12345678-1.md", "notes/abc-12345678.md", "notes/abc-12345678-0.md"}},
    };
    for (const auto& c : cases) {
        test::Library lib;
        lib.add_note("abc-12345678-1", "");
        lib.add_note("abc-12345678", "");
        lib.add_note("12345678-0000-7000-8000-000000000001", "abc");
        lib.run("UPDATE notes SET updated_at=?1 WHERE id='abc-12345678'", c.untitled_updated_at);
        // The other two notes have empty titles, so this matches the third alone.
        lib.run("UPDATE notes SET updated_at=?1 WHERE title='abc'", c.titled_updated_at);
        auto target = lib.dir / "n.zip";
        auto n = export_notes_zip(*lib.db, target);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, 3u);
        std::vector<std::string> names;
        for (const auto& e : entries_of(target)) names.push_back(e.name);
        EXPECT_EQ(names, c.names);
    }
}

TEST(NotesExport, FailedWriteLeavesNoTemporaryFileAndKeepsTarget) {
    test::Library lib;
    lib.add_note("0190a3b4-0000-7000-8000-000000000001", "Long");
    set_document(lib, "0190a3b4-0000-7000-8000-000000000001",
                 R"([{"id":"p","text":")" + test::incompressible_text(20000) + R"("}])");
    auto target = lib.dir / "n.zip";
    test::write_bytes(target, "keep");
    // Declared outside the block so that it outlives the limit.
    std::expected<uint64_t, std::string> r;
    {
        // The limit starts after the library and the old target are written and ends with the
        // block, so it covers the export and not the checks that follow.
        test::FileSizeLimit full_disk(1024);
        r = export_notes_zip(*lib.db, target);
    }
    // The entry fits the ZIP writer's buffer, so the write fails only when the archive is closed.
    EXPECT_EQ(r.error(), "File too large (os error 27)");
    EXPECT_EQ(test::read_bytes(target), "keep");
    EXPECT_FALSE(fs::exists(lib.dir / "n.zip.tmp"));
}

// A full disk answers with the system's words, wherever in the archive the write fails: in an
// entry's data, when an entry is closed for the next, or when the archive is finished.
TEST(NotesExport, FullDiskKeepsTheCause) {
    struct Case {
        const char* where;
        // Random letters out of 26 carry about 4.7 bits each, so 60000 of them deflate to some 35
        // KB, just over 32 KiB, and the shortage shows late. 300000 letters overrun the disk
        // within one entry. 40 notes of 4000 letters take about 2.3 KB each, 94 KB together, and
        // pass 64 KiB between small entries.
        size_t disk_bytes, notes, chars;
    } cases[] = {
        {"entry data", 32 * 1024, 1, 300000},
        {"next entry", 64 * 1024, 40, 4000},
        {"finish", 32 * 1024, 1, 60000},
    };
    for (const auto& c : cases) {
        test::Library lib;
        for (size_t i = 0; i < c.notes; ++i) {
            // Adding to 100000000000 keeps the last group at 12 digits, so the ids keep the shape
            // of a UUID and differ.
            const std::string id = "0190a3b4-0000-7000-8000-" + std::to_string(100000000000 + i);
            lib.add_note(id, "Note " + std::to_string(i));
            set_document(lib, id,
                         R"([{"id":"p","text":")" + test::incompressible_text(c.chars) + R"("}])");
        }
        const fs::path disk = lib.dir / "disk";
        fs::create_directory(disk);
        // The library's data folder lies outside the small disk, so the space is shared by the old
        // target and the new archive alone.
        auto answer = test::on_small_file_system(disk, c.disk_bytes, [&] {
            auto db = store::open_library_database(lib.dir / "data");
            if (!db)
                return db.error().text;
            test::write_bytes(disk / "n.zip", "keep");
            auto r = export_notes_zip(**db, disk / "n.zip");
            // Error, target content and leftover file are joined into one string, so a single
            // comparison checks all three.
            return (r ? std::string("exported") : r.error()) + "; target " +
                   test::read_bytes(disk / "n.zip") +
                   (fs::exists(disk / "n.zip.tmp") ? "; temporary file left" : "");
        });
        if (!answer)
            GTEST_SKIP() << "no small file system can be made here";
        EXPECT_EQ(*answer, "No space left on device (os error 28); target keep") << c.where;
    }
}

TEST(NotesExport, OrderAndSelection) {
    test::Library lib;
    lib.add_note("0190a3b4-0000-7000-8000-0000000000a1", "Old");
    lib.add_note("0190a3b4-0000-7000-8000-0000000000a2", "Pinned");
    lib.add_note("0190a3b4-0000-7000-8000-0000000000a3", "New");
    lib.add_note("0190a3b4-0000-7000-8000-0000000000a4", "Trashed");
    lib.run("UPDATE notes SET pinned=1 WHERE title='Pinned'");
    lib.run("UPDATE notes SET updated_at=99 WHERE title='New'");
    lib.run("UPDATE notes SET deleted_at=3 WHERE title='Trashed'");
    auto target = lib.dir / "n.zip";
    auto n = export_notes_zip(*lib.db, target);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    auto entries = entries_of(target);
    ASSERT_EQ(entries.size(), 3u);
    // Pinned comes first although its time is 10 and New has 99: the pin outranks the time, which
    // sorts the rest. The trashed note is neither exported nor counted.
    EXPECT_EQ(entries[0].name, "notes/Pinned-0190a3b4.md");
    EXPECT_EQ(entries[1].name, "notes/New-0190a3b4.md");
    EXPECT_EQ(entries[2].name, "notes/Old-0190a3b4.md");
}

TEST(NotesExport, MissingTargetFolder) {
    test::Library lib;
    // The export does not create the target's parent folder; the system's answer is passed on.
    EXPECT_EQ(export_notes_zip(*lib.db, lib.dir / "none" / "n.zip").error(),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kesa::backup
