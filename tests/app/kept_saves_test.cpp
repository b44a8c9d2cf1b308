// The saves kept when the program last ended before the library could take them are stored at
// the next start through save_note's merge, against the version each grew from: a change made
// meanwhile elsewhere stays, a field changed on both sides makes a conflict copy and says so,
// and the file goes once they are in. A file that cannot be read or holds anything but saves of
// the library's notes stores nothing and is left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "app/fakes.hpp"
#include "app/kept_saves.hpp"
#include "store/note_document.hpp"
#include "store/notes.hpp"
#include "store/schema.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace kesa::test {
namespace {

namespace fs = std::filesystem;

store::NoteDocument one_block(const std::string& text) {
    store::NoteDocument doc;
    doc.blocks.resize(1);
    doc.blocks[0].id = "b1";
    doc.blocks[0].text = text;
    return doc;
}

Json document_json(const store::NoteDocument& doc) {
    return *parse_json(store::serialize_note_document(doc));
}

// One save_note as the page hands it over, built on `base_title` and the base document.
Json kept_save(const std::string& id, const std::string& title, const std::string& text,
               const std::string& base_title, const std::string& base_text) {
    return Json{{"id", id},
                {"title", title},
                {"folderId", nullptr},
                {"pinned", false},
                {"document", document_json(one_block(text))},
                {"baseDocument", document_json(one_block(base_text))},
                {"baseTitle", base_title},
                {"baseFolderId", nullptr},
                {"basePinned", false}};
}

class KeptSaves : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = store::open_library_database(data);
        ASSERT_TRUE(db) << db.error().text;
        auto note = store::insert_new_note(**db, "K", std::nullopt);
        ASSERT_TRUE(note) << note.error().text;
        id = note->id;
        auto saved = store::write_note(**db, id, "K", std::nullopt, false, one_block("one"));
        ASSERT_TRUE(saved) << saved.error().text;
    }

    // A change made after the kept save's base was taken, as a pull or another save would.
    void changed_meanwhile(const std::string& title, const std::string& text) {
        auto db = store::open_library_database(data);
        ASSERT_TRUE(db) << db.error().text;
        ASSERT_TRUE(store::write_note(**db, id, title, std::nullopt, false, one_block(text)));
    }

    void write_kept(const std::string& bytes) {
        ASSERT_TRUE(replace_file(data / app::kKeptSavesFileName, bytes));
    }
    std::string kept_file(Json saves) {
        return to_json_text(Json{{"version", 1}, {"saves", std::move(saves)}});
    }

    // Starts the program's core on the folder and ends it again.
    app::KeptSavesOutcome start() {
        app::SetupOptions options;
        options.data_dir = data;
        options.audio_host = std::make_shared<NoAudioHost>();
        options.start_loops = false;
        ::testing::internal::CaptureStderr();
        auto started = app::build_app_state(std::move(options));
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(started) << started.error().text;
        return started ? started->kept : app::KeptSavesOutcome{};
    }

    // Every note as "title|text|revision", in the order they were made.
    std::vector<std::string> notes() {
        auto db = store::open_library_database(data);
        EXPECT_TRUE(db);
        std::vector<std::string> out;
        auto guard = (*db)->lock();
        auto stmt = guard->prepare(
            "SELECT n.title, t.body, n.revision FROM notes n JOIN note_text t ON t.note_id=n.id "
            "ORDER BY n.rowid");
        while (stmt && *stmt->step())
            out.push_back(stmt->text(0) + "|" + stmt->text(1) + "|" + stmt->text(2));
        return out;
    }

    TempDir dir;
    fs::path data = dir.path() / "data";
    std::string id;
    std::string err;
};

TEST_F(KeptSaves, AreMergedAgainstWhatTheyGrewFromAndTheFileGoes) {
    // The user typed a word into the title; meanwhile the block changed elsewhere.
    write_kept(kept_file(Json::array({kept_save(id, "K alpha", "one", "K", "one")})));
    changed_meanwhile("K", "one from the phone");
    auto kept = start();
    EXPECT_EQ(kept.stored, 1u);
    EXPECT_EQ(kept.error, std::nullopt) << err;
    EXPECT_TRUE(kept.copied.empty());
    EXPECT_EQ(notes(), std::vector<std::string>{"K alpha|one from the phone|4"});
    EXPECT_FALSE(fs::exists(data / app::kKeptSavesFileName));
    EXPECT_EQ(err, "");
}

TEST_F(KeptSaves, AFieldChangedOnBothSidesMakesACopyAndSaysSo) {
    write_kept(kept_file(Json::array({kept_save(id, "K alpha", "one", "K", "one")})));
    changed_meanwhile("K phone", "one");
    auto kept = start();
    EXPECT_EQ(kept.stored, 1u);
    EXPECT_EQ(kept.copied, std::vector<std::string>{"K alpha"});
    auto all = notes();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "K alpha|one|4");
    EXPECT_TRUE(all[1].starts_with("K phone")) << all[1];
    EXPECT_FALSE(fs::exists(data / app::kKeptSavesFileName));
}

TEST_F(KeptSaves, AFileThatIsNoKeptSavesOfTheLibraryStoresNothing) {
    const Json good = kept_save(id, "K alpha", "one", "K", "one");
    Json no_blocks = good;
    no_blocks["document"]["blocks"] = Json::array();
    Json no_title = good;
    no_title.erase("title");
    struct Case {
        const char* name;
        std::string bytes;  // empty: made by `make`
        std::string error_start;
        void (*make)(const fs::path& file) = nullptr;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"version\":1,\"saves\":[", "it is not valid JSON: "},
        {"another version", kept_file(Json::array()).replace(11, 1, "2"),
         "it is not a file of kept saves of this version"},
        {"a save that is no object", kept_file(Json::array({good, 7})), "save 2: not an object"},
        {"a note that is not there",
         kept_file(Json::array({good, kept_save("no-such-note", "x", "x", "x", "x")})),
         "save 2: Note not found"},
        {"a document without blocks", kept_file(Json::array({good, no_blocks})),
         "save 2: Invalid note blocks"},
        {"a save without its title", kept_file(Json::array({no_title})),
         "save 1: invalid args `title` for command `save_note`: command save_note missing "
         "required key title"},
        {"a link", "", "it is a symbolic link",
         [](const fs::path& file) {
             ASSERT_TRUE(replace_file(file.parent_path() / "elsewhere.json", "{}"));
             fs::create_symlink(file.parent_path() / "elsewhere.json", file);
         }},
        {"a FIFO", "", "it is not a regular file",
         [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    const auto before = notes();
    const fs::path file = data / app::kKeptSavesFileName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(file, ec);
        if (c.make)
            c.make(file);
        else
            write_kept(c.bytes);
        auto kept = start();
        ASSERT_TRUE(kept.error.has_value());
        EXPECT_TRUE(kept.error->starts_with(c.error_start)) << *kept.error;
        EXPECT_EQ(kept.stored, 0u);
        EXPECT_TRUE(kept.left.empty());
        EXPECT_EQ(notes(), before);
        if (!c.make) {
            EXPECT_EQ(read_file(file).value_or("<gone>"), c.bytes);
        } else {
            EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
        }
        EXPECT_EQ(err, "Kesa warning: the unsaved changes kept in " + file.string() +
                           " were not stored: " + *kept.error + "\n");
    }
}

}  // namespace
}  // namespace kesa::test
