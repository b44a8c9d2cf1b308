/*
 * Undoes one applied command generation by reading its receipt and putting the changed rows back,
 * inside one transaction under the database lock. undo_command loads the payload and picks the
 * current or the legacy path; both refuse a receipt already undone, check that the rows still have
 * the revisions the command left, revert the changes from last to first, store the receipt as
 * undone and commit. False means the undo was declined and nothing was committed, while database
 * failures travel as errors. Rows are never erased: undoing a creation sets deleted_at.
 */
#include "actions/undo.hpp"

#include <optional>
#include <set>
#include <utility>

#include "actions/before_records.hpp"
#include "actions/receipt.hpp"
#include "calendar/event_input.hpp"
#include "calendar/series_edits.hpp"
#include "store/search.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace kesa::actions {

namespace {

// The revision of a row of the change's table; none for no row or a table undo does not know.
struct RevisionLookup {
    // False only for a table name outside the three known ones; a known table without the row
    // gives true with no revision. rows_unchanged refuses both.
    bool known_table = false;
    std::optional<int64_t> revision;
};

// The table name comes from the payload, so it only selects one of the fixed statements and never
// becomes part of the SQL. The queries ignore deleted_at: a row the command deleted is still
// found, which is what lets a deletion be undone.
store::DbResult<RevisionLookup> current_revision(store::Connection& conn, const std::string& table,
                                                 const std::string& id) {
    const char* sql = table == "note"     ? "SELECT revision FROM notes WHERE id=?1"
                      : table == "event"  ? "SELECT revision FROM events WHERE id=?1"
                      : table == "folder" ? "SELECT revision FROM folders WHERE id=?1"
                                          : nullptr;
    if (!sql)
        return RevisionLookup{};
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind_all(id);
    if (!TRY(stmt.step()))
        return RevisionLookup{true, std::nullopt};
    return RevisionLookup{true, stmt.int64(0)};
}

// Every changed row still exists with the revision the last change to it left. The changes
// are given as (table, id, afterRevision), walked from the last.
template <class Changes>
store::DbResult<bool> rows_unchanged(store::Connection& conn, const Changes& changes) {
    // Only the last change to a row can match its present revision. If a command took note n1 to
    // revision 2 and then to 3, the walk compares 3 with the row and skips the earlier entry with
    // 2.
    std::set<std::pair<std::string, std::string>> seen;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (!seen.emplace(it->table, it->id).second)
            continue;
        RevisionLookup found = TRY(current_revision(conn, it->table, it->id));
        if (!found.known_table || !found.revision || *found.revision != it->afterRevision)
            return false;
    }
    return true;
}

}  // namespace

// Deleted events and notes do not count. EXISTS yields one row holding 0 or 1 even when nothing
// matches, hence expect_row rather than a plain step.
store::DbResult<bool> folder_has_items(store::Connection& conn, std::string_view folder_id) {
    for (const char* sql :
         {"SELECT EXISTS(SELECT 1 FROM events WHERE folder_id=?1 AND deleted_at IS NULL)",
          "SELECT EXISTS(SELECT 1 FROM notes WHERE folder_id=?1 AND deleted_at IS NULL)"}) {
        auto stmt = TRY(conn.prepare(sql));
        stmt.bind_all(folder_id);
        TRY_VOID(stmt.expect_row());
        if (stmt.int64(0) != 0)
            return true;
    }
    return false;
}

// Gives the text for the additional_reminder_minutes_json column: {10, 1440} becomes [10,1440],
// and an empty list becomes [] rather than NULL.
std::string reminder_minutes_to_json(const std::vector<int32_t>& minutes) {
    std::string out = "[";
    for (size_t i = 0; i < minutes.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(minutes[i]);
    }
    return out + "]";
}

