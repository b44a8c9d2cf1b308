// Pulled notes against a real library: skip, echo, replace, block merge with its conflict
// copy, and a folder that arrives after its note.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "store/note_document.hpp"
#include "store/notes.hpp"
#include "sync/local_changes.hpp"
#include "sync/payloads.hpp"
#include "sync_fixture.hpp"

namespace kesa::test {
namespace {

// Runs pulled server notes through the sync engine on a real database and checks the stored notes,
// the sync_state row, the agreed version and what is left to push. Local state is written straight
// into the tables, items go through apply(), and results are mostly read back as one joined
// string. Two comparisons choose the path: the item's revision against the server revision in
// sync_state, and the note's own revision against the local one recorded there. The last test
// covers the reverse order, a save that reaches the store after the pull. Tests that loop over
// cases clear the tables on each pass.
class ApplyNotes : public SyncTest {
  protected:
    // The body is derived from the document's blocks, so the two parts of the payload agree:
    // blocks "server a" and "srv only" give a body of two lines. Without the last two arguments
    // the note has no folder and is of kind NOTE.
    static Json note_payload(const std::string& id, const std::string& title,
                             const store::NoteDocument& document,
                             std::optional<std::string> folder = std::nullopt,
                             std::string kind = "NOTE") {
        store::Note n;
        n.id = id;
        n.title = title;
        n.folder_id = std::move(folder);
        n.kind = std::move(kind);
        n.body = store::join_block_texts(document.blocks);
        return sync::note_payload(n, store::serialize_note_document(document));
    }

    // Keeps the blocks in the given order. The ids matter as much as the texts: a merge pairs the
    // blocks of two versions by id, so "a" on both sides is one block edited twice, while "l" and
    // "s" are separate additions.
    static store::NoteDocument doc(std::vector<std::pair<std::string, std::string>> blocks) {
        store::NoteDocument d;
        for (auto& [id, text] : blocks) {
            store::TextBlock b;
            b.id = id;
            b.text = text;
            d.blocks.push_back(b);
        }
        return d;
    }

    // A local note with its text, revision and time, last synced at synced_revision (none: no
    // sync_state row).
    void local_note(const std::string& id, const std::string& title, const store::NoteDocument& d,
                    int64_t revision, int64_t updated_at, std::optional<int64_t> synced_revision) {
        // The lock is held until the helper returns. ASSERT_TRUE needs a void function, and a
        // failed one leaves this helper, not the test that called it.
        auto guard = db->lock();
        ASSERT_TRUE(guard->run("INSERT INTO notes(id,title,revision,updated_at) VALUES(?1,?2,?3,?4)",
                               id, title, revision, updated_at));
        ASSERT_TRUE(guard->run("INSERT INTO note_text(note_id,body,document_json) VALUES(?1,?2,?3)",
                               id, store::join_block_texts(d.blocks),
                               store::serialize_note_document(d)));
        if (synced_revision) {
            // The server revision is fixed at 4, and items are measured against it: one at 4 is
            // skipped, one at 5 is applied. The note counts as changed here when its own revision
            // is ahead of synced_revision, for example 6 against 5.
            ASSERT_TRUE(guard->run("INSERT INTO sync_state VALUES('note',?1,4,?2,'h',1,NULL)", id,
                                   *synced_revision));
        }
    }

    // The version both sides last agreed on, at the given server revision.
    void agreed_note(const std::string& id, int64_t server_revision, const std::string& title,
                     const store::NoteDocument& d) {
        // Folder and deletion are not set and read back as '-' in agreed(). For a merge to use
        // this row, server_revision has to equal the one in sync_state, which local_note sets to
        // 4.
        auto guard = db->lock();
        ASSERT_TRUE(guard->run(
            "INSERT OR REPLACE INTO sync_agreed_notes(note_id,server_revision,title,pinned,body,"
            "document_json) VALUES(?1,?2,?3,0,?4,?5)",
            id, server_revision, title, store::join_block_texts(d.blocks),
            store::serialize_note_document(d)));
    }

