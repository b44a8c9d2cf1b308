/*
 * Exercises the store's note operations against the fixture's database: creating, saving, merging,
 * trashing, restoring, batch actions and the JSON form. Rows come from the fixture helpers or,
 * where the store offers no way to a state, from raw SQL. A test then calls the operation and
 * checks both its answer and what a fresh read or search finds. The revision ties the tests
 * together: a new note starts at 1 and the expected numbers count the writes that took effect.
 * After a refused write the whole note is compared with the copy read before it, so a half-done
 * change would show in whichever field it touched.
 */
#include <string>
#include <vector>

#include "store/folders.hpp"
#include "store/note_list.hpp"
#include "store/notes.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
#include "store_fixture.hpp"
#include "support/after_commit.hpp"

using namespace kesa;
using namespace kesa::store;

namespace {

// Takes a string rather than a char because the tests repeat Cyrillic letters, which are two bytes
// each in UTF-8. repeat("ж", 240) is 240 characters but 480 bytes, so a limit that counted bytes
// would give a different result.
std::string repeat(std::string_view unit, size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Block ids come from the position alone, so documents built from different texts share b0, b1 and
// so on. The merge test depends on this: "alpha" and "alpha!" at index 0 are one block whose text
// changed, not two blocks. No texts give a document without blocks.
NoteDocument doc_of_texts(const std::vector<std::string>& texts) {
    NoteDocument doc;
    for (size_t i = 0; i < texts.size(); ++i) {
        TextBlock b;
        b.id = "b" + std::to_string(i);
        b.text = texts[i];
        doc.blocks.push_back(std::move(b));
    }
    return doc;
}

// The helpers return values, and ASSERT macros work only in functions returning void. They
// therefore report a failure with EXPECT and hand back an empty note, list or id, and the test
// goes on with that.
class NotesDb : public kesa::test::StoreTest {
  protected:
    // The streamed error is evaluated only when the expectation fails, so error() is not read from
    // a successful result.
    Note create(std::string_view title = "Note", std::optional<std::string> folder = std::nullopt) {
        auto note = insert_new_note(*db, title, folder);
        EXPECT_TRUE(note) << note.error().text;
        return note.value_or(Note{});
    }

    // The result has two layers: the outer one fails on a database error, the inner optional is
    // empty for an unknown id. Both count as failures here, so tests about unknown ids call
    // read_note_detail themselves.
    Note get(const std::string& id) {
        auto note = read_note_detail(*db, id);
        EXPECT_TRUE(note && note->has_value()) << id;
        return note && *note ? **note : Note{};
    }

    // Keeps the order and any repeats of the list, so comparing with a vector also catches a note
    // found twice.
    std::vector<std::string> search(const std::string& query, bool trash = false) {
        auto list = select_note_list(*db, std::nullopt, query, trash);
        EXPECT_TRUE(list) << list.error().text;
        std::vector<std::string> ids;
        for (const auto& item : list.value_or(std::vector<NoteListItem>{})) ids.push_back(item.id);
        return ids;
    }

    std::string folder(const std::string& name) {
        auto f = create_folder(*db, name);
        EXPECT_TRUE(f);
        return f ? f->id : "";
    }
};

}  // namespace

// A new note is not without blocks: it starts with one empty paragraph, since a document with no
// blocks would be refused when saved.
TEST_F(NotesDb, CreateAnswersAnEmptyNote) {
    auto note = create("Shopping list");
    EXPECT_EQ(note.id.size(), 36u);
    EXPECT_EQ(note.revision, 1);
    EXPECT_EQ(note.kind, "NOTE");
    EXPECT_EQ(note.body, "");
    EXPECT_EQ(note.waveform, "[]");
    EXPECT_FALSE(note.pinned);
    EXPECT_FALSE(note.deleted_at);
    EXPECT_FALSE(note.edited_transcript);
    EXPECT_TRUE(note.attachments.empty());
    ASSERT_EQ(note.document.blocks.size(), 1u);
    const auto& block = note.document.blocks[0];
    EXPECT_EQ(block.id.size(), 36u);
    EXPECT_NE(block.id, note.id);
    // The expected block borrows the real id, so this line compares only the other fields; the id
    // was checked just above.
    EXPECT_EQ(block, (TextBlock{block.id, "", false, false, false, false, "paragraph"}));
    // Creation also fills the search index, and "shop" finding "Shopping list" shows that the
    // match ignores case and accepts the start of a word.
    EXPECT_EQ(search("shop"), std::vector<std::string>{note.id});
}

// A title that is too long is shortened, not refused, on both paths that set it. The second note
// starts with a short title, so the cut seen there must come from write_note.
TEST_F(NotesDb, TitlesAreCutTo240Characters) {
    const std::string long_title = repeat("ж", 300);
    const std::string cut = repeat("ж", 240);
    EXPECT_EQ(create(long_title).title, cut);
    auto note = create();
    auto saved = write_note(*db, note.id, long_title, std::nullopt, false, doc_of_texts({"x"}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->title, cut);
}

// Each limit is tried at its last accepted value and one past it: 1 to 1000 blocks, and up to
// 50000 characters in the joined body.
TEST_F(NotesDb, SaveLimits) {
    struct Case {
        std::string name;
        NoteDocument document;
        std::string error;  // empty: saved
    };
    // One letter per block keeps the body at 1000 + 999 line feeds = 1999 characters, far from the
    // body limit, so only the block count can decide.
    std::vector<std::string> thousand(1000, "я");
    std::vector<std::string> thousand_one(1001, "я");
    // Two blocks joined by one line feed: the line feed counts as a character.
    std::vector<std::string> body_50000 = {repeat("ж", 25000), repeat("ё", 24999)};
    // 25000 + 1 + 25000 = 50001: the letters alone would just fit, and the line feed makes it one
    // too many.
    std::vector<std::string> body_50001 = {repeat("ж", 25000), repeat("ё", 25000)};
    const std::vector<Case> cases = {
        {"1000 blocks", doc_of_texts(thousand), ""},
        {"1001 blocks", doc_of_texts(thousand_one), "Invalid note blocks"},
        {"no blocks", NoteDocument{}, "Invalid note blocks"},
        {"50000 characters", doc_of_texts(body_50000), ""},
        {"50001 characters", doc_of_texts(body_50001), "Note body exceeds limit"},
        {"50000 in one block", doc_of_texts({repeat("щ", 50000)}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new note for each case keeps the expected revision at 2 and stops one case's save from
        // hiding another's.
        auto note = create();
        auto saved = write_note(*db, note.id, "T", std::nullopt, true, c.document);
        if (c.error.empty()) {
            ASSERT_TRUE(saved) << saved.error().text;
            EXPECT_EQ(saved->document, c.document);
            EXPECT_EQ(saved->body, join_block_texts(c.document.blocks));
            EXPECT_EQ(saved->revision, 2);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().text, c.error);
            // A refusal must leave the stored note equal in each compared field, revision
            // included.
            EXPECT_EQ(get(note.id), note);
        }
    }
}

// A note of kind COMMAND can be read by its id but not saved through write_note, which gives the
// same answer as for an id that does not exist.
TEST_F(NotesDb, SaveRefusesNotesOfOtherKindsAndUnknownIds) {
    sql("INSERT INTO notes(id,title,updated_at,kind) VALUES('cmd','Command note',1,'COMMAND')");
    for (std::string id : {"cmd", "missing"}) {
        auto saved = write_note(*db, id, "T", std::nullopt, false, doc_of_texts({"x"}));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text, "Note not found");
    }
    auto hidden = read_note_detail(*db, "cmd");
    ASSERT_TRUE(hidden && *hidden);
    EXPECT_EQ((*hidden)->kind, "COMMAND");
    // The row was inserted without text or document. The reader still supplies a block, with an id
    // made from the note's own: "body-" + "cmd".
    EXPECT_EQ((*hidden)->document.blocks[0].id, "body-cmd");
    // Reading an unknown id succeeds with an empty optional; value() would throw if it were a
    // database error instead.
    EXPECT_EQ(read_note_detail(*db, "missing").value(), std::nullopt);
}

// Neither save passes a base, so the second replaces the first whole, with no merge: revision 1 at
// creation, 2 after "One", 3 after "Two".
TEST_F(NotesDb, SavesRaiseRevisionAndLastWins) {
    auto note = create();
    auto f = folder("Work");
    ASSERT_TRUE(write_note(*db, note.id, "One", std::nullopt, false, doc_of_texts({"first"})));
    auto second = write_note(*db, note.id, "Two", f, true, doc_of_texts({"second", "line"}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->revision, 3);
    EXPECT_EQ(second->title, "Two");
    EXPECT_EQ(second->folder_id, f);
    EXPECT_TRUE(second->pinned);
    EXPECT_EQ(second->body, "second\nline");
    EXPECT_GE(second->updated_at, note.updated_at);
    // The index follows the save: words of the replaced text are gone and those of the new one are
    // found.
    EXPECT_TRUE(search("first").empty());
    EXPECT_EQ(search("LINE"), std::vector<std::string>{note.id});
}

TEST_F(NotesDb, ASaveCarryingItsBaseMergesOnlyWhenTheStoredDocumentMovedOn) {
    auto note = create("Plan");
    // The title of a conflict copy depends on the interface language, so it is fixed here for the
    // "(conflict)" expected below.
    auto settings = default_local_settings();
    settings.ui_language = "en";
    ASSERT_TRUE(save_local_settings(*db, settings));
    const NoteDocument start = doc_of_texts({"alpha", "beta"});
    ASSERT_TRUE(write_note(*db, note.id, "Plan", std::nullopt, false, start));

    // Built on what is stored: written as sent, whatever it removed.
    auto plain = write_note(*db, note.id, "Plan", std::nullopt, false, doc_of_texts({"alpha!"}),
                            {.document = start});
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->body, "alpha!");

    // Another writer changes the second block; a save built on the older document keeps it.
    const NoteDocument before = plain->document;
    // Without a base this write goes in as sent, which lets it play the other writer.
    ASSERT_TRUE(
        write_note(*db, note.id, "Plan", std::nullopt, false, doc_of_texts({"alpha!", "other"})));
    // Compared with the base, b0 was changed only by this save ("alpha!" to "alpha!?") and b1 was
    // added only by the other writer. The sent document lacks b1, but so did its base, so that is
    // not a removal and "other" stays.
    auto merged = write_note(*db, note.id, "Plan", std::nullopt, false, doc_of_texts({"alpha!?"}),
                             {.document = before});
    ASSERT_TRUE(merged) << merged.error().text;
    EXPECT_EQ(merged->body, "alpha!?\nother");
    // Changes to different blocks merge without leaving a conflict copy.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);

    // Both changed the first block: the save's text stays, the stored note becomes a copy in the
    // interface's language.
    ASSERT_TRUE(
        write_note(*db, note.id, "Plan", std::nullopt, false, doc_of_texts({"theirs", "other"})));
    // Here b0 was "alpha!?" in the base, is "theirs" in the store and "ours" in the save, so no
    // single text holds both changes. b1 is the same in all three.
    auto conflict = write_note(*db, note.id, "Mine", std::nullopt, false,
                               doc_of_texts({"ours", "other"}), {.document = merged->document});
    ASSERT_TRUE(conflict) << conflict.error().text;
    EXPECT_EQ(conflict->body, "ours\nother");
    EXPECT_EQ(conflict->title, "Mine");
    // Leaving out the saved note's id finds the copy. It carries the stored title "Plan" rather
    // than the sent "Mine", and revision 1 because it is a new note.
    EXPECT_EQ(scalar("SELECT title||'|'||revision||'|'||t.body FROM notes n JOIN note_text t ON "
                     "t.note_id=n.id WHERE n.id!='" +
                     note.id + "'"),
              "Plan (conflict)|1|theirs\nother");
    // One result means that the copy is indexed and that the saved note no longer answers to the
    // text it replaced.
    EXPECT_EQ(search("theirs").size(), 1u);

    // A base outside the block limits is only a reference: the document within them is stored.
    for (const NoteDocument& base :
         {NoteDocument{}, doc_of_texts(std::vector<std::string>(1001, "x"))}) {
        // Sent as the document itself, either of these would be refused with "Invalid note
        // blocks", as SaveLimits shows.
        auto saved = write_note(*db, note.id, "T", std::nullopt, false, doc_of_texts({"x"}),
                                {.document = base});
        ASSERT_TRUE(saved) << saved.error().text;
        EXPECT_EQ(saved->document.blocks.front().text, "x");
    }
}

// Another writer (a pull) commits right after the save: the answer is still the version the
// save stored, which the editor goes on from, and the other write lands after it.
TEST_F(NotesDb, ASavesAnswerIsTheVersionItStoredWhenAnotherWriteCommitsRightAfter) {
    auto note = create("Plan");
    // A second handle on the same folder acts as the other writer, with a lock and a transaction
    // of its own.
    auto other = open_library_database(dir.path());
    ASSERT_TRUE(other) << other.error().text;
    // Starts as a failure, so a callback that did not run cannot pass for a successful pull.
    DbResult<void> pulled = db_failure("not run");
    {
        kesa::test::AfterNextCommit after(*db, [&] {
            // Each step runs only if the one before it succeeded. Leaving early destroys the
            // transaction uncommitted, which rolls it back, and the error stays in pulled for the
            // check after the save.
            auto guard = (*other)->lock();
            auto tx = Transaction::begin(guard.conn());
            pulled = tx ? guard->run(
                              "UPDATE notes SET title='Pulled', revision=revision+1 "
                              "WHERE id=?1",
                              note.id)
                        : std::unexpected(tx.error());
            // Clearing document_json along with the body makes the next read build the document
            // from the new body instead of the saved blocks.
            if (pulled)
                pulled = guard->run(
                    "UPDATE note_text SET body='pulled', document_json=NULL "
                    "WHERE note_id=?1",
                    note.id);
            if (pulled)
                pulled = tx->commit();
        });
        auto saved = write_note(*db, note.id, "Mine", std::nullopt, false, doc_of_texts({"mine"}));
        ASSERT_TRUE(saved) << saved.error().text;
        // If the hook had not fired, the checks on the answer would pass without the interleaving
        // they are meant for.
        ASSERT_TRUE(after.ran());
        ASSERT_TRUE(pulled) << pulled.error().text;
        EXPECT_EQ(saved->title, "Mine");
        EXPECT_EQ(saved->body, "mine");
        EXPECT_EQ(saved->document, doc_of_texts({"mine"}));
        EXPECT_EQ(saved->revision, note.revision + 1);
    }
    const Note now = get(note.id);
    EXPECT_EQ(now.title, "Pulled");
    // One step for the save and one for the pull: 1 + 2 = 3. A pull landing before the save could
    // not leave "Pulled" as the title.
    EXPECT_EQ(now.revision, note.revision + 2);
}

// A save replaces the document but leaves alone what it has no argument for: the transcript, the
// waveform and the trash mark. Saving a trashed note does not bring it back.
TEST_F(NotesDb, SaveKeepsTranscriptsAndTrashState) {
    auto note = create();
    ASSERT_TRUE(set_note_deleted(*db, note.id, true));
    sql("UPDATE note_text SET original_transcript='spoken', waveform='[1,2]' WHERE note_id='" +
        note.id + "'");
    // Read again because the first copy predates the trashing, and the time of deletion is chosen
    // by the store.
    auto trashed = get(note.id);
    auto saved = write_note(*db, note.id, "T", std::nullopt, false, doc_of_texts({"x"}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->deleted_at, trashed.deleted_at);
    EXPECT_EQ(saved->original_transcript, "spoken");
    EXPECT_EQ(saved->waveform, "[1,2]");
}

// The database's foreign key refuses the folder id, and the title, text and revision sent along
// with it must be undone too.
TEST_F(NotesDb, SaveWithUnknownFolderFailsAndChangesNothing) {
    auto note = create();
    auto saved = write_note(*db, note.id, "T", "nope", false, doc_of_texts({"x"}));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "FOREIGN KEY constraint failed");
    EXPECT_EQ(get(note.id), note);
}

TEST_F(NotesDb, TrashAndRestore) {
    auto note = create("Trashable");
    ASSERT_TRUE(set_note_deleted(*db, note.id, true));
    auto first = get(note.id);
    ASSERT_TRUE(first.deleted_at);
    EXPECT_EQ(first.revision, 2);
    // Trashing a note already in the trash still counts as a change: the revision goes up again
    // and the deletion time is renewed. The comparison allows equality because both calls can fall
    // on the same clock value.
    ASSERT_TRUE(set_note_deleted(*db, note.id, true));
    auto again = get(note.id);
    EXPECT_GE(*again.deleted_at, *first.deleted_at);
    EXPECT_EQ(again.revision, 3);
    // The flag selects one side or the other: a trash search leaves out live notes, and a normal
    // one leaves out trashed notes.
    EXPECT_EQ(search("trash", true), std::vector<std::string>{note.id});
    EXPECT_TRUE(search("trash").empty());

    ASSERT_TRUE(set_note_deleted(*db, note.id, false));
    auto restored = get(note.id);
    EXPECT_FALSE(restored.deleted_at);
    EXPECT_EQ(restored.revision, 4);
    EXPECT_EQ(search("trash"), std::vector<std::string>{note.id});

    // An unknown id is not an error here; the count shows that no row was made for it either.
    EXPECT_TRUE(set_note_deleted(*db, "missing", true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
}

TEST_F(NotesDb, RestoreDetachesFromDeletedFolder) {
    auto f = folder("Old");
    auto note = create("In folder", f);
    ASSERT_TRUE(set_note_deleted(*db, note.id, true));
    ASSERT_TRUE(delete_folder(*db, f));
    EXPECT_EQ(get(note.id).folder_id, f);  // trashed notes keep it until restored
    ASSERT_TRUE(set_note_deleted(*db, note.id, false));
    auto restored = get(note.id);
    EXPECT_EQ(restored.folder_id, std::nullopt);
    EXPECT_EQ(restored.revision, 3);  // trash +1, restore +1: the detach adds nothing more
}

// A detach that no restore accompanies must still raise the revision, or sync never sends it.
TEST_F(NotesDb, DetachWithoutRestoreStillRaisesRevision) {
    auto f = folder("Gone");
    auto note = create("Active", f);
    // Raw SQL marks the folder deleted while a live note still points at it, the state this test
    // needs.
    sql("UPDATE folders SET deleted_at=1 WHERE id='" + f + "'");
    sql("INSERT INTO notes(id,title,folder_id,updated_at,kind) VALUES('cmd','C','" + f +
        "',1,'COMMAND')");

    // The note is not in the trash, so nothing is restored and the count is 0, yet the same call
    // clears its folder and takes the revision from 1 to 2.
    auto restored = apply_batch_note_action(*db, {note.id}, "RESTORE", std::nullopt);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, 0);
    auto after = get(note.id);
    EXPECT_EQ(after.folder_id, std::nullopt);
    EXPECT_EQ(after.revision, 2);
    EXPECT_GT(after.updated_at, 0);

    // The same holds for the single-note call and for another kind. The row was inserted with
    // updated_at 1, so a greater value proves that the detach stamped it.
    ASSERT_TRUE(set_note_deleted(*db, "cmd", false));
    auto hidden = get("cmd");
    EXPECT_EQ(hidden.folder_id, std::nullopt);
    EXPECT_EQ(hidden.revision, 2);
    EXPECT_GT(hidden.updated_at, 1);
}

TEST_F(NotesDb, BatchActions) {
    auto live = folder("Live");
    auto dead = folder("Dead");
    // The row stays, so the foreign key still accepts this id and only the deletion mark sets it
    // apart from the live folder.
    sql("UPDATE folders SET deleted_at=1 WHERE id='" + dead + "'");
    struct Case {
        std::string name;
        std::string action;
        std::vector<int> ids;  // indexes into the three notes; 2 is in the trash
        std::optional<std::string> folder;
        int64_t count;
        std::vector<int64_t> revisions;  // of the three notes afterwards
    };
    // Before each action the revisions are 1, 1, 2, as trashing the third note cost it one. PIN on
    // all three counts 2 and skips the trashed note, giving 2, 2, 2. An id given twice is applied
    // and counted twice, so the first note reaches 3. RESTORE touches only the trashed note: 2
    // becomes 3.
    const std::vector<Case> cases = {
        {"pin", "PIN", {0, 1, 2}, std::nullopt, 2, {2, 2, 2}},
        {"pin twice", "PIN", {0, 0}, std::nullopt, 2, {3, 1, 2}},
        {"unpin", "UNPIN", {1}, std::nullopt, 1, {1, 2, 2}},
        {"move out", "MOVE", {0, 2}, std::nullopt, 1, {2, 1, 2}},
        {"move in", "MOVE", {0, 1}, live, 2, {2, 2, 2}},
        {"move into deleted folder", "MOVE", {0}, dead, 1, {2, 1, 2}},
        {"trash", "TRASH", {0, 1, 2}, std::nullopt, 2, {2, 2, 2}},
        {"delete is trash", "DELETE", {0}, std::nullopt, 1, {2, 1, 2}},
        {"restore", "RESTORE", {0, 2}, std::nullopt, 1, {1, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM notes");
        std::vector<std::string> ids = {create("a").id, create("b").id, create("c").id};
        ASSERT_TRUE(set_note_deleted(*db, ids[2], true));
        std::vector<std::string> chosen;
        for (int i : c.ids) chosen.push_back(ids[static_cast<size_t>(i)]);
        auto n = apply_batch_note_action(*db, chosen, c.action, c.folder);
        ASSERT_TRUE(n) << n.error().text;
        EXPECT_EQ(*n, c.count);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(get(ids[i]).revision, c.revisions[i]) << i;
    }
}

// Action names are matched exactly, so "pin" and "Trash" are as unknown as "ARCHIVE".
TEST_F(NotesDb, BatchRefusals) {
    auto a = create("a");
    auto b = create("b");
    for (std::string action : {"pin", "Trash", "ARCHIVE", ""}) {
        auto n = apply_batch_note_action(*db, {a.id}, action, std::nullopt);
        ASSERT_FALSE(n) << action;
        EXPECT_EQ(n.error().text, "Unsupported batch action");
        // With no ids the answer is 0 even for an unknown action, so an empty selection is not an
        // error.
        auto empty = apply_batch_note_action(*db, {}, action, std::nullopt);
        ASSERT_TRUE(empty);
        EXPECT_EQ(*empty, 0);
    }
    auto moved = apply_batch_note_action(*db, {a.id, b.id}, "MOVE", "nope");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text, "FOREIGN KEY constraint failed");

    // A failure on the second note undoes the first one's change.
    sql("CREATE TRIGGER refuse_b BEFORE UPDATE ON notes WHEN NEW.id='" + b.id +
        "' BEGIN SELECT RAISE(ABORT,'refused'); END");
    auto pinned = apply_batch_note_action(*db, {a.id, b.id}, "PIN", std::nullopt);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().text, "refused");
    EXPECT_EQ(get(a.id), a);
    EXPECT_EQ(get(b.id), b);
    EXPECT_EQ(search("a"), std::vector<std::string>{a.id});
}

TEST_F(NotesDb, NoteJsonForm) {
    // The title holds the byte 0xff, which is not valid UTF-8. No document_json is given, so the
    // block in the output is built from the body and gets the id "body-n"; the attachment fields
    // not set here come out with their defaults.
    sql("INSERT INTO notes(id,title,updated_at,revision,pinned,duration_ms,linked_date) "
        "VALUES('n','Bad \xff title',7,4,1,1500,'2024-05-01');"
        "INSERT INTO note_text(note_id,body,waveform,edited_transcript) "
        "VALUES('n','one\ntwo','[0.5]','said');"
        "INSERT INTO audio_attachments(id,note_id,audio_path,updated_at) "
        "VALUES('a1','n','audio/a1.wav',8)");
    auto json = to_json_text(note_to_json(get("n")));
    // Comparing the whole text fixes the order of the keys as well as the values. Inside the raw
    // strings \n is a backslash and a letter, that is, the JSON escape for the line feed in the
    // body.
    EXPECT_EQ(json,
              R"({"id":"n","title":"Bad � title","folderId":null,"sourceNoteId":null,)"
              R"("linkedDate":"2024-05-01","pinned":true,"durationMs":1500,"revision":4,)"
              R"("updatedAt":7,"deletedAt":null,"kind":"NOTE","body":"one\ntwo",)"
              R"("originalTranscript":"","editedTranscript":"said","waveform":"[0.5]",)"
              R"("document":{"version":1,"blocks":[{"id":"body-n","text":"one\ntwo","bold":false,)"
              R"("italic":false,"checklist":false,"checked":false,"style":"paragraph"}]},)"
              R"("attachments":[{"id":"a1","noteId":"n","audioPath":"audio/a1.wav",)"
              R"("afterBlockId":null,"durationMs":0,"waveform":"[]","state":"ready","revision":1,)"
              R"("updatedAt":8,"deletedAt":null,"transcript":null,"audioSha256":null,)"
              R"("audioAvailable":false}]})");
    // Any writer can emit it: the bad bytes were already replaced.
    EXPECT_EQ(note_to_json(get("n")).dump(), json);
}