namespace {

// Why the revert phase stopped without an error: a before-record that does not read, or an
// event with occurrence edits. The whole undo then answers false.
struct Revert {
    bool ok = true;
};

// The saved revision and updatedAt are not restored. With 4 in the before-record and 5 in the row,
// undo writes what next_revision gives for 5, not 4, so the undo counts as a further change to the
// note.
store::DbResult<Revert> revert_note(store::Connection& conn, const ReceiptChange& c, int64_t now) {
    if (!c.before) {
        TRY_VOID(conn.run(
            "UPDATE notes SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 WHERE "
            "id=?2",
            now, c.id));
    } else {
        auto before = parse_note_before_record(*c.before);
        if (!before)
            return Revert{false};
        TRY_VOID(conn.run(
            "UPDATE notes SET title=?1,folder_id=?2,source_note_id=?3,deleted_at=?4,"
            "revision=next_revision(revision),updated_at=?5 WHERE id=?6",
            before->title, before->folderId, before->sourceNoteId, before->deletedAt, now, c.id));
        // A note's body and document live in note_text, apart from the row in notes, so a restore
        // needs both statements.
        TRY_VOID(conn.run("UPDATE note_text SET body=?1, document_json=?2 WHERE note_id=?3",
                          before->body, before->documentJson, c.id));
    }
    // Must follow the updates, so that the search data is refreshed from the reverted note; it is
    // needed after a deletion as well.
    TRY_VOID(store::refresh_note_search(conn, c.id));
    return Revert{};
}

store::DbResult<Revert> revert_event(store::Connection& conn, const ReceiptChange& c, int64_t now) {
    // Asked before either branch, so occurrence edits stop the undo of a created event as well as
    // of a changed one. The false answer ends the whole undo, not just this change.
    if (TRY(calendar::event_has_occurrence_edits(conn, c.id)))
        return Revert{false};
    if (!c.before) {
        TRY_VOID(conn.run(
            "UPDATE events SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 "
            "WHERE id=?2",
            now, c.id));
        return Revert{};
    }
    auto b = parse_event_before_record(*c.before);
    if (!b)
        return Revert{false};
    // Every saved column is written, including empty optionals, so a location added by the command
    // is cleared again. Placeholders are matched by position: a new column means renumbering the
    // ones after it and keeping the argument list in step.
    TRY_VOID(conn.run(
        "UPDATE events SET title=?1,date=?2,time=?3,zone=?4,duration_minutes=?5,rrule=?6,\n"
        "       kind=?7,person_key=?8,folder_id=?9,source_note_id=?10,birth_year=?11,\n"
        "       reminder_minutes=?12,additional_reminder_minutes_json=?13,deleted_at=?14,\n"
        "       location=?15,notes=?16,color_tone=?17,revision=next_revision(revision),"
        "updated_at=?18\n"
        "       WHERE id=?19",
        b->title, b->date, b->time, b->zone, b->durationMinutes, b->rrule, b->kind, b->personKey,
        b->folderId, b->sourceNoteId, b->birthYear, b->reminderMinutes,
        reminder_minutes_to_json(b->additionalReminderMinutes), b->deletedAt, b->location, b->notes,
        b->colorTone, now, c.id));
    return Revert{};
}

// A folder that has to stay is still a success: the default Revert lets the undo go on and the
// receipt is marked undone. Only a before-record that does not parse gives false.
store::DbResult<Revert> revert_folder(store::Connection& conn, const ReceiptChange& c,
                                      int64_t now) {
    if (!c.before) {
        auto stmt = TRY(conn.prepare("SELECT system_kind FROM folders WHERE id=?1"));
        stmt.bind_all(c.id);
        // A system folder (the birthdays folder) stays whoever created it.
        if (TRY(stmt.step()) && !stmt.is_null(0))
            return Revert{};
        // Runs after the command's own notes and events were reverted, so whatever is still live
        // in the folder came from elsewhere or was moved back into it, and deleting the folder
        // would strand it.
        if (TRY(folder_has_items(conn, c.id)))
            return Revert{};
        TRY_VOID(conn.run(
            "UPDATE folders SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 "
            "WHERE id=?2",
            now, c.id));
        return Revert{};
    }
    auto b = parse_folder_before_record(*c.before);
    if (!b)
        return Revert{false};
    // Concerns a folder that was deleted before the command and revived by it. Deleting it again
    // needs it to be empty; otherwise the whole restore is skipped, name and system kind included.
    if (b->deletedAt && TRY(folder_has_items(conn, c.id)))
        return Revert{};
    TRY_VOID(
        conn.run("UPDATE folders SET name=?1,system_kind=?2,deleted_at=?3,"
                 "revision=next_revision(revision),updated_at=?4 WHERE id=?5",
                 b->name, b->systemKind, b->deletedAt, now, c.id));
    return Revert{};
}

store::DbResult<bool> undo_current(store::Connection& conn, store::Transaction& tx,
                                   std::string_view command_id, int32_t generation,
                                   const Json& value) {
    auto read = receipt_from_value(value);
    if (!read || read->undone)
        return false;
    Receipt receipt = std::move(*read);
    // All rows are checked before the first write, because each revert moves a revision on and a
    // later check would then fail on the undo's own work. This also turns away unknown tables, so
    // the loops below meet only notes, events and folders.
    if (!TRY(rows_unchanged(conn, receipt.changes)))
        return false;
    // Read once, so the reverted rows share one updated_at and newly deleted ones carry the same
    // moment in deleted_at.
    int64_t now = now_unix_millis();
    // Notes and events first, so that folders are judged by what is left in them.
    for (auto it = receipt.changes.rbegin(); it != receipt.changes.rend(); ++it) {
        Revert r;
        if (it->table == "note")
            r = TRY(revert_note(conn, *it, now));
        else if (it->table == "event")
            r = TRY(revert_event(conn, *it, now));
        // Earlier reverts may already have written rows by now; leaving without the commit is what
        // keeps a half-done undo from being stored.
        if (!r.ok)
            return false;
    }
    for (auto it = receipt.changes.rbegin(); it != receipt.changes.rend(); ++it) {
        if (it->table != "folder")
            continue;
        if (!TRY(revert_folder(conn, *it, now)).ok)
            return false;
    }
    receipt.undone = true;
    TRY_VOID(conn.run("UPDATE receipts SET payload=?1 WHERE command_id=?2 AND generation=?3",
                      receipt_to_json(receipt), command_id, generation));
    // The payload and the rows are committed together, so a receipt is not marked undone without
    // its rows being reverted, nor the other way round.
    TRY_VOID(tx.commit());
    return true;
}

}  // namespace