    // The agreed version of a note: server revision, title, folder, pinned, deletion and body.
    std::string agreed(const std::string& id) {
        // Joining a NULL with || makes the whole result NULL in SQL, so the two nullable columns
        // are turned into '-' first. A note pulled at revision 2 into folder f reads
        // "2|Pulled|f|0|-|pulled".
        return scalar(
            "SELECT server_revision||'|'||title||'|'||COALESCE(folder_id,'-')||'|'||pinned||'|'||"
            "COALESCE(deleted_at,'-')||'|'||body FROM sync_agreed_notes WHERE note_id='" +
            id + "'");
    }

    std::string body(const std::string& id) {
        return scalar("SELECT body FROM note_text WHERE note_id='" + id + "'");
    }

    // Runs the real change collector and keeps the notes. Tests also insert folders that have no
    // sync_state row, and those must not count towards the notes waiting to be pushed.
    std::vector<sync::PendingChange> pending_notes() {
        auto all = sync::collect_local_changes(*engine, store::LocalSettings{}, {});
        EXPECT_TRUE(all);
        std::vector<sync::PendingChange> out;
        for (const auto& c : *all) {
            if (c.entity_type == "note")
                out.push_back(c);
        }
        return out;
    }
};

TEST_F(ApplyNotes, OnlyANewerRevisionThanTheServersIsApplied) {
    local_note("n1", "old", doc({{"a", "local"}}), 3, 100, 3);  // server_revision 4
    // Revision 4 equals the recorded server revision, so the item is passed over although its
    // time, 200, is later than the note's 100.
    apply({pulled("note", "n1", 4, 200, note_payload("n1", "t4", doc({{"a", "four"}})))});
    EXPECT_EQ(body("n1"), "local");
    EXPECT_TRUE(reports.empty());
    // The note's revision 3 equals the one last synced, so there is no local change to merge and
    // the pulled version replaces it. The stored revision becomes 5, the greater of 3 and 5.
    apply({pulled("note", "n1", 5, 200, note_payload("n1", "t5", doc({{"a", "five"}})))});
    EXPECT_EQ(body("n1"), "five");
    EXPECT_EQ(scalar("SELECT title||'|'||revision||'|'||updated_at FROM notes WHERE id='n1'"),
              "t5|5|200");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].changed_notes, std::vector<std::string>{"n1"});
    // Replaced and recorded: not pending.
    EXPECT_TRUE(pending_notes().empty());
    // The search index has to follow the replacement, or a search would go on finding the old
    // text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_search WHERE note_id='n1' AND body='five'"), 1);
}

TEST_F(ApplyNotes, OurOwnChangeComingBackLeavesNewerEditsPending) {
    local_note("n1", "mine", doc({{"a", "newer local"}}), 7, 100, 5);
    // Revision 7 against the synced 5 means the note was edited after the push. With this device
    // as origin the item serves as a receipt, and its text "pushed" is not written over the newer
    // one.
    const Json item = pulled("note", "n1", 6, 90, note_payload("n1", "x", doc({{"a", "pushed"}})),
                             kOwnDevice);
    apply({item});
    EXPECT_EQ(body("n1"), "newer local");
    // The server revision moves from 4 to 6 and the hash to the item's, but the recorded local
    // revision stays 5. Raised to 7, it would make the newer edit look synced, and the edit would
    // not be pushed.
    EXPECT_EQ(state_row("note", "n1"), "6|5|" + item["payloadHash"].get<std::string>() + "|NULL");
    EXPECT_TRUE(reports.empty());
    auto pending = pending_notes();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].item["baseRevision"], 6);
}

