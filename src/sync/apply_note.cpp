// The note step of a pulled batch: skip, same-origin echo, replace, or a merge against the
// agreed version with a conflict copy. Every applied item becomes the note's agreed version.

#include "store/note_document.hpp"
#include "store/note_merge.hpp"
#include "store/notes.hpp"
#include "store/revision.hpp"
#include "store/search.hpp"
#include "sync/agreed_notes.hpp"
#include "sync/apply_steps.hpp"
#include "sync/change_items.hpp"
#include "sync/payloads.hpp"
#include "util/error.hpp"

namespace kesa::sync {

namespace {

// A named_folder with an empty folder_id is how the later steps know that the folder was dropped
// and a link has to be parked.
struct PulledNote {
    std::string kind;
    std::string title;
    bool pinned = false;
    std::optional<std::string> named_folder;  // as pulled
    std::optional<std::string> folder_id;     // kept only when the folder exists here
    std::optional<std::string> source_note_id;
    std::optional<std::string> linked_date;
    int64_t duration_ms = 0;
    std::string body;
    std::string original_transcript;
    std::optional<std::string> edited_transcript;
    std::string waveform;
    std::optional<std::string> document_json;
};

PulledNote read_pulled_note(store::Connection& conn, const Json& p) {
    PulledNote n;
    // An item without a kind counts as a NOTE and can therefore be merged.
    n.kind = pulled_text(p, "kind").value_or("NOTE");
    n.title = pulled_text(p, "title").value_or("");
    n.pinned = pulled_bool(p, "pinned").value_or(false);
    n.named_folder = pulled_text(p, "folderId");
    // The check runs inside the batch's transaction, so a folder stored earlier in the same batch
    // is found.
    if (n.named_folder && row_exists(conn, kFolderExistsSql, *n.named_folder))
        n.folder_id = n.named_folder;
    n.source_note_id = pulled_text(p, "sourceNoteId");
    n.linked_date = pulled_text(p, "linkedDate");
    n.duration_ms = pulled_int(p, "durationMs").value_or(0);
    n.body = pulled_text(p, "body").value_or("");
    n.original_transcript = pulled_text(p, "originalTranscript").value_or("");
    n.edited_transcript = pulled_text(p, "editedTranscript");
    n.waveform = pulled_text(p, "waveform").value_or("[]");
    n.document_json = pulled_text(p, "documentJson");
    return n;
}

// Holds what a merge and the revision checks need. Fields missing here, such as the transcripts,
// are not touched by a merge.
struct LocalNote {
    std::string title;
    std::optional<std::string> folder_id;
    bool pinned = false;
    int64_t revision = 0;
    int64_t updated_at = 0;
    std::optional<int64_t> deleted_at;
    std::string body;
    std::optional<std::string> document_json;
};

store::DbResult<std::optional<LocalNote>> read_local_note(store::Connection& conn,
                                                          std::string_view id) {
    // The LEFT JOIN still finds a note that has no note_text row; its body is then empty and its
    // document null. A note that doesn't exist gives an empty optional, not an error.
    auto stmt = TRY(conn.prepare(
        "SELECT n.title,n.folder_id,n.pinned,n.revision,n.updated_at,n.deleted_at,"
        "COALESCE(t.body,''),t.document_json FROM notes n LEFT JOIN note_text t ON "
        "t.note_id=n.id WHERE n.id=?1"));
    stmt.bind(1, id);
    if (!TRY(stmt.step()))
        return std::optional<LocalNote>{};
    LocalNote n;
    n.title = stmt.text(0);
    n.folder_id = stmt.opt_text(1);
    n.pinned = stmt.int64(2) != 0;
    n.revision = stmt.int64(3);
    n.updated_at = stmt.int64(4);
    n.deleted_at = stmt.opt_int64(5);
    n.body = stmt.text(6);
    n.document_json = stmt.opt_text(7);
    return std::optional<LocalNote>{std::move(n)};
}

std::string document_text(const store::NoteDocument& document) {
    return store::serialize_note_document(document);
}

// The synced local revision decides whether the note still counts as changed: a replaced note
// passes the revision just written, an echo keeps the old one, and a merge passes the item's.
store::DbResult<void> write_note_sync_state(ApplyContext& ctx, const PulledItem& item,
                                            int64_t synced_local_revision,
                                            std::string_view hash) {
    return write_sync_state(ctx.conn, kEntityNote, item.entity_id, item.revision,
                            synced_local_revision, hash, ctx.now, std::nullopt);
}

// The payload of what was stored, for the hash once a named folder was dropped.
std::string stored_note_hash(const PulledItem& item, const PulledNote& n) {
    // folder_id stays unset to match the stored row, since this is called only when the folder was
    // dropped.
    store::Note stored;
    stored.id = item.entity_id;
    stored.title = n.title;
    stored.source_note_id = n.source_note_id;
    stored.linked_date = n.linked_date;
    stored.pinned = n.pinned;
    stored.duration_ms = n.duration_ms;
    stored.kind = n.kind;
    stored.body = n.body;
    stored.original_transcript = n.original_transcript;
    stored.edited_transcript = n.edited_transcript;
    stored.waveform = n.waveform;
    return payload_hash(note_payload(stored, n.document_json), item.deleted_at);
}

store::DbResult<void> replace_note(ApplyContext& ctx, const PulledItem& item, const PulledNote& n,
                                   const std::optional<LocalNote>& local) {
    // Local 9 and item 7 write 9, so the local revision does not go down.
    const int64_t revision = local ? std::max(local->revision, item.revision) : item.revision;
    TRY_VOID(ctx.conn.run(
        "INSERT INTO notes(id,title,folder_id,source_note_id,linked_date,pinned,duration_ms,"
        "revision,updated_at,deleted_at,kind) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) "
        "ON CONFLICT(id) DO UPDATE SET title=excluded.title,folder_id=excluded.folder_id,"
        "source_note_id=excluded.source_note_id,linked_date=excluded.linked_date,"
        "pinned=excluded.pinned,duration_ms=excluded.duration_ms,revision=excluded.revision,"
        "updated_at=excluded.updated_at,deleted_at=excluded.deleted_at,kind=excluded.kind",
        item.entity_id, n.title, n.folder_id, n.source_note_id, n.linked_date, n.pinned,
        n.duration_ms, revision, item.updated_at, item.deleted_at, n.kind));
    TRY_VOID(ctx.conn.run(
        "INSERT INTO note_text(note_id,body,original_transcript,edited_transcript,waveform,"
        "document_json) VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(note_id) DO UPDATE SET "
        "body=excluded.body,original_transcript=excluded.original_transcript,"
        "edited_transcript=excluded.edited_transcript,waveform=excluded.waveform,"
        "document_json=excluded.document_json",
        item.entity_id, n.body, n.original_transcript, n.edited_transcript, n.waveform,
        n.document_json));
    // The refresh gets only the connection and the id, so it must come after both tables are
    // written.
    TRY_VOID(store::refresh_note_search(ctx.conn, item.entity_id));
    // The item's hash covers a folder the stored note lacks, so in that case the stored form is
    // hashed instead. The item's own hash is parked with the link and restored when the folder
    // arrives.
    const bool folder_dropped = n.named_folder && !n.folder_id;
    const std::string hash = folder_dropped ? stored_note_hash(item, n) : item.payload_hash;
    TRY_VOID(write_note_sync_state(ctx, item, revision, hash));
    if (folder_dropped)
        TRY_VOID(park_folder_link(ctx, kEntityNote, item.entity_id, *n.named_folder, revision,
                                  item.payload_hash));
    return {};
}

// The pulled version as it is kept here: with its folder only when that folder exists.
store::NoteVersion pulled_version(const PulledItem& item, const PulledNote& n) {
    // Needs a payload; apply_note_item has returned before this for items without one.
    store::NoteVersion v = note_version_of_payload(item.entity_id, *item.payload, item.deleted_at);
    v.folder_id = n.folder_id;
    return v;
}

store::DbResult<void> merge_note(ApplyContext& ctx, const PulledItem& item, const PulledNote& n,
                                 const LocalNote& local, const SyncStateRow* state) {
    // A note with no stored document gets one built from its body, so both sides of the merge are
    // documents.
    const store::NoteVersion local_version{
        local.title, local.folder_id, local.pinned, local.deleted_at,
        store::note_document_or_fallback(item.entity_id, local.body, local.document_json)};
    const store::NoteVersion server_version = pulled_version(item, n);
    std::optional<store::NoteVersion> agreed;
    // The base must be the version agreed at the recorded server revision. With no sync row, or no
    // such version kept, the merge gets a null base.
    if (state)
        agreed = TRY(read_agreed_note(ctx.conn, item.entity_id, state->server_revision));
    // The later edit wins: local 100 against item 101 makes the server's version the winner. Equal
    // times fall to the device ids.
    const bool server_wins =
        item.updated_at > local.updated_at ||
        (item.updated_at == local.updated_at &&
         device_id_wins(item.origin_device_id, ctx.own_device_id));
    const auto& winner = server_wins ? server_version : local_version;
    const auto& loser = server_wins ? local_version : server_version;
    const store::MergedNote merged =
        store::merge_note_versions(agreed ? &*agreed : nullptr, winner, loser);

    // Starts from the larger revision, so with local 8 and item 10 it is counted on from 10.
    const int64_t revision = store::next_revision(std::max(local.revision, item.revision));
    // Not older than either side even if this device's clock is behind: local 100, item 120 and
    // now 110 give 120.
    const int64_t updated_at = std::max({local.updated_at, item.updated_at, ctx.now});
    // A plain UPDATE is enough, because a merge happens only when the local row exists. Columns
    // not named here, such as kind and linked_date, keep their local values.
    TRY_VOID(
        ctx.conn.run("UPDATE notes SET title=?1,folder_id=?2,pinned=?3,deleted_at=?4,revision=?5,"
                     "updated_at=?6 WHERE id=?7",
                     merged.note.title, merged.note.folder_id, merged.note.pinned,
                     merged.note.deleted_at, revision, updated_at, item.entity_id));
    // A note without a note_text row gets one, so the merged text is kept.
    TRY_VOID(
        ctx.conn.run("INSERT INTO note_text(note_id,body,document_json) VALUES(?1,?2,?3) "
                     "ON CONFLICT(note_id) DO UPDATE SET body=excluded.body,"
                     "document_json=excluded.document_json",
                     item.entity_id, store::join_block_texts(merged.note.document.blocks),
                     document_text(merged.note.document)));
    TRY_VOID(store::refresh_note_search(ctx.conn, item.entity_id));
    // The losing version whole, its folder and pin too, whichever device merges: both then
    // hold the same copy.
    if (merged.conflict)
        TRY_VOID(store::insert_conflict_copy(ctx.conn, loser, ctx.conflict_suffix, ctx.now));
    // The item's revision is recorded as synced while the row holds the newer merged one, so the
    // merge still counts as a local change to be pushed.
    TRY_VOID(write_note_sync_state(ctx, item, item.revision, item.payload_hash));
    // The agreed version is the server's, not the merged one, because the server doesn't have the
    // merge yet. The next merge starts from here.
    TRY_VOID(record_agreed_note(ctx.conn, item.entity_id, item.revision, server_version));
    // Left without a folder the server names but this library lacks yet: linked on its arrival.
    if (n.named_folder && !n.folder_id && !merged.note.folder_id)
        TRY_VOID(park_folder_link(ctx, kEntityNote, item.entity_id, *n.named_folder, revision,
                                  std::nullopt));
    return {};
}

}  // namespace

store::DbResult<void> apply_note_item(ApplyContext& ctx, const Json& raw, ApplyReport& report) {
    const PulledItem item = read_pulled_item(raw, ctx.now);
    if (item.payload == nullptr)
        return {};
    const SyncStateRow* state = find_sync_state(ctx.state, kEntityNote, item.entity_id);
    // With server revision 5 on record, an item at 5 or lower changes nothing, not even a parked
    // link.
    if (state && state->server_revision >= item.revision)
        return {};
    const PulledNote n = read_pulled_note(ctx.conn, *item.payload);
    auto local = TRY(read_local_note(ctx.conn, item.entity_id));
    // A note with no sync row counts as changed, as does one whose revision moved from the synced
    // 4 to 5.
    const bool locally_changed =
        local && (!state || local->revision != state->synced_local_revision);
    if (locally_changed && item.origin_device_id == ctx.own_device_id) {
        // Our own change coming back while newer edits wait: they are pushed again.
        TRY_VOID(write_note_sync_state(ctx, item, state ? state->synced_local_revision : 0,
                                       item.payload_hash));
        // The note itself is untouched, so it is not reported as changed, and a parked folder link
        // stays in place.
        return record_agreed_note(ctx.conn, item.entity_id, item.revision, pulled_version(item, n));
    }
    // The new item replaces whatever an older one was waiting for. This must come before the merge
    // or replace, which may park a new link under the same key.
    TRY_VOID(unpark(ctx, kEntityNote, item.entity_id));
    // Only a pulled NOTE is merged. For another kind the server's version replaces the local one,
    // even when the local edit is later.
    if (locally_changed && n.kind == "NOTE") {
        TRY_VOID(merge_note(ctx, item, n, *local, state));
    } else {
        // replace_note does not record the agreed version itself, as merge_note does, so it is
        // done right after.
        TRY_VOID(replace_note(ctx, item, n, local));
        TRY_VOID(
            record_agreed_note(ctx.conn, item.entity_id, item.revision, pulled_version(item, n)));
    }
    report.changed_notes.insert(item.entity_id);
    return {};
}

}  // namespace kesa::sync