store::DbResult<bool> undo_command(store::Database& db, std::string_view command_id,
                                   int32_t generation) {
    // The guard is declared before the transaction and therefore destroyed after it, so the lock
    // is still held when the transaction ends on any return path.
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(store::Transaction::begin(conn));
    std::string payload;
    {
        // The payload is copied out and the inner scope ends the statement before any row is
        // written. No such receipt gives false, not an error.
        auto stmt =
            TRY(conn.prepare("SELECT payload FROM receipts WHERE command_id=?1 AND generation=?2"));
        stmt.bind_all(command_id, generation);
        if (!TRY(stmt.step()))
            return false;
        payload = stmt.text(0);
    }
    // Repeated keys are let through because this parse has to serve both forms. The legacy path
    // parses the text again under its own repeat rule, while the current path reads this value
    // directly.
    auto value = parse_json(payload, ParseOptions{.reject_duplicate_keys = false});
    if (!value)
        return false;
    if (is_legacy_receipt_value(*value))
        return undo_legacy_receipt(conn, tx, command_id, generation, payload);
    return undo_current(conn, tx, command_id, generation, *value);
}

namespace {

// Legacy before-values are read leniently: anything but an object counts as having no members, and
// the readers below turn a missing member or one of the wrong type into none instead of failing
// the undo.
const Json* before_key(const LegacyReceiptChange& c, std::string_view key) {
    return c.before && c.before->is_object() ? find_member(*c.before, key) : nullptr;
}

std::optional<std::string> before_text(const LegacyReceiptChange& c, std::string_view key) {
    const Json* v = before_key(c, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

// Integers keep their low 32 bits, as the older versions stored them.
std::optional<int32_t> before_i32(const LegacyReceiptChange& c, std::string_view key) {
    const Json* v = before_key(c, key);
    if (!v)
        return std::nullopt;
    auto i = get_i64(*v);
    if (!i)
        return std::nullopt;
    // The cast through unsigned types drops the high half: 4294967356 is 4294967296 + 60 and gives
    // 60.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*i)));
}

// Acts on the pair of table and action. A combination it does not handle, such as an update of a
// folder or an update without "before", changes nothing and still succeeds, so the receipt is
// marked undone all the same.
store::DbResult<void> revert_legacy(store::Connection& conn, const LegacyReceiptChange& c,
                                    int64_t now) {
    if (c.table == "note") {
        if (c.action == "create") {
            TRY_VOID(conn.run(
                "UPDATE notes SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 "
                "WHERE id=?2",
                now, c.id));
        } else if (c.action == "delete") {
            // Clearing deleted_at is enough here: the row kept its content while it was deleted,
            // so "before" is not consulted.
            TRY_VOID(conn.run(
                "UPDATE notes SET deleted_at=NULL, revision=next_revision(revision), updated_at=?1 "
                "WHERE id=?2",
                now, c.id));
        } else if (c.action == "update" && c.before) {
            // Without a usable title the note keeps its present one, but the revision and time
            // still move on because the text below is replaced.
            if (auto title = before_text(c, "title")) {
                TRY_VOID(conn.run(
                    "UPDATE notes SET title=?1, revision=next_revision(revision), updated_at=?2 "
                    "WHERE id=?3",
                    *title, now, c.id));
            } else {
                TRY_VOID(
                    conn.run("UPDATE notes SET revision=next_revision(revision), "
                             "updated_at=?1 WHERE id=?2",
                             now, c.id));
            }
            // A missing body becomes empty text, and a missing documentJson clears the stored
            // document.
            TRY_VOID(conn.run("UPDATE note_text SET body=?1, document_json=?2 WHERE note_id=?3",
                              before_text(c, "body").value_or(""), before_text(c, "documentJson"),
                              c.id));
        } else {
            // Nothing was written, so the search refresh is skipped.
            return {};
        }
        return store::refresh_note_search(conn, c.id);
    }
    if (c.table == "event") {
        if (c.action == "create") {
            return conn.run(
                "UPDATE events SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 "
                "WHERE id=?2",
                now, c.id);
        }
        if (c.action == "delete") {
            return conn.run(
                "UPDATE events SET deleted_at=NULL, revision=next_revision(revision), "
                "updated_at=?1 WHERE id=?2",
                now, c.id);
        }
        if (c.action == "update" && c.before) {
            // Only the duration falls back to the row's present value, through COALESCE, when none
            // was saved. The other optional columns are cleared when their saved value is missing.
            // Columns not named here, such as kind and folder_id, keep what they have.
            return conn.run(
                "UPDATE events SET title=?1,date=?2,time=?3,zone=?4,"
                "duration_minutes=COALESCE(?5,duration_minutes),rrule=?6,reminder_minutes=?7,"
                "location=?8,notes=?9,color_tone=?10,revision=next_revision(revision),"
                "updated_at=?11 "
                "WHERE id=?12",
                before_text(c, "title").value_or(""), before_text(c, "date").value_or(""),
                before_text(c, "time"), before_text(c, "zone"), before_i32(c, "durationMinutes"),
                before_text(c, "rrule"), before_i32(c, "reminderMinutes"),
                before_text(c, "location"), before_text(c, "notes"), before_text(c, "colorTone"),
                now, c.id);
        }
        return {};
    }
    if (c.table == "folder" && c.action == "create") {
        // Same rule as in the current form: a created folder with live items stays, and the undo
        // goes on.
        if (TRY(folder_has_items(conn, c.id)))
            return {};
        return conn.run(
            "UPDATE folders SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 "
            "WHERE id=?2",
            now, c.id);
    }
    return {};
}

}  // namespace

store::DbResult<bool> undo_legacy_receipt(store::Connection& conn, store::Transaction& tx,
                                          std::string_view command_id, int32_t generation,
                                          std::string_view payload) {
    auto read = legacy_receipt_from_json(payload);
    if (!read || read->undone)
        return false;
    LegacyReceipt receipt = std::move(*read);
    if (!TRY(rows_unchanged(conn, receipt.changes)))
        return false;
    int64_t now = now_unix_millis();
    // One backward pass handles all tables together. For a command that made a folder and then a
    // note in it, the note is deleted first and the folder is then found empty. No revert can
    // decline here; only a database error stops the loop.
    for (auto it = receipt.changes.rbegin(); it != receipt.changes.rend(); ++it)
        TRY_VOID(revert_legacy(conn, *it, now));
    receipt.undone = true;
    TRY_VOID(conn.run("UPDATE receipts SET payload=?1 WHERE command_id=?2 AND generation=?3",
                      legacy_receipt_to_json(receipt), command_id, generation));
    TRY_VOID(tx.commit());
    return true;
}

}  // namespace kesa::actions