TEST_F(ApplyNotes, ConcurrentEditsMergeByBlocksAndKeepTheLoserAsACopy) {
    // The later time wins, and on a tie the greater device id does. This device's id sorts after
    // "dev-a" and before "dev-c", and a prefix of it such as "dev-" counts as smaller.
    const struct {
        const char* name;
        int64_t local_time, server_time;
        const char* origin;
        bool server_wins;
    } cases[] = {
        {"server newer", 100, 200, "dev-a", true},
        {"local newer", 200, 100, "dev-c", false},
        {"tie, greater origin", 100, 100, "dev-c", true},
        {"tie, smaller origin", 100, 100, "dev-a", false},
        {"tie, origin a prefix of ours", 100, 100, "dev-", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // sync_agreed_notes is not cleared, but a row left by the previous pass has no effect: it
        // stands at server revision 8 while local_note records 4, so each pass merges without an
        // agreed version.
        sql("DELETE FROM note_search; DELETE FROM note_text; DELETE FROM notes;"
            "DELETE FROM sync_state; DELETE FROM folders;");
        sql("INSERT INTO folders(id,name,updated_at) VALUES('f-local','L',1),('f-srv','S',1)");
        local_note("n1", "Local title", doc({{"a", "local a"}, {"l", "local only"}}), 6, c.local_time,
                   5);
        sql("UPDATE notes SET folder_id='f-local' WHERE id='n1'");
        apply({pulled("note", "n1", 8, c.server_time,
                      note_payload("n1", "Server title", doc({{"a", "server a"}, {"s", "srv only"}}),
                                   "f-srv"),
                      c.origin)});
        // A merge stores one more than the greater of the two revisions, max(6, 8) + 1 = 9. With
        // no agreed version to compare against, title and folder are the winner's.
        EXPECT_EQ(scalar("SELECT title||'|'||folder_id||'|'||revision FROM notes WHERE id='n1'"),
                  c.server_wins ? "Server title|f-srv|9" : "Local title|f-local|9");
        // Block "a" has a different text on each side and keeps the winner's. Blocks found on one
        // side, "l" and "s", both survive: the winner's blocks come first and the loser's extra
        // one goes to the end.
        EXPECT_EQ(body("n1"), c.server_wins ? "server a\nsrv only\nlocal only"
                                            : "local a\nlocal only\nsrv only");
        // The server revision and the recorded local revision are both 8, one below the note's 9.
        // That gap is what keeps the merged note pending.
        EXPECT_EQ(state_row("note", "n1").substr(0, 4), "8|8|");
        // The copy holds the whole losing version, in the losing side's folder.
        const std::string copy_id = scalar("SELECT id FROM notes WHERE id!='n1'");
        // The pass began with an empty notes table, so a note with another id than n1 is the
        // conflict copy.
        ASSERT_FALSE(copy_id.empty());
        EXPECT_EQ(
            scalar("SELECT title||'|'||folder_id||'|'||revision||'|'||kind FROM notes WHERE id='" +
                   copy_id + "'"),
            std::string(c.server_wins ? "Local title (конфликт)|f-local"
                                      : "Server title (конфликт)|f-srv") +
                "|1|NOTE");
        EXPECT_EQ(body(copy_id), c.server_wins ? "local a\nlocal only" : "server a\nsrv only");
        // The merged note and the copy are both pushed next.
        EXPECT_EQ(pending_notes().size(), 2u);
    }
}

TEST_F(ApplyNotes, AMergeWithoutConflictMakesNoCopyAndTakesTheServersDeletion) {
    local_note("n1", "t", doc({{"a", "same"}, {"l", "added here"}}), 6, 100, 5);
    // The agreed text has block "a" alone, so "l" is known to be an addition made here, and its
    // absence from the pulled version is not taken for a deletion.
    agreed_note("n1", 4, "t", doc({{"a", "same"}}));
    apply({pulled("note", "n1", 8, 200, note_payload("n1", "t", doc({{"a", "same"}})), "dev-a",
                  300)});
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
    // The deletion time comes from the pulled item, yet the block added here stays in the text, so
    // restoring the note would not lose it.
    EXPECT_EQ(scalar("SELECT deleted_at FROM notes WHERE id='n1'"), "300");
    EXPECT_EQ(body("n1"), "same\nadded here");
}

// A locally changed note merges with the pulled version field by field against the version the
// two last agreed on; one recorded for another server revision than sync_state's is no agreed
// version, so every difference keeps the winner's value and the loser goes to a copy.
TEST_F(ApplyNotes, ALocallyChangedNoteMergesAgainstItsAgreedVersion) {
    const store::NoteDocument start = doc({{"a", "alpha"}, {"b", "beta"}});
    // This device changed the title and the phone changed block "b". Against an agreed version at
    // revision 4 each is a change by one side, so both are kept whichever side is newer.
    const struct {
        const char* name;
        int64_t agreed_revision;  // sync_state's server_revision is 4
        int64_t local_time, server_time;
        const char* title;
        const char* merged_body;
        const char* copy_body;  // "" for no copy
    } cases[] = {
        {"the server newer", 4, 100, 200, "Mine", "alpha\nbeta from the phone", ""},
        {"the local side newer", 4, 200, 100, "Mine", "alpha\nbeta from the phone", ""},
        {"an agreed version of another exchange", 3, 100, 200, "Plan", "alpha\nbeta from the phone",
         "alpha\nbeta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM note_search; DELETE FROM note_text; DELETE FROM notes;"
            "DELETE FROM sync_state; DELETE FROM sync_agreed_notes;");
        local_note("n1", "Mine", start, 6, c.local_time, 5);
        // With 3 here and 4 in sync_state the row is ignored. Title and block "b" then differ with
        // no common start, the newer server side takes both, and the local text goes to a copy.
        agreed_note("n1", c.agreed_revision, "Plan", start);
        apply(
            {pulled("note", "n1", 8, c.server_time,
                    note_payload("n1", "Plan", doc({{"a", "alpha"}, {"b", "beta from the phone"}})),
                    "phone")});
        EXPECT_EQ(scalar("SELECT title FROM notes WHERE id='n1'"), c.title);
        EXPECT_EQ(body("n1"), c.merged_body);
        const std::string copy_id = scalar("SELECT id FROM notes WHERE id!='n1'");
        EXPECT_EQ(copy_id.empty() ? "" : body(copy_id), c.copy_body);
        // The agreed version is the pulled one, titled "Plan", even where the merged note is
        // titled "Mine". Recording the merged title would hide the local change from the next
        // comparison.
        EXPECT_EQ(agreed("n1"), "8|Plan|-|0|-|alpha\nbeta from the phone");
    }
}

// Every applied pulled note becomes the agreed version at the item's revision, with its folder
// only when that folder is here; a skipped item leaves it.
TEST_F(ApplyNotes, EachAppliedPulledNoteBecomesTheAgreedVersion) {
    sql("INSERT INTO folders(id,name,updated_at) VALUES('f','F',1)");
    const struct {
        const char* name;
        // Called inside the loop after the tables are cleared, so that the rows it inserts are
        // there when the item is applied.
        std::function<void()> local;
        int64_t revision;
        const char* origin;
        std::optional<std::string> folder;
        const char* agreed;
    } cases[] = {
        {"new here", [] {}, 2, "phone", "f", "2|Pulled|f|0|-|pulled"},
        {"replaced",
         [&] {
             local_note("n1", "Old", doc({{"a", "old"}}), 3, 100, 3);
         },
         5, "phone", std::nullopt, "5|Pulled|-|0|-|pulled"},
        {"merged",
         [&] {
             // Revision 6 against the synced 3 marks a local change, which sends this case through
             // the merge instead of a plain replacement.
             local_note("n1", "Old", doc({{"a", "old"}}), 6, 100, 3);
         },
         5, "phone", "f", "5|Pulled|f|0|-|pulled"},
        {"our own change coming back",
         [&] {
             local_note("n1", "Old", doc({{"a", "old"}}), 6, 100, 3);
         },
         5, kOwnDevice, "f", "5|Pulled|f|0|-|pulled"},
        {"its folder not here yet", [] {}, 2, "phone", "later", "2|Pulled|-|0|-|pulled"},
        {"skipped",
         [&] {
             // The item's revision 4 equals the recorded server revision, so the agreed row from
             // before has to stay as it is.
             local_note("n1", "Old", doc({{"a", "old"}}), 3, 100, 3);
             agreed_note("n1", 4, "Old", doc({{"a", "old"}}));
         },
         4, "phone", "f", "4|Old|-|0|-|old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // sync_meta is cleared too because links waiting for a folder are kept there under
        // 'parked:' keys, and one pass must not leave such a link to the next.
        sql("DELETE FROM note_search; DELETE FROM note_text; DELETE FROM notes;"
            "DELETE FROM sync_state; DELETE FROM sync_agreed_notes; DELETE FROM sync_meta;");
        c.local();
        apply({pulled("note", "n1", c.revision, 200,
                      note_payload("n1", "Pulled", doc({{"a", "pulled"}}), c.folder), c.origin)});
        EXPECT_EQ(agreed("n1"), c.agreed);
    }
}

TEST_F(ApplyNotes, AMergedNoteWithoutTextGetsItsTextRow) {
    // There is a notes row but no note_text row. Revision 6 against the synced 5 still leads to a
    // merge, which has to insert the missing row, since an update would match nothing.
    sql("INSERT INTO notes(id,title,revision,updated_at) VALUES('n1','t',6,100)");
    sql("INSERT INTO sync_state VALUES('note','n1',4,5,'h',1,NULL)");
    apply({pulled("note", "n1", 8, 200, note_payload("n1", "t", doc({{"a", "from server"}})))});
    // The local side reads as one empty "body-n1" block, which the merge drops.
    EXPECT_EQ(body("n1"), "from server");
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_text WHERE note_id='n1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
}

TEST_F(ApplyNotes, ACommandNoteIsReplacedEvenWhenChangedHere) {
    // Revision 9 against the synced 5 and the later time 500 would make an ordinary note merge
    // with the local side as winner. With a pulled kind of COMMAND the server's version is taken
    // whole and no copy is made.
    local_note("n1", "local", doc({{"a", "local"}}), 9, 500, 5);
    apply({pulled("note", "n1", 6, 100, note_payload("n1", "srv", doc({{"a", "srv"}}), std::nullopt,
                                                     "COMMAND"))});
    EXPECT_EQ(scalar("SELECT kind||'|'||revision||'|'||title FROM notes WHERE id='n1'"),
              "COMMAND|9|srv");
    // The note keeps its greater revision 9, and sync_state records the same 9, so the replaced
    // note is not taken for a local change.
    EXPECT_EQ(state_row("note", "n1").substr(0, 4), "6|9|");
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
}

TEST_F(ApplyNotes, ANoteWhoseFolderComesLaterIsLinkedWhenItArrives) {
    // A deleted folder still has its row, so n2 can be linked to it at once. No row exists for
    // f-later, so n1 has to wait.
    sql("INSERT INTO folders(id,name,updated_at,deleted_at) VALUES('f-trash','Old',1,5)");
    const Json in_missing = pulled("note", "n1", 2, 100,
                                   note_payload("n1", "t", doc({{"a", "x"}}), "f-later"));
    const Json in_deleted = pulled("note", "n2", 2, 100,
                                   note_payload("n2", "t", doc({{"a", "x"}}), "f-trash"));
    apply({in_missing, in_deleted}, 10);
    EXPECT_EQ(scalar("SELECT COALESCE(folder_id,'NULL') FROM notes WHERE id='n1'"), "NULL");
    EXPECT_EQ(scalar("SELECT folder_id FROM notes WHERE id='n2'"), "f-trash");
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "10");
    // Recorded with the hash of what was stored, so it is not pushed without its folder.
    EXPECT_NE(state_row("note", "n1"),
              "2|2|" + in_missing["payloadHash"].get<std::string>() + "|NULL");
    EXPECT_TRUE(pending_notes().empty());

    apply({pulled("folder", "f-later", 1, 50,
                  Json::object({{"id", "f-later"}, {"name", "Later"}, {"systemKind", nullptr}}))},
          11);
    // Adding the link leaves the revision at 2. The stored note now matches what the server sent,
    // so the recorded hash becomes the payload's and nothing is pushed.
    EXPECT_EQ(scalar("SELECT folder_id||'|'||revision FROM notes WHERE id='n1'"), "f-later|2");
    EXPECT_EQ(state_row("note", "n1"),
              "2|2|" + in_missing["payloadHash"].get<std::string>() + "|NULL");
    EXPECT_TRUE(pending_notes().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta WHERE key LIKE 'parked:%'"), 0);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].changed_notes, std::vector<std::string>{"n1"});

    // The folder is part of what both sides agree on: taken out of it here while the phone
    // renamed it, the note keeps both changes.
    sql("UPDATE notes SET folder_id=NULL, revision=3, updated_at=300 WHERE id='n1'");
    // The agreed version has to have gained f-later with the link. Had it kept the empty folder of
    // the first pull, f-later would look like a change by the server and the note would move back
    // into it.
    apply(
        {pulled("note", "n1", 3, 200, note_payload("n1", "renamed", doc({{"a", "x"}}), "f-later"))},
        12);
    EXPECT_EQ(scalar("SELECT title||'|'||COALESCE(folder_id,'NULL') FROM notes WHERE id='n1'"),
              "renamed|NULL");
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id NOT IN ('n1','n2')"), 0);
}

TEST_F(ApplyNotes, ALinkIsDroppedWhenTheNoteChangedMeanwhile) {
    apply({pulled("note", "n1", 2, 100, note_payload("n1", "t", doc({{"a", "x"}}), "f-later"))});
    // Revision 3 no longer matches the 2 stored by the pull, so the arriving folder leaves the
    // note alone. The waiting entry is removed all the same, or it would stay behind for good.
    sql("UPDATE notes SET revision=3, title='edited' WHERE id='n1'");
    apply({pulled("folder", "f-later", 1, 50,
                  Json::object({{"id", "f-later"}, {"name", "Later"}, {"systemKind", nullptr}}))});
    EXPECT_EQ(scalar("SELECT COALESCE(folder_id,'NULL') FROM notes WHERE id='n1'"), "NULL");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta WHERE key LIKE 'parked:%'"), 0);
}

TEST_F(ApplyNotes, AMergeAtTheTopOfTheRevisionRangeStaysThere) {
    constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
    // Both sides stand at the greatest int64, where the usual step of one past the maximum has no
    // integer result. SQLite turns an overflowing integer sum into a REAL, which typeof(revision)
    // would reveal.
    local_note("n1", "mine", doc({{"a", "local"}}), kTop, 100, 5);
    apply({pulled("note", "n1", kTop, 200, note_payload("n1", "theirs", doc({{"a", "server"}})))});
    EXPECT_EQ(scalar("SELECT typeof(revision)||' '||revision FROM notes WHERE id='n1'"),
              "integer " + std::to_string(kTop));
}

// The editor's save was built on "alpha"/"beta" and ran only after the phone's version was
// pulled: what the phone changed survives it, and a block both changed leaves a conflict copy.
TEST_F(ApplyNotes, ASaveBuiltBeforeAPullKeepsThePulledEdit) {
    const store::NoteDocument base = doc({{"a", "alpha"}, {"b", "beta"}});
    const struct {
        const char* name;
        store::NoteDocument phone;
        const char* merged;
        const char* copy;  // the conflict copy's body, "" for none
    } cases[] = {
        {"the phone typed in the other block", doc({{"a", "alpha"}, {"b", "beta from the phone"}}),
         "alpha one\nbeta from the phone", ""},
        {"the phone typed in both blocks",
         doc({{"a", "alpha from the phone"}, {"b", "beta from the phone"}}),
         "alpha one\nbeta from the phone", "alpha from the phone\nbeta from the phone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM note_search; DELETE FROM note_text; DELETE FROM notes;"
            "DELETE FROM sync_state;");
        local_note("n1", "Plan", base, 3, 100, 3);
        // Revision 3 equals the synced 3, so the pull replaces the text outright. The save below
        // then meets the phone's text while its own base is still the old one.
        apply({pulled("note", "n1", 5, 200, note_payload("n1", "Plan", c.phone), "phone")});
        ASSERT_EQ(body("n1"), store::join_block_texts(c.phone.blocks));

        // The base shows what the editor itself changed. Block "b" is still "beta", so the phone's
        // text stays; "a" went from "alpha" to "alpha one". In the second case the phone changed
        // "a" too: the saved text is kept and the phone's whole version goes to the copy.
        auto saved =
            store::write_note(*db, "n1", "Plan", std::nullopt, false,
                              doc({{"a", "alpha one"}, {"b", "beta"}}), {.document = base});
        ASSERT_TRUE(saved) << saved.error().text;
        EXPECT_EQ(saved->body, c.merged) << "the answer holds the merged note";
        EXPECT_EQ(body("n1"), c.merged);
        const std::string copy_id = scalar("SELECT id FROM notes WHERE id!='n1'");
        EXPECT_EQ(copy_id.empty() ? "" : body(copy_id), c.copy);
        if (!copy_id.empty()) {
            EXPECT_EQ(scalar("SELECT title FROM notes WHERE id='" + copy_id + "'"),
                      "Plan (конфликт)");
        }
        // The merged note goes to the server next, over the phone's revision.
        bool pushed = false;
        // A conflict copy can be pending as well, so the loop picks out n1. The flag makes the
        // test fail when n1 is not in the list, where the loop alone would pass without checking
        // anything.
        for (const auto& p : pending_notes()) {
            if (p.entity_id != "n1")
                continue;
            pushed = true;
            EXPECT_EQ(p.item["payload"]["body"], c.merged);
            EXPECT_EQ(p.item["baseRevision"], 5);
        }
        EXPECT_TRUE(pushed);
    }
}

}  // namespace
}  // namespace kesa::test
