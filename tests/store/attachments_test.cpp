/*
 * Checks how voice memos attached to a note are stored, read back, deleted and named on disk. The
 * database tests share a fixture with one fresh note: a memo is inserted for it and then read
 * again through the note, so that the stored row and not just the insert's answer is compared.
 * Whether a memo's audio is available is looked up in the files directory when the note is read.
 * The last test needs no database and covers how any id is turned into a usable file name.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/attachments.hpp"
#include "store/note_list.hpp"
#include "store/notes.hpp"
#include "store_fixture.hpp"

using namespace kesa;
using namespace kesa::store;

namespace {

class AttachmentsDb : public kesa::test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        note = insert_new_note(*db, "Memo note", std::nullopt).value();
    }

    // The content does not matter, only that a file is there. The stream is a temporary, so the
    // file is written and closed when the statement ends.
    void write_audio(const std::string& relative) {
        std::ofstream(db->files_dir() / relative) << "RIFF";
    }

    // Reads the note from the database again on each call. The first value() unwraps the result
    // and the second the optional note; a failed read or a missing note throws and fails the test.
    Note get() { return read_note_detail(*db, note.id).value().value(); }

    Note note;
};

}  // namespace

TEST_F(AttachmentsDb, InsertAnswersAReadyMemo) {
    write_audio("audio/m1.wav");
    auto memo = insert_audio_attachment(*db, note.id, "audio/m1.wav", "block-1", 1200, "[0.1,0.5]",
                                        std::string(64, 'a'));
    ASSERT_TRUE(memo) << memo.error().text;
    EXPECT_EQ(memo->id.size(), 36u);
    EXPECT_EQ(memo->state, "ready");
    EXPECT_EQ(memo->revision, 1);
    EXPECT_FALSE(memo->deleted_at);
    EXPECT_FALSE(memo->transcript);
    EXPECT_TRUE(memo->audio_available);
    // Compared as whole text, which fixes the order of the keys and that empty optionals are
    // written as null.
    EXPECT_EQ(to_json_text(audio_attachment_to_json(*memo)),
              R"({"id":")" + memo->id + R"(","noteId":")" + note.id +
                  R"(","audioPath":"audio/m1.wav","afterBlockId":"block-1","durationMs":1200,)"
                  R"("waveform":"[0.1,0.5]","state":"ready","revision":1,"updatedAt":)" +
                  std::to_string(memo->updated_at) +
                  R"(,"deletedAt":null,"transcript":null,"audioSha256":")" + std::string(64, 'a') +
                  R"(","audioAvailable":true})");
    auto read = get();
    ASSERT_EQ(read.attachments.size(), 1u);
    EXPECT_EQ(read.attachments[0], *memo);
    // The note itself is untouched.
    EXPECT_EQ(read.revision, note.revision);
}

TEST_F(AttachmentsDb, AvailabilityFollowsTheFile) {
    write_audio("audio/present.wav");
    // A directory with the name of an audio file: a path that merely exists is not enough.
    std::filesystem::create_directories(db->files_dir() / "audio" / "folder.wav");
    // This file does exist, so the cases that point to it are unavailable because of where it
    // lies, not because it is missing.
    std::ofstream(dir.path() / "outside.wav") << "x";
    struct Case {
        std::string path;
        bool available;
    };
    const std::vector<Case> cases = {
        {"audio/present.wav", true},
        {"audio/missing.wav", false},
        {"audio/folder.wav", false},
        {"../outside.wav", false},
        {(dir.path() / "outside.wav").string(), false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto memo =
            insert_audio_attachment(*db, note.id, c.path, std::nullopt, 1, "[]", std::nullopt);
        ASSERT_TRUE(memo);
        EXPECT_TRUE(memo->audio_available);  // the insert's answer needs no lookup
    }
    auto read = get();
    ASSERT_EQ(read.attachments.size(), cases.size());
    for (const auto& c : cases) {
        // The rows come back in id order, not in the order inserted, so each case is found by its
        // path.
        auto it = std::find_if(read.attachments.begin(), read.attachments.end(),
                               [&](const auto& a) { return a.audio_path == c.path; });
        ASSERT_NE(it, read.attachments.end());
        EXPECT_EQ(it->audio_available, c.available) << c.path;
        EXPECT_EQ(it->after_block_id, std::nullopt);
    }
    EXPECT_TRUE(std::is_sorted(read.attachments.begin(), read.attachments.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
}

TEST_F(AttachmentsDb, DeleteHidesTheMemo) {
    auto keep =
        insert_audio_attachment(*db, note.id, "audio/k.wav", std::nullopt, 1, "[]", "h").value();
    auto memo =
        insert_audio_attachment(*db, note.id, "audio/d.wav", std::nullopt, 1, "[]", "h").value();
    // The insert takes no transcript, so it is written straight into the table. That leaves the
    // search row as it was until the next call refreshes it.
    sql("UPDATE audio_attachments SET transcript='walrus' WHERE id='" + memo.id + "'");
    ASSERT_TRUE(set_note_deleted(*db, note.id, false));  // refreshes the search row
    // Taken after the refresh, so that the comparison of revision and time below sees only what
    // the deletes do to the note: nothing.
    auto before = get();
    EXPECT_EQ(select_note_list(*db, std::nullopt, "walrus", false).value().size(), 1u);

    ASSERT_TRUE(delete_attachment(*db, memo.id));
    // Deleting again succeeds and still counts as a change: the revision goes from 1 at the insert
    // to 2 and then 3.
    ASSERT_TRUE(delete_attachment(*db, memo.id));
    EXPECT_EQ(scalar("SELECT revision FROM audio_attachments WHERE id='" + memo.id + "'"), "3");
    auto after = get();
    ASSERT_EQ(after.attachments.size(), 1u);
    EXPECT_EQ(after.attachments[0].id, keep.id);
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_TRUE(select_note_list(*db, std::nullopt, "walrus", false).value().empty());
    EXPECT_EQ(select_note_list(*db, std::nullopt, std::nullopt, false).value()[0].audio_count, 1);

    // An unknown id is not an error either; it marks no row, so the count stays at 1.
    EXPECT_TRUE(delete_attachment(*db, "no-such-memo"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audio_attachments WHERE deleted_at IS NOT NULL"), 1);
}

TEST_F(AttachmentsDb, InsertForUnknownNoteFails) {
    // The note id is not checked beforehand in any friendlier way: the caller gets SQLite's own
    // foreign key message.
    auto memo = insert_audio_attachment(*db, "missing", "audio/x.wav", std::nullopt, 1, "[]", "h");
    ASSERT_FALSE(memo);
    EXPECT_EQ(memo.error().text, "FOREIGN KEY constraint failed");
}

// An id is kept as it is unless it holds a separator, a colon, a control character or two dots in
// a row, ends in a dot, starts with "%" or is empty. Otherwise the name starts with "%" and such
// bytes follow as %XX: "a..b" becomes "%a%2E%2Eb". A plain name never starts with "%", so "%2E"
// has to become "%%252E" to stay apart from an escaped name.
TEST(AudioFileNames, PlainIdsKeepTheirNameOthersAreEscaped) {
    const struct {
        std::string id, stem;
    } cases[] = {
        {"0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b", "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b"},
        {"m_1", "m_1"},
        {"a.b", "a.b"},
        {".hidden", ".hidden"},
        {"50%", "50%"},
        {"Заметка", "Заметка"},
        {std::string(246, 'p'), std::string(246, 'p')},
        {".", "%%2E"},
        {"..", "%%2E%2E"},
        {"a..b", "%a%2E%2Eb"},
        {"ends.", "%ends%2E"},
        {"x/y", "%x%2Fy"},
        {"m/1", "%m%2F1"},
        {"x:y", "%x%3Ay"},
        {"x\\y", "%x%5Cy"},
        {"m\x01", "%m%01"},
        {"m\x7f", "%m%7F"},
        {std::string("nul\0x", 5), "%nul%00x"},
        {"", "%"},
        {"%", "%%25"},
        {"%2E", "%%252E"},
        {"Заметка..1", "%Заметка%2E%2E1"},
        {"\xff.", "%%FF%2E"},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_file_stem(c.id), c.stem) << c.id;
    EXPECT_EQ(audio_file_path("x/y", "wav"), "audio/%x%2Fy.wav");

    // Too long for a file name, plainly or escaped: "%." and the SHA-256 of the id.
    for (const std::string& id : {std::string(247, 'q'), std::string(200, '.')}) {
        const std::string stem = audio_file_stem(id);
        EXPECT_EQ(stem.size(), 66u);
        EXPECT_TRUE(stem.starts_with("%.")) << stem;
        EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", 2), std::string::npos) << stem;
    }
    // The hash covers the whole id, so long ids that differ only in their last character still get
    // different names.
    EXPECT_NE(audio_file_stem(std::string(247, 'q')), audio_file_stem(std::string(248, 'q')));
}
